#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>

#include "gui/look/EmptyState.hpp"
#include "gui/look/NimbraTheme.hpp"

namespace nimbra::gui::emptystatetest {

// Pixels of `image` within `rect` close to `colour`.
int pixelsNear(const QImage& image, const QRect& rect, const QColor& colour) {
    int count = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.red() - colour.red()) < 30 && std::abs(pixel.green() - colour.green()) < 30 &&
                std::abs(pixel.blue() - colour.blue()) < 30) {
                ++count;
            }
        }
    }
    return count;
}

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
    const int columnMiddle = (symbol->geometry().top() + text->geometry().bottom()) / 2;
    EXPECT_NEAR(columnMiddle, empty.height() / 2, 3);
    // The long detail wraps at its maximum width rather than spanning the page.
    EXPECT_LE(text->width(), EmptyState::detailMaximumWidth);
    EXPECT_GT(text->height(), text->fontMetrics().height());

    // The symbol is drawn in the accent colour.
    const QImage image = empty.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_GT(pixelsNear(image, symbol->geometry(), NimbraTheme::accent()), 20);
}

TEST(LookEmptyState, UnknownSymbolLeavesOnlyTheTexts) {
    EmptyState empty("no.such.symbol", QStringLiteral("Title"), QStringLiteral("Detail"));
    empty.setAttribute(Qt::WA_DontShowOnScreen);
    empty.resize(400, 300);
    empty.show();
    QApplication::processEvents();
    EXPECT_FALSE(part(empty, "emptyStateSymbol")->isVisible());
    EXPECT_TRUE(part(empty, "emptyStateTitle")->isVisible());
    EXPECT_EQ(empty.symbol(), "no.such.symbol");
}

} // namespace nimbra::gui::emptystatetest
