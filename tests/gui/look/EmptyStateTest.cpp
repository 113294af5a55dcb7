/*
 * Lays out an empty-state page without putting it on screen and checks the geometry, text handling
 * and symbol that result. Both tests build a page, show it and run the event loop before they
 * measure, because positions and visibility are settled only then. The labels are reached by
 * object name through one lookup helper, so renaming them in the widget breaks these tests.
 */
#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>

#include "gui/look/EmptyState.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "LookPixels.hpp"

namespace nimbra::gui::emptystatetest {

// Searches the whole child tree and gives null when no label has that name.
QLabel* part(const QWidget& parent, const char* name) {
    return parent.findChild<QLabel*>(QString::fromLatin1(name));
}

TEST(LookEmptyState, CentresSymbolTitleAndWrappedDetailInTheWholeSpace) {
    const QString detail = QStringLiteral("Pages of this kind appear here once something has been added to them; "
                                          "until then this line explains what will show up and wraps.");
    EmptyState empty("tray", QStringLiteral("<b>Nothing</b> here"), detail);
    empty.setAttribute(Qt::WA_DontShowOnScreen);
    empty.resize(900, 600);
    empty.show();
    QApplication::processEvents();

    // Texts are shown as given, never read as markup.
    EXPECT_EQ(empty.title(), QStringLiteral("<b>Nothing</b> here"));
    EXPECT_EQ(part(empty, "emptyStateTitle")->textFormat(), Qt::PlainText);
    EXPECT_EQ(empty.detail(), detail);

    QLabel* symbol = part(empty, "emptyStateSymbol");
    QLabel* title = part(empty, "emptyStateTitle");
    QLabel* text = part(empty, "emptyStateDetail");
    ASSERT_TRUE(symbol && title && text);
    ASSERT_TRUE(symbol->isVisible());
    // One centred column, read top to bottom, in the middle of the space.
    for (QWidget* widget : {static_cast<QWidget*>(symbol), static_cast<QWidget*>(title), static_cast<QWidget*>(text)}) {
        EXPECT_NEAR(widget->geometry().center().x(), empty.width() / 2, 2) << widget->objectName().toStdString();
    }
    EXPECT_LT(symbol->geometry().bottom(), title->geometry().top());
    EXPECT_LT(title->geometry().bottom(), text->geometry().top());
    // The column runs from the symbol's top to the detail's bottom; in a page 600 high its middle
    // must lie within 3 pixels of 300.
    const int columnMiddle = (symbol->geometry().top() + text->geometry().bottom()) / 2;
    EXPECT_NEAR(columnMiddle, empty.height() / 2, 3);
    // The long detail wraps at its maximum width rather than spanning the
    // page, and every wrapped line is shown, at any width.
    EXPECT_LE(text->width(), EmptyState::detailMaximumWidth);
    // Taller than one line of its font, so the detail really did wrap.
    EXPECT_GT(text->height(), text->fontMetrics().height());
    for (const int width : {900, 420, 300, 200}) {
        SCOPED_TRACE(width);
        empty.resize(width, 600);
        QApplication::processEvents();
        // The narrower limit wins: at width 200 the text may take at most 200 - 64 = 136 pixels.
        EXPECT_LE(text->width(), std::min(EmptyState::detailMaximumWidth, width - 64));
        EXPECT_GE(text->height(), text->heightForWidth(text->width()));
        EXPECT_GE(title->height(), title->heightForWidth(title->width()));
        EXPECT_NEAR(text->geometry().center().x(), width / 2, 2);
    }

    // The symbol is drawn in the accent colour.
    const QImage image = empty.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // The loop above left the page 200 wide; the picture and the symbol's geometry are both taken
    // in that state, so the rectangle fits the image.
    EXPECT_GT(lookpixels::countNear(image, symbol->geometry(), NimbraTheme::accent(), 29), 20);
}

TEST(LookEmptyState, UnknownSymbolLeavesOnlyTheTexts) {
    EmptyState empty("no.such.symbol", QStringLiteral("Title"), QStringLiteral("Detail"));
    empty.setAttribute(Qt::WA_DontShowOnScreen);
    empty.resize(400, 300);
    empty.show();
    QApplication::processEvents();
    EXPECT_FALSE(part(empty, "emptyStateSymbol")->isVisible());
    // A child of an unshown page is never visible, so this also proves that the symbol's absence
    // above is its own.
    EXPECT_TRUE(part(empty, "emptyStateTitle")->isVisible());
    EXPECT_EQ(empty.symbol(), "no.such.symbol");
}

} // namespace nimbra::gui::emptystatetest
