// The moving parts of the assistant views' look: a request card's progress
// indicators turn exactly while their row shows (waiting, streaming) and
// stop once the row goes or the card hides; a disclosure shows its content,
// turns its chevron to point down and back, and keeps an "&" of its title
// literal; the evidence sheet's Close shows the accent under the
// application's style sheet.

#include <gtest/gtest.h>

#include <QtTest/QTest>

#include <QtWidgets/QPushButton>

#include "gui/assistant/AssistantEvidenceSheet.hpp"
#include "gui/assistant/AssistantRequestCard.hpp"
#include "gui/assistant/AssistantWidgets.hpp"
#include "gui/assistant/DisclosureButton.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/reply/ReplyFrameTimer.hpp"
#include "gui/look/LookPixels.hpp"

namespace nimbra::gui::assistantlooktest {
namespace {

std::shared_ptr<const AssistantRequestRecord> record(AssistantRequestState state, std::string output,
                                                     std::uint64_t revision) {
    AssistantContextSnapshot context;
    context.requestID = RequestID{UUID::random()};
    AssistantConversationContext scope;
    scope.conversationID = ConversationID{UUID::random()};
    scope.logicalRootRequestID = context.requestID;
    context.scope = AssistantContextScope{scope};
    context.question = AssistantQuestion{"What changed?"};
    auto made = std::make_shared<AssistantRequestRecord>(std::move(context), AssistantModelConfiguration{},
                                                         std::nullopt, std::nullopt);
    made->state = state;
    made->outputText = std::move(output);
    made->revision = revision;
    return made;
}

// Which of the card's progress indicators turn: the waiting row's, the
// streaming row's.
std::pair<bool, bool> turning(const AssistantRequestCard& card) {
    const QList<BusyIndicator*> indicators = card.findChildren<BusyIndicator*>();
    EXPECT_EQ(indicators.size(), 2);
    bool waiting = false;
    bool streaming = false;
    for (BusyIndicator* indicator : indicators) {
        // The streaming row's indicator sits beside "Responding…".
        const bool inStreamingRow = indicator->parentWidget()->findChild<QWidget*>(QStringLiteral("responding"));
        if (!indicator->isAnimating()) continue;
        EXPECT_TRUE(indicator->isVisible()) << "an indicator turns only while it shows";
        (inStreamingRow ? streaming : waiting) = true;
    }
    return {waiting, streaming};
}

TEST(AssistantLookTest, ACardsProgressIndicatorsTurnOnlyWhileTheirRowShows) {
    ReplyFrameTimer frames(ReplyFrameTimer::Mode::manual);
    AssistantRequestCard card({}, {.frames = &frames});
    card.resize(600, 300);
    card.show();
    struct Row {
        const char* name;
        AssistantRequestState state;
        std::string output;
        bool waiting;
        bool streaming;
    };
    const Row rows[] = {
        {"preparing without text: the waiting row", AssistantRequestState::preparing, "", true, false},
        {"streaming without text: still waiting", AssistantRequestState::streaming, "", true, false},
        {"streaming with text: the streaming row", AssistantRequestState::streaming, "Half", false, true},
        {"submitted with text: neither", AssistantRequestState::submitted, "Half", false, false},
        {"completed: neither", AssistantRequestState::completed, "Half of it.", false, false},
        {"cancelled without text: neither", AssistantRequestState::cancelled, "", false, false},
    };
    std::uint64_t revision = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        card.setRecord(record(row.state, row.output, ++revision));
        frames.tick();
        EXPECT_EQ(turning(card), std::pair(row.waiting, row.streaming));
    }

    // A turning indicator moves on by itself, and stops with its card.
    card.setRecord(record(AssistantRequestState::preparing, "", ++revision));
    BusyIndicator* waiting = nullptr;
    for (BusyIndicator* indicator : card.findChildren<BusyIndicator*>()) {
        if (indicator->isAnimating()) waiting = indicator;
    }
    ASSERT_NE(waiting, nullptr);
    const int lead = waiting->leadingSpoke();
    EXPECT_TRUE(QTest::qWaitFor([&] { return waiting->leadingSpoke() != lead; }, 2000));
    card.hide();
    EXPECT_FALSE(waiting->isAnimating()) << "hidden with its card";
    card.show();
    EXPECT_TRUE(waiting->isAnimating());
}

TEST(AssistantLookTest, ADisclosureShowsItsContentAndTurnsItsChevron) {
    QWidget window;
    auto* content = new QWidget(&window);
    auto* toggle = new DisclosureButton(QStringLiteral("R&D notes"), content, &window);
    window.resize(300, 200);
    window.show();
    EXPECT_FALSE(content->isVisible()) << "collapsed at first";
    EXPECT_EQ(toggle->chevronAngle(), 0);
    EXPECT_EQ(toggle->accessibleName(), QStringLiteral("R&D notes"));

    struct Step {
        const char* name;
        bool open;
        qreal angle;
        const char* description;
    };
    const Step steps[] = {
        {"a click opens it and the chevron points down", true, 90, "Expanded"},
        {"a second click closes it and the chevron points right", false, 0, "Collapsed"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        QTest::mouseClick(toggle, Qt::LeftButton);
        EXPECT_EQ(toggle->isChecked(), step.open);
        EXPECT_EQ(content->isVisible(), step.open);
        EXPECT_EQ(toggle->accessibleDescription(), QString::fromLatin1(step.description));
        EXPECT_NE(toggle->chevronAngle(), step.angle) << "the chevron turns, it does not jump";
        EXPECT_TRUE(QTest::qWaitFor([&] { return toggle->chevronAngle() == step.angle; }, 2000));
    }

    // "&" is part of the title, not a mnemonic: Alt+D does nothing.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_D, Qt::AltModifier);
    EXPECT_FALSE(toggle->isChecked());
}

TEST(AssistantLookTest, TheEvidenceSheetsCloseShowsTheAccentUnderTheApplicationStyleSheet) {
    // The sheet as the program shows it: the application's style sheet, whose
    // push-button rule sets a text colour of its own.
    AssistantEvidenceSheet sheet(nullptr,
                                 AssistantRequestIdentity(AssistantOwner::meeting(SessionID{UUID::random()}),
                                                          RequestID::make()),
                                 {}, nullptr);
    sheet.setStyleSheet(NimbraTheme::styleSheet());
    sheet.setAttribute(Qt::WA_DontShowOnScreen);
    sheet.showContent(std::nullopt);
    sheet.show();
    QApplication::processEvents();
    auto* close = sheet.findChild<QPushButton*>(QStringLiteral("evidenceClose"));
    ASSERT_NE(close, nullptr);
    const QImage image = close->grab().toImage();
    const QRect area(QPoint(0, 0), image.size() - QSize(1, 1));
    EXPECT_GT(lookpixels::countNear(image, area, NimbraTheme::accent(), 40), 8) << "its title is not in the accent";
    EXPECT_EQ(lookpixels::countNear(image, area, NimbraTheme::primaryText(), 40), 0);

    // Disabled, it fades like every other button.
    close->setEnabled(false);
    const QImage faded = close->grab().toImage();
    EXPECT_EQ(lookpixels::countNear(faded, area, NimbraTheme::accent(), 40), 0);
}

} // namespace
} // namespace nimbra::gui::assistantlooktest
