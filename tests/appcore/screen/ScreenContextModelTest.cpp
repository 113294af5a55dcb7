/*
 * Drives a screen context model through captures against a scripted screen service, with a manual
 * clock and a main executor that runs when the test tells it to. start() spawns a capture and
 * returns once nothing can move on; the test then resumes it through answer() or answerFailure(),
 * or ends it by cancelling, discarding or quitting. The outcome lands in a shared Capture, the ids
 * of refused or late images in discarded_, and the model's state is read through onMain(). An
 * answer needs a start() before it, because it goes to the service's pending call.
 */
#include "appcore/screen/ScreenContextModel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "adapters/screen/ScreenImageCodec.hpp"
#include "application/context/ScreenContextFailure.hpp"
#include "domain/AssistantFixtures.hpp"
#include "support/screen/ScriptedScreenService.hpp"

namespace nimbra {
namespace {

using Code = ScreenContextFailure::Code;
using assistanttest::idNumber;

const AssistantOwner owner = AssistantOwner::meeting(assistanttest::meetingID);
const AssistantOwner otherOwner = AssistantOwner::conversation(assistanttest::conversationID);
const Date now{800000000};

using testing::ScriptedScreenService;

// Each image has the same id, 0x900, so the tests tell them apart by time, owner or kind. The
// defaults match what start() asks for: this owner and a display.
ScreenContextImage imageAt(Date capturedAt, AssistantOwner imageOwner = owner,
                           ScreenContextSourceKind kind = ScreenContextSourceKind::display) {
    return testing::scriptedScreenImage(idNumber(0x900), imageOwner, capturedAt, kind);
}

class ScreenContextModelTest : public ::testing::Test {
protected:
    ScreenContextModelTest()
        : clock_(now),
          service_(std::make_shared<ScriptedScreenService>()),
          model_(ScreenContextModel::make(main_, service_, std::make_shared<ApplicationWorkGate>(), clock_,
                                          [this](const UUID& id) { discarded_.push_back(id); })) {}

    ~ScreenContextModelTest() override {
        // restart() lets the context run again if it had stopped for lack of work. The run of up
        // to two seconds gives unfinished coroutines a chance to end while the members they use
        // still exist, and it returns early when no work is left.
        main_.context().restart();
        main_.context().run_for(std::chrono::seconds(2));
    }

    struct Capture {
        std::optional<ScreenContextImage> image;
        std::exception_ptr failure;
        bool done = false;

        std::optional<Code> code() const {
            // Rethrowing is how the type behind an exception_ptr is found. No failure, or one of
            // another type, gives nullopt, so a test that expects a code fails on either.
            try {
                if (failure) std::rethrow_exception(failure);
            } catch (const ScreenContextFailure& f) {
                return f.code();
            } catch (...) {
            }
            return std::nullopt;
        }
        bool cancelled() const {
            try {
                if (failure) std::rethrow_exception(failure);
            } catch (const CancellationError&) {
                return true;
            } catch (...) {
            }
            return false;
        }
    };

    // Starts a capture and runs the main executor until it waits on the port.
    std::shared_ptr<Capture> start(CancellationToken token = {}) {
        auto capture = std::make_shared<Capture>();
        auto run = [model = model_, token, capture]() -> boost::asio::awaitable<void> {
            try {
                const std::string title = "Weekly sync";
                capture->image = co_await model->captureCurrentDisplay(owner, title, token);
            } catch (...) {
                // detached ignores an exception that leaves the coroutine, so it is stored here,
                // and done is set on both paths.
                capture->failure = std::current_exception();
            }
            capture->done = true;
        };
        // co_spawn takes the closure itself and keeps it for as long as the coroutine runs;
        // calling run() here would leave the coroutine using captures of a closure destroyed when
        // start() returns.
        boost::asio::co_spawn(main_.executor(), std::move(run), boost::asio::detached);
        main_.runUntilIdle();
        return capture;
    }

    // Runs `step` as one turn of the main executor (models are main-only).
    template <class F>
    void onMain(F step) {
        // The step has run by the time this returns, so the lambdas may capture a test's locals by
        // reference.
        boost::asio::post(main_.executor(), std::move(step));
        main_.runUntilIdle();
    }

    void answer(ScreenContextImage image) {
        // pending is the call the service was left waiting on, so a capture must have been started
        // and not yet ended.
        service_->pending->resume(std::move(image));
        main_.runUntilIdle();
    }
    void answerFailure(std::exception_ptr error) {
        service_->pending->fail(std::move(error));
        main_.runUntilIdle();
    }

    // The order matters: the model is built from the members above it and is declared last, so the
    // fixture lets go of it first.
    ManualMainExecutor main_;
    ManualClock clock_;
    std::shared_ptr<ScriptedScreenService> service_;
    std::vector<UUID> discarded_;
    std::shared_ptr<ScreenContextModel> model_;
};

TEST_F(ScreenContextModelTest, CapturePublishesBusyAndReturnsTheCheckedImage) {
    auto capture = start();
    onMain([&] { EXPECT_TRUE(model_->isBusy()); });
    onMain([&] { EXPECT_EQ(model_->operationDescription(), "Capturing screen\u2026"); });
    onMain([&] { EXPECT_TRUE(model_->hasWork()); });
    // A second capture meanwhile is refused and changes nothing.
    auto second = start();
    // The model refuses before the service is asked, which is why the count stays at 1.
    EXPECT_EQ(second->code(), Code::busy);
    EXPECT_EQ(service_->calls, 1);

    const ScreenContextImage image = imageAt(now.addingSeconds(-10));
    answer(image);
    ASSERT_TRUE(capture->done);
    EXPECT_EQ(capture->image, image);
    onMain([&] { EXPECT_FALSE(model_->isBusy()); });
    onMain([&] { EXPECT_EQ(model_->operationDescription(), ""); });
    onMain([&] { EXPECT_FALSE(model_->hasWork()); });
    onMain([&] { EXPECT_FALSE(model_->image()); }); // not kept here
    EXPECT_TRUE(discarded_.empty());
}

TEST_F(ScreenContextModelTest, RefusedImagesSetTheirNoticeAndLeaveTheHandoff) {
    ScreenContextImage longer = imageAt(now);
    longer.jpegData.push_back(0);
    ScreenContextImage upper = imageAt(now);
    // The cast matters because toupper is undefined for a negative char. Digits stay as they are,
    // so the digest still has the same value, written in the spelling the model refuses.
    for (char& c : upper.metadata.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Row {
        const char* name;
        ScreenContextImage image;
        Code code;
    };
    // The times sit at the edges: exactly 300 seconds is already too old, and 1 second ahead of
    // the clock counts as expired too, while the test above has an image of 10 seconds accepted.
    const Row rows[] = {
        {"300 seconds old", imageAt(now.addingSeconds(-300)), Code::expired},
        {"from the future", imageAt(now.addingSeconds(1)), Code::expired},
        {"another owner", imageAt(now, otherOwner), Code::invalidImage},
        {"a window", imageAt(now, owner, ScreenContextSourceKind::window), Code::invalidImage},
        {"a byte longer than its count", longer, Code::invalidImage},
        {"an upper-case digest", upper, Code::invalidImage},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one model, so clearing lets each row see its own discard; each further
        // start() also shows that the refusal before it left the model free.
        discarded_.clear();
        auto capture = start();
        answer(row.image);
        ASSERT_TRUE(capture->done);
        EXPECT_EQ(capture->code(), row.code);
        onMain([&] { EXPECT_EQ(model_->notice(), ScreenContextFailure(row.code).description()); });
        EXPECT_EQ(discarded_, std::vector<UUID>{row.image.metadata.id});
        onMain([&] { EXPECT_FALSE(model_->isBusy()); });
        onMain([&] { EXPECT_FALSE(model_->hasWork()); });
    }
}

TEST_F(ScreenContextModelTest, PortFailuresBecomeNotices) {
    auto refused = start();
    answerFailure(std::make_exception_ptr(ScreenContextFailure(Code::permissionUnavailable)));
    EXPECT_EQ(refused->code(), Code::permissionUnavailable);
    onMain([&] { EXPECT_EQ(model_->notice(), ScreenContextFailure(Code::permissionUnavailable).description()); });

    auto broken = start();
    onMain([&] { EXPECT_EQ(model_->notice(), std::nullopt); }); // a new capture clears it
    // An exception other than ScreenContextFailure still reaches the caller, but the notice is a
    // fixed text without the exception's message.
    answerFailure(std::make_exception_ptr(std::runtime_error("X went away")));
    EXPECT_TRUE(broken->failure);
    onMain([&] { EXPECT_EQ(model_->notice(), "The screen could not be captured. Try Assist again."); });
    EXPECT_TRUE(discarded_.empty());
}

TEST_F(ScreenContextModelTest, DiscardDuringACaptureEndsItWithoutTouchingTheNewState) {
    for (bool ignores : {false, true}) {
        SCOPED_TRACE(ignores ? "port returns an image anyway" : "port honours the cancellation");
        service_->ignoresCancellation = ignores;
        discarded_.clear();
        auto capture = start();
        UUID epoch;
        onMain([&] { epoch = model_->epochForTesting(); });
        // Discarding without an owner ends the capture and replaces the epoch. The model is free
        // again even when the old call has not answered yet, so the late image of the second round
        // must not change the state that followed.
        onMain([&] { EXPECT_TRUE(model_->discard(std::nullopt, false)); });
        onMain([&] { EXPECT_FALSE(model_->isBusy()); }); // at once
        onMain([&] { EXPECT_FALSE(epoch == model_->epochForTesting()); });
        if (ignores) answer(imageAt(now));
        main_.runUntilIdle();
        ASSERT_TRUE(capture->done);
        EXPECT_TRUE(capture->cancelled());
        onMain([&] { EXPECT_EQ(model_->notice(), std::nullopt); });
        onMain([&] { EXPECT_FALSE(model_->isBusy()); });
        onMain([&] { EXPECT_FALSE(model_->hasWork()); });
        // A late image still goes to the discard callback once; when the service honours the
        // cancellation there is no image to pass on.
        EXPECT_EQ(discarded_.size(), ignores ? 1u : 0u);
    }
}

TEST_F(ScreenContextModelTest, CallerCancellationAndCancelAutomaticCapture) {
    CancellationToken token;
    auto byCaller = start(token);
    token.cancel();
    main_.runUntilIdle();
    ASSERT_TRUE(byCaller->done);
    EXPECT_TRUE(byCaller->cancelled());
    onMain([&] { EXPECT_EQ(model_->notice(), std::nullopt); });
    onMain([&] { EXPECT_FALSE(model_->isBusy()); });

    auto byModel = start();
    onMain([&] { model_->cancelAutomaticCapture(); });
    main_.runUntilIdle();
    ASSERT_TRUE(byModel->done);
    EXPECT_TRUE(byModel->cancelled());
    onMain([&] { EXPECT_FALSE(model_->hasWork()); });
    onMain([&] { model_->cancelAutomaticCapture(); }); // nothing in flight: nothing happens
    onMain([&] { EXPECT_FALSE(model_->isBusy()); });
}

TEST_F(ScreenContextModelTest, QuitAndWaitReturnsAfterTheCaptureEndsAndRefusesLaterCaptures) {
    // With a service that ignores cancellation the capture stays open after the quit, which makes
    // the wait visible: quitDone stays false until answer() lets the capture end.
    service_->ignoresCancellation = true;
    auto capture = start();
    bool quitDone = false;
    auto quit = [model = model_, &quitDone]() -> boost::asio::awaitable<void> {
        co_await model->quitAndWait();
        quitDone = true;
    };
    boost::asio::co_spawn(main_.executor(), std::move(quit), boost::asio::detached);
    main_.runUntilIdle();
    EXPECT_FALSE(quitDone);
    answer(imageAt(now));
    EXPECT_TRUE(capture->cancelled());
    EXPECT_TRUE(quitDone);

    auto later = start();
    EXPECT_EQ(later->code(), Code::sourceUnavailable);
    // With no capture it returns at once, twice in a row.
    int returned = 0;
    for (int i = 0; i < 2; ++i) {
        auto again = [model = model_, &returned]() -> boost::asio::awaitable<void> {
            co_await model->quitAndWait();
            ++returned;
        };
        boost::asio::co_spawn(main_.executor(), std::move(again), boost::asio::detached);
        main_.runUntilIdle();
    }
    EXPECT_EQ(returned, 2);
}

TEST_F(ScreenContextModelTest, QueriesWithNothingAttached) {
    onMain([&] { EXPECT_EQ(model_->attachmentID(owner), std::nullopt); });
    onMain([&] { EXPECT_THROW(model_->imageForSubmission(idNumber(0x900), owner), ScreenContextFailure); });
    onMain([&] { EXPECT_EQ(model_->notice(), std::nullopt); });
    onMain([&] { model_->releaseAfterHandoff(idNumber(0x900)); });
    UUID epoch;
    onMain([&] { epoch = model_->epochForTesting(); });
    // With nothing attached, a discard for one owner succeeds and keeps the epoch, while one
    // without an owner replaces it even so.
    onMain([&] { EXPECT_TRUE(model_->discard(owner, false)); });
    onMain([&] { EXPECT_EQ(model_->epochForTesting(), epoch); });
    onMain([&] { EXPECT_TRUE(model_->discard(std::nullopt, false)); });
    onMain([&] { EXPECT_FALSE(model_->epochForTesting() == epoch); });
}

TEST_F(ScreenContextModelTest, WithoutAPortCapturesAreUnavailable) {
    auto model = ScreenContextModel::make(main_, nullptr, std::make_shared<ApplicationWorkGate>(), clock_);
    std::exception_ptr failure;
    bool done = false;
    // start() is tied to the fixture's model_, so this model gets its own coroutine. The locals it
    // captures by reference are still alive when runUntilIdle() returns, and by then the capture
    // has ended.
    auto run = [model, &failure, &done]() -> boost::asio::awaitable<void> {
        try {
            const CancellationToken token;
            const std::string title = "Weekly sync";
            co_await model->captureCurrentDisplay(owner, title, token);
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    };
    boost::asio::co_spawn(main_.executor(), std::move(run), boost::asio::detached);
    main_.runUntilIdle();
    ASSERT_TRUE(done);
    EXPECT_THROW(std::rethrow_exception(failure), ScreenContextFailure);
    onMain([&] { EXPECT_FALSE(model->isBusy()); });
}

} // namespace
} // namespace nimbra
