// A search typed into the Sessions page over a long list: the keystroke
// tests only the first meetings in the order shown and lists those it
// keeps; the rest of the list is searched a slice per turn of the event
// loop, its matches added below, until the page lists exactly what the
// whole filter keeps. A search nothing matches shows the list until the
// whole list was searched, then the empty state.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <QtCore/QDeadlineTimer>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListView>
#include <QtWidgets/QStackedWidget>

#include "gui/console/SessionsListModel.hpp"
#include "gui/console/SessionsView.hpp"
#include "gui/look/EmptyState.hpp"

namespace nimbra::gui::sessionsviewsearchtest {
namespace {

constexpr std::size_t meetingCount = 600;

MeetingPresentationList meetings() {
    MeetingPresentationList::Items items;
    for (std::size_t i = 0; i < meetingCount; ++i) {
        auto made = std::make_shared<MeetingPresentation>();
        made->id = SessionID(UUID::random());
        made->title = "Meeting " + std::to_string(i);
        // Listed oldest first, so the page's order (newest first) is not the list's.
        made->createdAt = Date{700'000'000.0 + 60.0 * static_cast<double>(i)};
        made->phase = CapturePhase::completed;
        const std::string line = i % 7 == 0 ? "We agreed on the budg\u00e9t." : "Lunch at noon.";
        made->timeline = SharedList<TimelineEntry>{
            TimelineEntry{"1", 0, line, TimelineEntry::Kind::speech("Microphone", false)}};
        items.push_back(std::move(made));
    }
    return MeetingPresentationList(std::move(items));
}

std::vector<std::string> listed(const SessionsView& page) {
    std::vector<std::string> titles;
    for (int i = 0; i < page.rows()->rowCount(); ++i) titles.push_back(page.rows()->rowAt(i)->title);
    return titles;
}

std::vector<std::string> wholeFilter(const MeetingPresentationList& sessions, const char* typed) {
    std::vector<std::string> titles;
    for (std::size_t index : SessionsSearchPolicy::uncachedMatches(sessions, typed, true, "en_US"))
        titles.push_back(sessions[index].title);
    return titles;
}

void searchToTheEnd(SessionsView& page) {
    for (int turn = 0; turn < 1'000 && page.searching(); ++turn) QApplication::processEvents();
    ASSERT_FALSE(page.searching());
}

TEST(SessionsViewSearchTest, AKeystrokeSearchesTheFirstMeetingsAndTheRestFollowsInSlices) {
    const MeetingPresentationList sessions = meetings();
    auto index = std::make_shared<SessionsSearchIndex>("en_US");
    SessionsView page(ConsoleDateFormatter(TitleDateFormat::fixed("en_US", "UTC")), {}, nullptr, index);
    page.resize(1100, 740);
    page.show();
    page.apply(sessions);
    index->waitUntilBuilt();
    ASSERT_EQ(page.rows()->rowCount(), static_cast<int>(meetingCount));

    const std::size_t before = page.meetingsTestedForTesting();
    QTest::keyClicks(page.searchField(), QStringLiteral("b"));
    EXPECT_LE(page.meetingsTestedForTesting() - before, SessionsView::keystrokeSlice);
    EXPECT_TRUE(page.searching());
    // What the key listed is the start of the whole result.
    const std::vector<std::string> all = wholeFilter(sessions, "b");
    std::vector<std::string> first = listed(page);
    ASSERT_FALSE(first.empty());
    ASSERT_LT(first.size(), all.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), all.begin()));
    EXPECT_EQ(page.stack()->currentWidget(), page.list());

    searchToTheEnd(page);
    EXPECT_EQ(listed(page), all);
    EXPECT_EQ(page.rows()->index(0).data(SessionsListModel::excerptRole).toString(),
              QStringLiteral("We agreed on the budg\u00e9t."));

    // The next key, extending the search, starts over from the top.
    QTest::keyClicks(page.searchField(), QStringLiteral("udg"));
    QTest::sendKeyEvent(QTest::Click, page.searchField(), Qt::Key_unknown, QStringLiteral("\u00c9"), Qt::NoModifier);
    searchToTheEnd(page);
    EXPECT_EQ(listed(page), wholeFilter(sessions, "budg\u00c9"));
    EXPECT_EQ(listed(page).size(), (meetingCount + 6) / 7);

    // Nothing matches: the list stays until the whole list was searched.
    QTest::keyClicks(page.searchField(), QStringLiteral("zz"));
    EXPECT_TRUE(page.searching());
    EXPECT_EQ(page.stack()->currentWidget(), page.list());
    searchToTheEnd(page);
    EXPECT_TRUE(listed(page).empty());
    EXPECT_TRUE(page.emptyState()->isVisible());
    EXPECT_EQ(page.emptyState()->title(), QStringLiteral("No matching meetings"));
}

// Typed while the index still folds the list: the meetings not folded yet
// are left out at first, and the page searches again as their entries land,
// so once the fold ends the page lists what the whole filter keeps.
TEST(SessionsViewSearchTest, ASearchTypedWhileTheIndexFoldsCoversTheWholeListOnceTheFoldEnds) {
    const MeetingPresentationList sessions = meetings();
    auto index = std::make_shared<SessionsSearchIndex>("en_US");
    SessionsView page(ConsoleDateFormatter(TitleDateFormat::fixed("en_US", "UTC")), {}, nullptr, index);
    page.resize(1100, 740);
    page.show();
    page.apply(sessions);
    QTest::keyClicks(page.searchField(), QStringLiteral("budg"));
    index->waitUntilBuilt();

    // The index's last report reaches the page through its event queue.
    const std::vector<std::string> all = wholeFilter(sessions, "budg");
    ASSERT_EQ(all.size(), (meetingCount + 6) / 7);
    QDeadlineTimer patience(std::chrono::seconds(30));
    while (!(listed(page) == all && !page.searching()) && !patience.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(listed(page), all);
    EXPECT_FALSE(page.search().incomplete());
}

// The turn after a key paints the rows it listed and searches nothing
// more; the slices follow in the turns after. The rows, all the list's at
// first and the few a key keeps next, take no reference to a meeting.
TEST(SessionsViewSearchTest, TheKeysTurnPaintsItsRowsBeforeAnySlice) {
    const MeetingPresentationList sessions = meetings();
    auto index = std::make_shared<SessionsSearchIndex>("en_US");
    SessionsView page(ConsoleDateFormatter(TitleDateFormat::fixed("en_US", "UTC")), {}, nullptr, index);
    page.resize(1100, 740);
    page.show();
    page.apply(sessions);
    index->waitUntilBuilt();
    QApplication::processEvents();
    ASSERT_EQ(page.rows()->rowCount(), static_cast<int>(meetingCount));
    std::vector<long> held;
    for (std::size_t i = 0; i < sessions.size(); ++i) held.push_back(sessions.shared(i).use_count());

    const std::size_t before = page.meetingsTestedForTesting();
    const int painted = page.rows()->excerptsComputedForTesting();
    QTest::keyClicks(page.searchField(), QStringLiteral("b"));
    QApplication::processEvents();
    EXPECT_EQ(page.meetingsTestedForTesting() - before, SessionsView::keystrokeSlice);
    EXPECT_GT(page.rows()->excerptsComputedForTesting(), painted) << "the key's rows were painted";
    QApplication::processEvents();
    EXPECT_EQ(page.meetingsTestedForTesting() - before, SessionsView::keystrokeSlice + SessionsView::laterSlice);

    for (std::size_t i = 0; i < sessions.size(); ++i) EXPECT_EQ(sessions.shared(i).use_count(), held[i]) << i;
    searchToTheEnd(page);
    EXPECT_EQ(listed(page), wholeFilter(sessions, "b"));
}

} // namespace
} // namespace nimbra::gui::sessionsviewsearchtest
