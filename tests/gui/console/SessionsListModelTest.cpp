// The Sessions rows update by identity: a new meeting is one inserted row,
// a deleted one one removed row, a changed one one changed row, a narrower
// search removes rows without starting over, and only a new order (the
// sort switched) resets the list. Excerpts are worked out only for the
// rows asked for. Rows are positions in the page's list, holding no
// meeting of their own.

#include <gtest/gtest.h>

#include <QtTest/QSignalSpy>

#include "gui/console/SessionsListModel.hpp"

namespace nimbra::gui::sessionslistmodeltest {
namespace {

using Row = SessionsListModel::Row;

Row meetingNamed(std::string title, std::string line) {
    auto made = std::make_shared<MeetingPresentation>();
    made->id = SessionID(UUID::random());
    made->title = std::move(title);
    made->timeline = SharedList<TimelineEntry>{
        TimelineEntry{"1", 0, std::move(line), TimelineEntry::Kind::speech("Microphone", false)}};
    return made;
}

struct Spies {
    explicit Spies(SessionsListModel& model)
        : inserted(&model, &QAbstractItemModel::rowsInserted), removed(&model, &QAbstractItemModel::rowsRemoved),
          changed(&model, &QAbstractItemModel::dataChanged), reset(&model, &QAbstractItemModel::modelReset) {}
    std::vector<int> counts() const {
        return {static_cast<int>(inserted.count()), static_cast<int>(removed.count()),
                static_cast<int>(changed.count()), static_cast<int>(reset.count())};
    }
    void clear() {
        inserted.clear();
        removed.clear();
        changed.clear();
        reset.clear();
    }
    QSignalSpy inserted;
    QSignalSpy removed;
    QSignalSpy changed;
    QSignalSpy reset;
};

std::shared_ptr<const text::LocalizedQuery> query(const char* typed) {
    return std::make_shared<const text::LocalizedQuery>(typed, "en_US");
}

MeetingPresentationList listOf(std::vector<Row> rows) { return MeetingPresentationList(std::move(rows)); }

TEST(SessionsListModelTest, RowsChangeByIdentity) {
    SessionsListModel model([](Date) { return std::string("date"); });
    const Row a = meetingNamed("A", "alpha budget");
    const Row b = meetingNamed("B", "beta");
    const Row c = meetingNamed("C", "gamma budget");
    model.setRows(listOf({a, b, c}), {0, 1, 2}, nullptr);
    ASSERT_EQ(model.rowCount(), 3);
    Spies spies(model);

    // (inserted, removed, changed, reset) for each step.
    const Row d = meetingNamed("D", "delta");
    model.setRows(listOf({d, a, b, c}), {0, 1, 2, 3}, nullptr);
    EXPECT_EQ(spies.counts(), (std::vector<int>{1, 0, 0, 0})) << "a new meeting on top";
    spies.clear();

    auto renamed = std::make_shared<MeetingPresentation>(*b);
    renamed->title = "B2";
    // The page lists its meetings in an order of its own: positions into a
    // list ordered otherwise.
    const MeetingPresentationList list = listOf({c, renamed, a, d});
    model.setRows(list, {3, 2, 1, 0}, nullptr);
    EXPECT_EQ(spies.counts(), (std::vector<int>{0, 0, 1, 0})) << "one meeting changed";
    EXPECT_EQ(model.index(2).data(SessionsListModel::titleRole).toString(), QStringLiteral("B2"));
    spies.clear();

    model.setRows(list, {2, 0}, query("budget"));
    EXPECT_EQ(spies.counts(), (std::vector<int>{0, 2, 1, 0})) << "a search keeps two: two runs removed, excerpts redrawn";
    spies.clear();
    EXPECT_EQ(model.excerptsComputedForTesting(), 0);
    EXPECT_EQ(model.index(1).data(SessionsListModel::excerptRole).toString(), QStringLiteral("gamma budget"));
    EXPECT_EQ(model.index(1).data(SessionsListModel::excerptRole).toString(), QStringLiteral("gamma budget"));
    EXPECT_EQ(model.excerptsComputedForTesting(), 1) << "one row asked for, once";

    model.appendRows({1});
    EXPECT_EQ(spies.counts(), (std::vector<int>{1, 0, 0, 0})) << "more of the same search";
    EXPECT_EQ(model.rowAt(2)->title, "B2");
    spies.clear();

    model.setRows(list, {0, 2}, query("budget"));
    EXPECT_EQ(spies.counts(), (std::vector<int>{0, 1, 0, 1})) << "a new order starts over";
    EXPECT_EQ(model.rowAt(0)->id, c->id);
}

// A row is a position in the page's list: listing a long list and then
// the few meetings a key keeps takes and drops no reference to any meeting,
// only the list's own.
TEST(SessionsListModelTest, RowsHoldNoMeetingOfTheirOwn) {
    std::vector<Row> meetings;
    for (int i = 0; i < 50; ++i) meetings.push_back(meetingNamed("M" + std::to_string(i), "line"));
    const MeetingPresentationList list = listOf(meetings);
    std::vector<long> held;
    for (const Row& meeting : meetings) held.push_back(meeting.use_count());

    SessionsListModel model([](Date) { return std::string("date"); });
    std::vector<std::size_t> all(meetings.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    model.setRows(list, all, nullptr);
    ASSERT_EQ(model.rowCount(), 50);
    for (std::size_t i = 0; i < meetings.size(); ++i) EXPECT_EQ(meetings[i].use_count(), held[i]) << i;

    model.setRows(list, {4, 9}, query("line"));
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.rowAt(1)->title, "M9");
    for (std::size_t i = 0; i < meetings.size(); ++i) EXPECT_EQ(meetings[i].use_count(), held[i]) << i;
}

} // namespace
} // namespace nimbra::gui::sessionslistmodeltest
