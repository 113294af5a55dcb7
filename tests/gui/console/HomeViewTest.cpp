// Home's recent meetings from given values: at most four rows, newest
// first as the list gives them, a divider between rows and none after the
// last, rows kept and refilled in place as the list changes, and each row's
// accessible name.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "appcore/console/HomePolicy.hpp"
#include "gui/console/HomeRecentMeetingRow.hpp"
#include "gui/console/HomeView.hpp"
#include "gui/look/PageScrollCheck.hpp"

namespace nimbra::gui::homeviewtest {
namespace {

std::shared_ptr<const MeetingPresentation> meetingTitled(std::string title, CapturePhase phase) {
    auto made = std::make_shared<MeetingPresentation>();
    made->id = SessionID(UUID::random());
    made->title = std::move(title);
    made->phase = phase;
    return made;
}

MeetingPresentationList meetings(int count) {
    MeetingPresentationList::Items items;
    for (int i = 0; i < count; ++i)
        items.push_back(meetingTitled("Meeting " + std::to_string(i), i == 0 ? CapturePhase::recording
                                                                               : CapturePhase::completed));
    return MeetingPresentationList(std::move(items));
}

int dividersUnder(const HomeView& home) {
    // The page's own two dividers (after the start card and the sign-in
    // section) are always there; the rest stand between recent rows.
    return static_cast<int>(home.findChildren<QWidget*>(QStringLiteral("divider")).size()) - 2;
}

TEST(HomeViewTest, RecentMeetingsShowTheFourNewestWithDividersBetween) {
    HomeView home(ConsoleDateFormatter(TitleDateFormat::fixed("en_US", "UTC")), std::nullopt, {}, nullptr);
    struct Row {
        int listed;
        int rows;
        int dividers;
        bool empty;
    };
    const std::vector<Row> table{{0, 0, 0, true}, {3, 3, 2, false}, {9, 4, 3, false},
                                 {1, 1, 0, false}, {4, 4, 3, false}, {0, 0, 0, true}};
    for (const Row& row : table) {
        HomeInput input;
        input.sessions = meetings(row.listed);
        home.apply(input);
        EXPECT_EQ(static_cast<int>(home.recentRows().size()), row.rows) << row.listed << " listed";
        EXPECT_EQ(dividersUnder(home), row.dividers) << row.listed << " listed";
        EXPECT_EQ(home.findChild<QWidget*>(QStringLiteral("recentEmpty"))->isHidden(), !row.empty)
            << row.listed << " listed";
        for (int i = 0; i < row.rows; ++i)
            EXPECT_EQ(home.recentRows()[static_cast<std::size_t>(i)]->meetingID(),
                      input.sessions[static_cast<std::size_t>(i)].id);
    }
}

// Signed out, the start button is off and the sentence beside it says why;
// once someone signs in it goes.
TEST(HomeViewTest, SignedOutTheStartButtonSaysWhyItIsOff) {
    HomeView home(ConsoleDateFormatter(TitleDateFormat::fixed("en_US", "UTC")), std::nullopt, {}, nullptr);
    home.resize(900, 700);
    home.show();
    auto* reason = home.findChild<QLabel*>(QStringLiteral("startReason"));
    ASSERT_NE(reason, nullptr);
    HomeInput input;
    input.start.signedOut = true;
    home.apply(input);
    EXPECT_FALSE(home.findChild<QPushButton*>(QStringLiteral("startButton"))->isEnabled());
    EXPECT_TRUE(reason->isVisible());
    EXPECT_EQ(reason->text(), QStringLiteral("Sign in to start a meeting and open your saved sessions."));

    input.signedIn = true;
    input.start.signedOut = false;
    input.start.canStartSession = true;
    home.apply(input);
    EXPECT_FALSE(reason->isVisible());
}

TEST(HomeViewTest, ARowIsRefilledInPlaceAndNamedForScreenReaders) {
    HomeView home(ConsoleDateFormatter(TitleDateFormat::fixed("en_US", "UTC")), std::nullopt, {}, nullptr);
    HomeInput input;
    input.sessions = meetings(2);
    home.apply(input);
    HomeRecentMeetingRow* first = home.recentRows()[0];
    EXPECT_EQ(first->accessibleName(), QStringLiteral("Open Meeting 0, Recording"));
    // A new meeting on top: the same two row widgets show the new order.
    MeetingPresentationList::Items items{meetingTitled("Standup", CapturePhase::completed), input.sessions.shared(0),
                                         input.sessions.shared(1)};
    input.sessions = MeetingPresentationList(std::move(items));
    home.apply(input);
    ASSERT_EQ(home.recentRows().size(), 3u);
    EXPECT_EQ(home.recentRows()[0], first);
    EXPECT_EQ(first->accessibleName(), QStringLiteral("Open Standup, Completed"));
    EXPECT_EQ(home.recentRows()[1]->accessibleName(), QStringLiteral("Open Meeting 0, Recording"));
}

// Home follows the pages' one scrolling rule: a bar only while its content
// is taller than the page.
TEST(HomeViewTest, AScrollBarOnlyWhileTheContentIsTaller) {
    HomeView home(ConsoleDateFormatter(TitleDateFormat::fixed("en_US", "UTC")), std::nullopt, {}, nullptr);
    HomeInput input;
    input.signedIn = true;
    input.sessions = meetings(2);
    home.apply(input);
    home.show();
    for (const int height : {260, 2400}) {
        home.resize(900, height);
        EXPECT_EQ(pagescrollcheck::scrollFaults(home), std::vector<std::string>{}) << height;
        EXPECT_EQ(pagescrollcheck::barsShown(home), height < 1000 ? 1 : 0) << height;
    }
}

} // namespace
} // namespace nimbra::gui::homeviewtest
