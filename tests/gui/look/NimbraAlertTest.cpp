// The app's alert: how its buttons answer (click, Return, Escape, closing),
// that a destructive choice is never the default and is drawn red, and
// that its texts are plain, wrapped at the alert's measure and never cut.

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "gui/look/AlertLook.hpp"
#include "gui/look/NimbraAlert.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "LookPixels.hpp"

namespace nimbra::gui::nimbraalerttest {
namespace {

using Role = QDialogButtonBox::ButtonRole;

// An opened alert over a window of its own, as the views open theirs.
struct OpenAlert {
    // The signal handlers capture this, so the object has to stay where it was built and must not
    // be copied or moved. The alert is a child of the owner window, which deletes it.
    OpenAlert(const QString& heading, const QString& body) {
        owner.resize(600, 400);
        owner.show();
        alert = new NimbraAlert(heading, body, &owner);
        QObject::connect(alert, &NimbraAlert::buttonClicked, [this](QAbstractButton* button) {
            reported.push_back(button);
        });
        QObject::connect(alert, &QDialog::finished, [this](int result) { finished = result; });
    }
    // Called after the buttons are added and set up. QDialog::open() returns at once instead of
    // waiting for an answer, which is what lets a test send keys and clicks afterwards.
    void open() {
        alert->open();
        QApplication::processEvents();
    }

    QWidget owner;
    NimbraAlert* alert = nullptr;
    // Every button the alert signals, in order, so a choice reported twice shows up as well as one
    // not reported at all.
    std::vector<QAbstractButton*> reported;
    // Unset until the alert finishes. QDialog::Rejected is 0, so a plain int starting at zero
    // could not tell a rejected alert from one still open.
    std::optional<int> finished;
};

// Crosses two ways of steering Return to the red button: asking for it as the default and sending
// the key to it directly. In all four cases the answer must be Cancel.
TEST(NimbraAlert, ADestructiveChoiceIsNeverTheDefaultNorPressedByReturn) {
    struct Case {
        const char* name;
        bool askDestructiveDefault;
        bool focusDestructive;
    };
    for (const Case& c : {Case{"plain", false, false}, Case{"asked to default", true, false},
                          Case{"focused", false, true}, Case{"asked and focused", true, true}}) {
        SCOPED_TRACE(c.name);
        OpenAlert open(QStringLiteral("Delete this meeting?"), QStringLiteral("Its notes and transcript go too."));
        QPushButton* cancel = open.alert->addButton(QStringLiteral("Cancel"), Role::RejectRole);
        QPushButton* remove = open.alert->addButton(QStringLiteral("Delete"), Role::DestructiveRole);
        open.alert->setEscapeButton(cancel);
        // The request is made after both buttons exist, and the alert must disregard it: the
        // default read back below is still Cancel.
        if (c.askDestructiveDefault) open.alert->setDefaultButton(remove);
        open.open();
        alertlook::expectAppAlert(open.alert);
        EXPECT_EQ(open.alert->defaultButton(), cancel);
        // Return on the destructive button itself, or on the alert.
        QTest::keyClick(c.focusDestructive ? static_cast<QWidget*>(remove) : open.alert, Qt::Key_Return);
        // Exactly one report: the key must not press a button twice. The test stops here
        // otherwise, as front() on an empty vector is undefined.
        ASSERT_EQ(open.reported.size(), 1u);
        EXPECT_EQ(open.reported.front(), cancel);
        EXPECT_EQ(open.alert->clickedButton(), cancel);
        // An unset optional is unequal to any value, so this also fails if the alert did not
        // finish.
        EXPECT_EQ(open.finished, QDialog::Rejected);
    }
}

// Each case builds a fresh alert with the same three buttons, answers it one way, then compares
// three separate records: the button the alert remembers, the button it signalled and the dialog's
// result.
TEST(NimbraAlert, EachWayOfAnsweringReportsItsButton) {
    enum class Way { clickAccept, clickDestructive, escape, close };
    struct Case {
        const char* name;
        Way way;
        bool escapeSet;
        // Index into {cancel, mark, remove}, or -1 for none.
        int clicked;
        // Same index as above, but for the signal. The two differ when the alert is closed: the
        // escape button is remembered as the answer, yet no click is signalled.
        int reported;
        // The destructive button also ends in Accepted, so the result alone does not tell it from
        // the accepting one; clickedButton() does.
        int result;
    };
    const Case cases[] = {
        {"accept clicked", Way::clickAccept, true, 1, 1, QDialog::Accepted},
        {"destructive clicked", Way::clickDestructive, true, 2, 2, QDialog::Accepted},
        {"Escape presses the escape button", Way::escape, true, 0, 0, QDialog::Rejected},
        {"closing answers the escape button unreported", Way::close, true, 0, -1, QDialog::Rejected},
        {"without an escape button Escape answers none", Way::escape, false, -1, -1, QDialog::Rejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenAlert open(QStringLiteral("Resolve this pending change?"), QStringLiteral("It was saved earlier."));
        QPushButton* cancel = open.alert->addButton(QStringLiteral("Cancel"), Role::RejectRole);
        QPushButton* mark = open.alert->addButton(QStringLiteral("Mark reviewed"), Role::AcceptRole);
        QPushButton* remove = open.alert->addButton(QStringLiteral("Discard"), Role::DestructiveRole);
        const std::vector<QAbstractButton*> all = {cancel, mark, remove};
        if (c.escapeSet) open.alert->setEscapeButton(cancel);
        open.open();
        // No default was asked for, so the alert picks the accepting button itself, though it was
        // neither the first nor the last added.
        EXPECT_EQ(open.alert->defaultButton(), mark);
        switch (c.way) {
        case Way::clickAccept: QTest::mouseClick(mark, Qt::LeftButton); break;
        case Way::clickDestructive: QTest::mouseClick(remove, Qt::LeftButton); break;
        case Way::escape: QTest::keyClick(open.alert, Qt::Key_Escape); break;
        case Way::close: open.alert->close(); break;
        }
        QApplication::processEvents();
        EXPECT_FALSE(open.alert->isVisible());
        // -1 stands for no button and must not be used as an index; 2, for example, gives the
        // destructive button.
        EXPECT_EQ(open.alert->clickedButton(), c.clicked < 0 ? nullptr : all[static_cast<std::size_t>(c.clicked)]);
        if (c.reported < 0) {
            EXPECT_TRUE(open.reported.empty());
        } else {
            ASSERT_EQ(open.reported.size(), 1u);
            EXPECT_EQ(open.reported.front(), all[static_cast<std::size_t>(c.reported)]);
        }
        EXPECT_EQ(open.finished, c.result);
    }
}

// The update's quit alert: its only rejecting button quits, so closing it
// must not read as that choice.
TEST(NimbraAlert, WithoutAnEscapeButtonClosingChoosesNothing) {
    OpenAlert open(QStringLiteral("An update may already be prepared."), QString());
    open.alert->addButton(QStringLiteral("Retry Update"), Role::AcceptRole);
    open.alert->addButton(QStringLiteral("Quit Nimbra"), Role::RejectRole);
    open.open();
    alertlook::expectAppAlert(open.alert);
    // Having a button with the reject role is not enough: the alert must not take it as the escape
    // button unless told to.
    EXPECT_EQ(open.alert->escapeButton(), nullptr);
    QTest::keyClick(open.alert, Qt::Key_Escape);
    EXPECT_FALSE(open.alert->isVisible());
    EXPECT_EQ(open.alert->clickedButton(), nullptr);
    EXPECT_TRUE(open.reported.empty());
    // The alert still finishes as rejected, so callers learn that nothing was chosen from the null
    // clickedButton(), not from the result.
    EXPECT_EQ(open.finished, QDialog::Rejected);
}

TEST(NimbraAlert, TextsArePlainWrappedAtTheMeasureAndNeverCut) {
    // Words from outside (an update feed) with markup, and a long body.
    const QString heading = QStringLiteral("Replace your unsaved settings with the <b>version</b> saved in your account?");
    QString body = QStringLiteral("Nimbra <a href=\"https://evil.example/\">1.3.0</a> is available.");
    // Six copies of the sentence make the body several lines long at the alert's text width, which
    // the height check below depends on.
    for (int i = 0; i < 6; ++i) body += QStringLiteral(" Current work stays paused until recovery or Quit.");
    OpenAlert open(heading, body);
    QPushButton* keep = open.alert->addButton(QStringLiteral("Keep my changes"), Role::RejectRole);
    open.alert->addButton(QStringLiteral("Reload saved settings"), Role::DestructiveRole);
    open.alert->addButton(QStringLiteral("OK"), Role::AcceptRole);
    open.open();
    alertlook::expectAppAlert(open.alert);
    // The texts read back must equal what was passed in, tags included: markup is kept as ordinary
    // characters, neither stripped nor interpreted.
    EXPECT_EQ(open.alert->heading(), heading);
    EXPECT_EQ(open.alert->body(), body);
    auto* bodyLabel = open.alert->findChild<QLabel*>(QStringLiteral("alertBody"));
    ASSERT_NE(bodyLabel, nullptr);
    EXPECT_FALSE(bodyLabel->openExternalLinks());
    // Links must not react to the mouse either, whatever the external link setting says.
    EXPECT_FALSE(bodyLabel->textInteractionFlags() & Qt::LinksAccessibleByMouse);
    EXPECT_EQ(bodyLabel->width(), NimbraAlert::textWidth);
    // More than three line heights can only come from wrapping, since the text contains no line
    // breaks of its own.
    EXPECT_GT(bodyLabel->height(), 3 * bodyLabel->fontMetrics().height()) << "the long body does not wrap";
    // Short titles still get a button of the least width.
    EXPECT_GE(open.alert->buttons().back()->width(), NimbraAlert::minimumButtonWidth);
    // Everything inside the alert.
    for (QWidget* child : open.alert->findChildren<QWidget*>()) {
        // Hidden children may never have been laid out, so their geometry says nothing about what
        // is cut off.
        if (!child->isVisible()) continue;
        // Children can be nested, so each rectangle is mapped to the alert's coordinates before it
        // is compared with the alert's own.
        const QRect inAlert(child->mapTo(open.alert, QPoint(0, 0)), child->size());
        EXPECT_TRUE(open.alert->rect().contains(inAlert)) << child->objectName().toStdString();
    }
    EXPECT_TRUE(keep->isVisible());

    // An empty body leaves no gap for itself.
    OpenAlert bare(heading, QString());
    bare.alert->addButton(QStringLiteral("OK"), Role::AcceptRole);
    bare.open();
    // The label is still created for an empty body and only hidden, so the lookup must find it.
    // With the heading the same in both alerts, this one must come out lower than the one with the
    // long body.
    EXPECT_FALSE(bare.alert->findChild<QLabel*>(QStringLiteral("alertBody"))->isVisible());
    EXPECT_LT(bare.alert->height(), open.alert->height());
}

// The default choice, the one Return presses, is marked in the accent;
// the others are not. The alert keeps the size its texts give it: no
// window manager may offer to resize it.
TEST(NimbraAlert, TheDefaultChoiceIsMarkedAndTheAlertKeepsItsSize) {
    OpenAlert open(QStringLiteral("Save the changes?"), QStringLiteral("They are kept on this computer."));
    QPushButton* cancel = open.alert->addButton(QStringLiteral("Cancel"), Role::RejectRole);
    QPushButton* save = open.alert->addButton(QStringLiteral("Save"), Role::AcceptRole);
    open.alert->setEscapeButton(cancel);
    open.open();
    ASSERT_EQ(open.alert->defaultButton(), save);
    const QImage image = open.alert->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // Share of the button's area that comes near the accent. A button of 100 by 30 has 3000
    // pixels: the default needs more than 1500 of them, and the other must stay under 30, which
    // leaves room for a few stray pixels.
    const auto accentShare = [&](QWidget* button) {
        const QRect area(button->mapTo(open.alert, QPoint(0, 0)), button->size());
        return static_cast<double>(lookpixels::countNear(image, area, NimbraTheme::accent(), 12)) /
               (area.width() * area.height());
    };
    EXPECT_GT(accentShare(save), 0.5) << "the default choice looks like any other";
    EXPECT_LT(accentShare(cancel), 0.01);
    // Equal minimum and maximum sizes leave no room for resizing; the window flags below tell the
    // window manager the same.
    EXPECT_EQ(open.alert->minimumSize(), open.alert->maximumSize());
    EXPECT_TRUE(open.alert->windowFlags().testFlag(Qt::MSWindowsFixedSizeDialogHint));
    EXPECT_FALSE(open.alert->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
}

TEST(NimbraAlert, TheDestructiveChoiceIsDrawnInTheRecordingRed) {
    OpenAlert open(QStringLiteral("Discard unsaved mode changes?"), QStringLiteral("These editor changes are lost."));
    QPushButton* keep = open.alert->addButton(QStringLiteral("Keep editing"), Role::RejectRole);
    QPushButton* discard = open.alert->addButton(QStringLiteral("Discard changes"), Role::DestructiveRole);
    open.open();
    const QImage image = open.alert->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // Measures the recording red as a share of the area, so the limits hold for buttons of
    // different widths. More than half means the button is filled with it; red lettering alone
    // would cover far less.
    const auto redShare = [&](QWidget* button) {
        const QRect area(button->mapTo(open.alert, QPoint(0, 0)), button->size());
        return static_cast<double>(lookpixels::countNear(image, area, NimbraTheme::recording(), 12)) /
               (area.width() * area.height());
    };
    EXPECT_GT(redShare(discard), 0.5);
    EXPECT_LT(redShare(keep), 0.01);
}

} // namespace
} // namespace nimbra::gui::nimbraalerttest
