#include "appcore/observation/FollowedReads.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "appcore/observation/Published.hpp"
#include "foundation/async/MainExecutor.hpp"

namespace nimbra {
namespace {

// Two areas of a model, as the application model has them: each published
// value announces on its own area's signal, which also announces on the
// whole model's.
struct TwoAreaModel {
    explicit TwoAreaModel(const MainExecutor& main) : whole(main) {}
    ObjectWillChange whole;
    ObjectWillChange clockWillChange{whole.mainExecutor(), {&whole}};
    ObjectWillChange pageWillChange{whole.mainExecutor(), {&whole}};
    Published<int> seconds{clockWillChange, 0};
    Published<std::string> page{pageWillChange, "home"};
    // A member over plain state, announced on the page's signal.
    int plainTitleCount = 1;
    int titleCount() const {
        pageWillChange.noteRead();
        return plainTitleCount;
    }
};

class FollowedReadsTest : public ::testing::Test {
protected:
    void onMain(const std::function<void()>& step) {
        boost::asio::post(main.executor(), step);
        main.runUntilIdle();
    }

    ManualMainExecutor main;
};

// A view that shows the clock only on the "meeting" page.
TEST_F(FollowedReadsTest, AViewFollowsExactlyWhatItsLastPassReadAndWakesOncePerTurn) {
    TwoAreaModel model(main);
    std::vector<std::string> shown;
    FollowedReads reads([&] {
        const std::string& page = model.page.get();
        shown.push_back(page == "meeting" ? page + ":" + std::to_string(model.seconds.get()) : page);
    });
    onMain([&] { reads.run(); });
    EXPECT_EQ(shown, std::vector<std::string>{"home"});
    EXPECT_EQ(reads.followed(), std::vector<ObjectWillChange*>{&model.pageWillChange});

    // The clock ticks: a page that does not show it sleeps.
    onMain([&] { model.seconds.set(1); });
    EXPECT_EQ(shown.size(), 1u);

    // The page changes to one that shows the clock: it follows the clock too.
    onMain([&] { model.page.set("meeting"); });
    EXPECT_EQ(shown.back(), "meeting:1");
    EXPECT_TRUE(reads.follows(model.clockWillChange));

    // Two changes in one turn: one refresh, with both values.
    onMain([&] {
        model.seconds.set(2);
        model.page.set("meeting");
        model.seconds.set(3);
    });
    EXPECT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown.back(), "meeting:3");

    // Back to a page without the clock: the clock wakes nothing again.
    onMain([&] { model.page.set("settings"); });
    EXPECT_FALSE(reads.follows(model.clockWillChange));
    const std::size_t before = shown.size();
    onMain([&] { model.seconds.set(4); });
    EXPECT_EQ(shown.size(), before);
}

TEST_F(FollowedReadsTest, PlainMembersNameTheirSignalAndARefusalAnnouncesTheKeptValue) {
    TwoAreaModel model(main);
    int shownTitles = 0;
    int passes = 0;
    FollowedReads reads([&] {
        ++passes;
        shownTitles = model.titleCount();
    });
    onMain([&] { reads.run(); });
    EXPECT_EQ(reads.followed(), std::vector<ObjectWillChange*>{&model.pageWillChange});

    onMain([&] {
        model.plainTitleCount = 2;
        model.pageWillChange.send();
    });
    EXPECT_EQ(shownTitles, 2);

    // A refused change keeps the value and still announces it.
    onMain([&] { model.page.announceUnchanged(); });
    EXPECT_EQ(passes, 3);
}

TEST_F(FollowedReadsTest, ANestedPassCountsForItsOwnViewAndReadsOutsideAPassFollowNothing) {
    TwoAreaModel model(main);
    FollowedReads child([&] { (void)model.seconds.get(); });
    FollowedReads parent([&] {
        (void)model.page.get();
        child.run();
    });
    onMain([&] { parent.run(); });
    EXPECT_EQ(parent.followed(), std::vector<ObjectWillChange*>{&model.pageWillChange});
    EXPECT_EQ(child.followed(), std::vector<ObjectWillChange*>{&model.clockWillChange});

    // A click handler's read outside any pass changes nothing followed.
    onMain([&] { (void)model.seconds.get(); });
    EXPECT_EQ(parent.followed(), std::vector<ObjectWillChange*>{&model.pageWillChange});

    // Cancelled: no more refreshes.
    int passes = 0;
    FollowedReads counted([&] {
        ++passes;
        (void)model.page.get();
    });
    onMain([&] { counted.run(); });
    counted.cancel();
    onMain([&] { model.page.set("sessions"); });
    EXPECT_EQ(passes, 1);
}

} // namespace
} // namespace nimbra
