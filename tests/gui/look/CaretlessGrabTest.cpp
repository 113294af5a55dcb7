// Pictures without text carets: a focused, empty field grabbed as is shows
// its caret; grabbed for a picture it shows none, and stays editable.

#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>

#include "gui/look/CaretlessGrab.hpp"

namespace nimbra::gui::caretlessgrabtest {
namespace {

// Pixels that differ from the field's own fill inside `field`'s area.
int marks(const QImage& image, QWidget& root, QWidget& field) {
    const QRect area(field.mapTo(&root, QPoint(0, 0)), field.size());
    const QRect inner = area.adjusted(3, 4, -4, -4);
    const QRgb fill = image.pixel(inner.right() - 2, inner.center().y());
    int count = 0;
    for (int y = inner.top(); y <= inner.bottom(); ++y) {
        for (int x = inner.left(); x <= inner.right(); ++x) count += image.pixel(x, y) != fill ? 1 : 0;
    }
    return count;
}

TEST(CaretlessGrab, AFocusedFieldIsPicturedWithoutItsCaret) {
    struct Case {
        const char* name;
        bool plain;
    };
    for (const Case& c : {Case{"line edit", false}, Case{"plain text edit", true}}) {
        SCOPED_TRACE(c.name);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        QWidget* field = c.plain ? static_cast<QWidget*>(new QPlainTextEdit) : static_cast<QWidget*>(new QLineEdit);
        layout->addWidget(field);
        window.resize(300, c.plain ? 120 : 60);
        window.show();
        // Offscreen windows take focus only once activated.
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        field->setFocus();
        QApplication::processEvents();
        ASSERT_TRUE(field->hasFocus());

        // The caret blinks: a plain grab shows it within a blink period.
        int plainMarks = 0;
        for (int tries = 0; tries < 40 && plainMarks == 0; ++tries) {
            plainMarks = marks(window.grab().toImage().convertToFormat(QImage::Format_RGB32), window, *field);
            if (plainMarks == 0) QTest::qWait(50);
        }
        EXPECT_GT(plainMarks, 0) << "the caret is not drawn in a plain grab";
        // No caret in any picture over a whole blink period.
        for (int tries = 0; tries < 24; ++tries) {
            const QImage picture = grabWithoutCarets(window).toImage().convertToFormat(QImage::Format_RGB32);
            ASSERT_EQ(marks(picture, window, *field), 0) << "a caret in the picture";
            QTest::qWait(50);
        }

        // Still a field to type in, still focused.
        EXPECT_TRUE(field->hasFocus());
        QTest::keyClicks(field, QStringLiteral("ok"));
        const QString typed = c.plain ? static_cast<QPlainTextEdit*>(field)->toPlainText()
                                      : static_cast<QLineEdit*>(field)->text();
        EXPECT_EQ(typed, QStringLiteral("ok"));
    }
}

} // namespace
} // namespace nimbra::gui::caretlessgrabtest
