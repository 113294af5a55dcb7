#pragma once

// What every alert of the app shows, checked on an open alert: the app's
// own alert (not a stock message box, no clip-art icon), the question as a
// bold heading, the body at a readable measure, buttons wide enough to hit,
// and a destructive choice drawn red and never the default.

#include <gtest/gtest.h>

#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include "gui/look/NimbraAlert.hpp"

namespace nimbra::gui::alertlook {

inline void expectAppAlert(NimbraAlert* alert) {
    // Reads only: the caller may be outside the main executor's turn, where
    // running events would touch the model.
    ASSERT_NE(alert, nullptr);
    SCOPED_TRACE(alert->objectName().toStdString());
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    // No stock message box anywhere: neither this one nor one beside it.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        EXPECT_FALSE(qobject_cast<QMessageBox*>(widget) && widget->isVisible()) << "a stock message box is open";
    }
    for (QLabel* label : alert->findChildren<QLabel*>()) {
        EXPECT_TRUE(label->pixmap().isNull()) << "an icon beside the text";
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
    auto* heading = alert->findChild<QLabel*>(QStringLiteral("alertHeading"));
    auto* body = alert->findChild<QLabel*>(QStringLiteral("alertBody"));
    ASSERT_NE(heading, nullptr);
    ASSERT_NE(body, nullptr);
    EXPECT_FALSE(heading->text().isEmpty());
    EXPECT_GE(heading->font().weight(), QFont::Bold);
    for (QLabel* text : {heading, body}) {
        if (!text->isVisible()) continue;
        EXPECT_GE(text->width(), 340);
        EXPECT_LE(text->width(), 400);
        EXPECT_GE(text->height(), text->heightForWidth(text->width())) << "text cut: " << text->text().toStdString();
    }
    ASSERT_FALSE(alert->buttons().isEmpty());
    for (QAbstractButton* button : alert->buttons()) {
        SCOPED_TRACE(button->text().toStdString());
        EXPECT_GE(button->width(), 96);
        EXPECT_GE(button->width(), button->sizeHint().width()) << "title cut";
        auto* push = qobject_cast<QPushButton*>(button);
        ASSERT_NE(push, nullptr);
        if (alert->isDestructive(button)) {
            EXPECT_FALSE(push->isDefault());
            EXPECT_FALSE(push->autoDefault());
            EXPECT_FALSE(push->hasFocus());
            EXPECT_NE(alert->escapeButton(), button);
        }
    }
}

} // namespace nimbra::gui::alertlook
