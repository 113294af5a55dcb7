// The exchange's state machine driven by made-up session events: what the
// reader receives, the limits, the error mapping, the first close deciding,
// and retirement only once the task completed, the session is gone and no
// body runs. A real session never delivers some of these events (a chunk
// over 64 KiB, a body running inside another); a made-up one can.

#include "adapters/provider/OpenAIExchange.hpp"
#include "adapters/provider/OpenAITestingHTTPConnection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "ProviderTransportTestSupport.hpp"
#include "foundation/Locked.hpp"

namespace nimbra::openaiexchangetest {
namespace {

using namespace std::chrono_literals;
using providertest::Attempt;
using providertest::IoThread;
using providertest::spawn;
using Role = AssistantProviderWorkRole;
using Code = AssistantFailureCode;

// A session that only records what the exchange asks of it; the test plays
// the network and runs the queued barriers by hand.
class ScriptedSession final : public OpenAIHTTPSession {
public:
    // Task ids count up from 1, so no two tasks of a session share one, and 0 is free for lastTask
    // to mean that no task was made.
    OpenAIHTTPTaskID makeTask(const AssistantHTTPRequest&) override {
        std::lock_guard lock(mutex_);
        return tasks_.emplace_back(nextTask_++);
    }
    void resume(OpenAIHTTPTaskID task) override {
        std::lock_guard lock(mutex_);
        resumed_.push_back(task);
    }
    void cancel(OpenAIHTTPTaskID task) override {
        std::lock_guard lock(mutex_);
        cancelled_.push_back(task);
    }
    // Only counted. A real session would report its invalidation later; here the test does that
    // itself by calling didBecomeInvalid, and so chooses the moment.
    void invalidateAndCancel() override {
        std::lock_guard lock(mutex_);
        ++invalidations_;
    }
    // The body is stored and not run, and the answer is that it was accepted. This lets a test
    // look at the exchange between the queueing of its barrier and the running of it.
    bool enqueueBarrier(std::function<void()> body) override {
        std::lock_guard lock(mutex_);
        barriers_.push_back(std::move(body));
        return true;
    }
    bool sendKeepAlive(const URL&, double) override {
        std::lock_guard lock(mutex_);
        ++keepAlives_;
        return true;
    }

    // Runs the barriers queued so far, in order; returns how many ran.
    std::size_t runBarriers() {
        std::deque<std::function<void()>> due;
        {
            // The queue is swapped out under the lock and run after the lock is released. A
            // barrier that calls back into this session would otherwise block on a mutex its own
            // thread holds. Barriers queued meanwhile wait for the next call.
            std::lock_guard lock(mutex_);
            due.swap(barriers_);
        }
        for (auto& barrier : due) barrier();
        return due.size();
    }
    OpenAIHTTPTaskID lastTask() const {
        std::lock_guard lock(mutex_);
        return tasks_.empty() ? 0 : tasks_.back();
    }
    std::vector<OpenAIHTTPTaskID> resumed() const {
        std::lock_guard lock(mutex_);
        return resumed_;
    }
    std::vector<OpenAIHTTPTaskID> cancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    int invalidations() const {
        std::lock_guard lock(mutex_);
        return invalidations_;
    }

private:
    // Guards everything below, since the exchange may call in from the I/O thread while the test
    // reads the records from its own.
    mutable std::mutex mutex_;
    OpenAIHTTPTaskID nextTask_ = 1;
    std::vector<OpenAIHTTPTaskID> tasks_, resumed_, cancelled_;
    int invalidations_ = 0;
    int keepAlives_ = 0;
    std::deque<std::function<void()>> barriers_;
};

class OpenAIExchangeTest : public ::testing::Test {
protected:
    // The gate is a member declared before the attempt, so it already exists when the attempt is
    // made from it. Swapping those two declarations would hand over an unbuilt pointer.
    OpenAIExchangeTest() : attempt_(providertest::makeAttempt(gate_)) {}

    // An exchange on a session of its own (the scripted one), or on `connection`.
    std::shared_ptr<OpenAIExchange> makeExchange(std::shared_ptr<OpenAITestingHTTPConnection> connection = nullptr) {
        // The borrowed scope is also kept in the fixture, so that scopeReturned can tell later
        // whether the exchange gave it back. A second call replaces it, and the checks then speak
        // of the newer exchange.
        resource_ = attempt_.borrow(Role::exchange);
        return std::make_shared<OpenAIExchange>(
            resource_, hooks(), destination_, [this](const OpenAIHTTPMetrics&) { ++metricsDelivered_; },
            std::move(connection), factory());
    }

    OpenAIHTTPSessionFactory factory() {
        // The session is looked up when the factory is called, so a test may replace session_
        // before it starts an exchange. The delegate is ignored because the tests make the
        // callbacks themselves, on the exchange or on its connection.
        return [this](const OpenAIHTTPSessionConfiguration&, std::shared_ptr<OpenAIHTTPSessionDelegate>) {
            return session_;
        };
    }

    OpenAIHTTPRetirementHooks hooks() {
        OpenAIHTTPRetirementHooks made;
        const auto note = [this](const char* name) {
            // Each hook only writes down its name. The log is locked because hooks can run on the
            // I/O thread while a test polls it.
            return [this, name] { log_.withLock([&](auto& log) { log.push_back(name); }); };
        };
        made.afterAcknowledgements = note("afterAcknowledgements");
        made.barrierBody = note("barrierBody");
        made.terminationBody = note("terminationBody");
        made.sessionCreated = note("sessionCreated");
        made.successfulEOFGraceEntered = note("successfulEOFGraceEntered");
        return made;
    }

    OpenAIHTTPEventStream start(const std::shared_ptr<OpenAIExchange>& exchange) {
        AssistantHTTPRequest request;
        request.body = "{}";
        return exchange->start(request, OpenAIHTTPSessionConfiguration{});
    }

    // The default address is the destination's own. The exchange compares the two, and a head from
    // elsewhere ends the stream with invalidResponse.
    OpenAIHTTPResponseHead head(int status = 200) const {
        return OpenAIHTTPResponseHead{true, status, "text/event-stream", destination_.url};
    }

    // Reads every event; the failure code the stream ended with, if any.
    std::pair<std::vector<OpenAIHTTPEvent>, std::optional<Code>> drain(OpenAIHTTPEventStream& stream) {
        // Declared outside the reading coroutine, so the events that arrived before a failure are
        // kept and returned together with its code.
        std::vector<OpenAIHTTPEvent> events;
        auto end = providertest::failureOf([&] {
            auto read = [&]() -> boost::asio::awaitable<void> {
                while (auto event = co_await stream.next()) events.push_back(std::move(*event));
            };
            // Waiting here also keeps the lambda alive: the coroutine uses its captures, which
            // would dangle if this function returned first.
            spawn(io_.io(), read()).get();
        });
        return {std::move(events), end};
    }

    // What a real session does after the exchange cancelled its task and
    // invalidated it: report the cancellation, then the invalidation.
    void acknowledgeTeardown(OpenAIExchange& exchange, OpenAIHTTPTaskID task) {
        // The exchange waits for both reports before it queues its barrier. Calling this alone
        // does not retire it; the barriers must be run as well.
        exchange.didComplete(session_.get(), task, OpenAIHTTPTaskError::cancelled);
        exchange.didBecomeInvalid(session_.get());
    }

    bool scopeReturned() const {
        try {
            // A scope that was given back throws when validated, and a live one does not. That is
            // the only trace of retirement visible from outside the exchange.
            resource_->validate();
        } catch (...) {
            return true;
        }
        return false;
    }

    std::size_t logged(const std::string& name) const {
        auto all = log_.snapshot();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), name));
    }

    // Declared first and so destroyed last, after the gate, the attempt, the session and the log
    // that work on its thread may touch.
    IoThread io_;
    std::shared_ptr<ApplicationWorkGate> gate_ = std::make_shared<ApplicationWorkGate>();
    Attempt attempt_;
    AssistantHTTPDestination destination_ = AssistantHTTPDestination::openAI();
    std::shared_ptr<ScriptedSession> session_ = std::make_shared<ScriptedSession>();
    std::shared_ptr<AssistantProviderWorkScope> resource_;
    Locked<std::vector<std::string>> log_;
    // Atomic, because the sink counts from whichever thread makes the callback.
    std::atomic<int> metricsDelivered_{0};
};

TEST_F(OpenAIExchangeTest, ACleanReplyArrivesInOrderAndRetiresAfterTheSessionIsGone) {
    auto exchange = makeExchange();
    auto stream = start(exchange);
    const auto task = session_->lastTask();
    // Starting makes one task and resumes it once, before any callback has arrived.
    EXPECT_EQ(session_->resumed(), std::vector<OpenAIHTTPTaskID>{task});

    EXPECT_TRUE(exchange->didReceiveResponse(session_.get(), task, head()));
    exchange->didReceiveData(session_.get(), task, "data: one\n\n");
    exchange->didReceiveData(session_.get(), task, "data: two\n\n");
    exchange->didFinishCollectingMetrics(session_.get(), task, OpenAIHTTPMetrics{});
    exchange->didFinishCollectingMetrics(session_.get(), task, OpenAIHTTPMetrics{}); // handed out once
    exchange->didComplete(session_.get(), task, std::nullopt);

    auto [events, end] = drain(stream);
    EXPECT_EQ(end, std::nullopt);
    // The two chunks stay separate events. Chunks are joined only once 16 events wait unread, and
    // here there are three.
    EXPECT_EQ(events, (std::vector<OpenAIHTTPEvent>{OpenAIHTTPEvent::headers(200, "text/event-stream"),
                                                     OpenAIHTTPEvent::bytes("data: one\n\n"),
                                                     OpenAIHTTPEvent::bytes("data: two\n\n")}));
    EXPECT_EQ(metricsDelivered_.load(), 1);
    // Without a keep-warm connection even a clean end closes the session, and
    // the exchange waits for it before it retires.
    EXPECT_EQ(session_->invalidations(), 1);
    // The task has completed but the session is not gone yet, so no barrier has been queued.
    EXPECT_EQ(session_->runBarriers(), 0u);
    EXPECT_FALSE(exchange->retirement()->isFinished());
    // The last missing report. It completes the acknowledgements and queues the barrier, and the
    // scope is held until that barrier has run, after any callback body queued before it.
    exchange->didBecomeInvalid(session_.get());
    EXPECT_EQ(logged("afterAcknowledgements"), 1u);
    EXPECT_FALSE(scopeReturned()) << "retired before its barrier ran";
    EXPECT_EQ(session_->runBarriers(), 1u);
    EXPECT_TRUE(exchange->retirement()->isFinished());
    EXPECT_TRUE(scopeReturned());
    // Callbacks after retirement are not entered.
    exchange->didReceiveData(session_.get(), task, "late");
    // Nothing was queued by the late data, so a retired exchange does not start a second
    // retirement.
    EXPECT_EQ(session_->runBarriers(), 0u);
}

struct EndingCase {
    const char* name;
    // Plays the callbacks that should end the stream. It gets the session's pointer and the task
    // id, because the exchange checks both before it lets a callback in.
    std::function<void(OpenAIExchange&, const OpenAIHTTPSession*, OpenAIHTTPTaskID)> play;
    Code expected;
};

class OpenAIExchangeEnding : public OpenAIExchangeTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(OpenAIExchangeEnding, EndsTheStreamOnceWithTheMappedCode) {
    auto exchange = makeExchange();
    auto stream = start(exchange);
    const auto task = session_->lastTask();
    GetParam().play(*exchange, session_.get(), task);
    // Whatever the session reports afterwards changes nothing.
    exchange->didComplete(session_.get(), task, OpenAIHTTPTaskError::cancelled);
    exchange->didBecomeInvalid(session_.get());
    auto [events, end] = drain(stream);
    EXPECT_EQ(end, GetParam().expected);
    session_->runBarriers();
    EXPECT_TRUE(exchange->retirement()->isFinished());
    EXPECT_TRUE(scopeReturned());
}

// One chunk of the largest size that is accepted, 64 KiB or 65,536 bytes. Thirty-two of them make
// up the body limit exactly.
const std::string maximumChunk(OpenAIExchange::maximumChunkBytes, 'x');

INSTANTIATE_TEST_SUITE_P(
    Table, OpenAIExchangeEnding,
    ::testing::Values(
        EndingCase{"chunk over the limit first",
                   [](auto& e, auto s, auto t) {
                       e.didReceiveResponse(s, t, {true, 200, std::nullopt, AssistantHTTPDestination::openAI().url});
                       // One byte over, 65,537. The valid head before it makes sure that the size
                       // is what ends the stream.
                       e.didReceiveData(s, t, std::string(OpenAIExchange::maximumChunkBytes + 1, 'x'));
                   },
                   Code::outputLimit},
        EndingCase{"response from elsewhere",
                   [](auto& e, auto s, auto t) {
                       // The status is a good one and only the address differs from the
                       // destination's, so that alone makes the response invalid.
                       e.didReceiveResponse(s, t, {true, 200, std::nullopt, URL::parse("https://example.com/v1/responses")});
                   },
                   Code::invalidResponse},
        EndingCase{"not an HTTP response",
                   [](auto& e, auto s, auto t) {
                       e.didReceiveResponse(s, t, {false, 0, std::nullopt, AssistantHTTPDestination::openAI().url});
                   },
                   Code::invalidResponse},
        EndingCase{"redirect proposed", [](auto& e, auto s, auto t) { e.willPerformRedirection(s, t); },
                   Code::invalidResponse},
        EndingCase{"timed out", [](auto& e, auto s, auto t) { e.didComplete(s, t, OpenAIHTTPTaskError::timedOut); },
                   Code::timeout},
        EndingCase{"transport error", [](auto& e, auto s, auto t) { e.didComplete(s, t, OpenAIHTTPTaskError::other); },
                   Code::network},
        EndingCase{"cancelled task", [](auto& e, auto s, auto t) { e.didComplete(s, t, OpenAIHTTPTaskError::cancelled); },
                   Code::cancelled},
        EndingCase{"closed by the transport's cancel, then its completion",
                   [](auto& e, auto s, auto t) {
                       // The completion that follows would read as network by itself, as the
                       // transport error case shows. The close came first, so its code stands.
                       e.close(Code::cancelled, true);
                       e.didComplete(s, t, OpenAIHTTPTaskError::other);
                   },
                   Code::cancelled}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& c : name) {
            // GoogleTest does not take spaces or commas in a test name, so "timed out" becomes
            // timed_out. The cast is needed because isalnum is undefined for a negative char.
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// A reader that keeps up receives a body of exactly 2 MiB; one byte more
// fails the request.
TEST_F(OpenAIExchangeTest, TheBodyLimitIsTwoMebibytes) {
    for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(extra);
        session_ = std::make_shared<ScriptedSession>();
        // Neither pass lets its exchange retire, so the first attempt could still count as live.
        // Gate first and then attempt, since the attempt is made from the gate.
        gate_ = std::make_shared<ApplicationWorkGate>(); // the gate admits two live requests
        attempt_ = providertest::makeAttempt(gate_);
        auto exchange = makeExchange();
        auto stream = start(exchange);
        const auto task = session_->lastTask();
        exchange->didReceiveResponse(session_.get(), task, head());
        // Written by the reader on the I/O thread and read by the pacing loop on this one.
        std::atomic<std::size_t> received{0};
        auto read = [&]() -> boost::asio::awaitable<void> {
            while (auto event = co_await stream.next()) {
                if (auto bytes = event->asBytes()) received += bytes->data.size();
            }
        };
        auto reading = spawn(io_.io(), read());
        // 32 chunks of 65,536 bytes are 2,097,152 bytes, exactly 2 MiB. Every chunk is within its
        // own limit, so only the total can fail.
        for (int i = 0; i < 32; ++i) {
            // Paced well inside the 16-event buffer.
            while (exchange->snapshot().receivedBytes > received + 4 * OpenAIExchange::maximumChunkBytes) {
                // Waits while more than four chunks are unread, so at most five are outstanding
                // after the next one. Without this a slow reader could fill the buffer and produce
                // the same outputLimit for another reason.
                std::this_thread::sleep_for(1ms);
            }
            exchange->didReceiveData(session_.get(), task, maximumChunk);
        }
        // The total would become 2,097,153 bytes. This closes the exchange, and the clean
        // completion on the next line no longer changes the outcome.
        if (extra != 0) exchange->didReceiveData(session_.get(), task, std::string(extra, 'x'));
        exchange->didComplete(session_.get(), task, std::nullopt);
        const auto end = providertest::failureOf([&] { reading.get(); });
        EXPECT_EQ(end, extra == 0 ? std::nullopt : std::optional<Code>(Code::outputLimit));
        // The same in both passes: what arrived within the limit still reaches the reader, and the
        // byte that broke it does not.
        EXPECT_EQ(received.load(), OpenAIExchange::maximumBodyBytes);
    }
}

// What waits when 16 events are unread: `last` arrives after the head and 15
// chunks of "chunk".
struct JoinCase {
    const char* why;
    // Size of the chunk that arrives when the buffer is full. It is added to the 5 bytes of
    // "chunk" already waiting in the newest event.
    std::size_t lastBytes;
    bool fails;
};

class OpenAIExchangeJoinTest : public OpenAIExchangeTest, public ::testing::WithParamInterface<JoinCase> {};

// A full buffer does not fail the request by itself. The next chunk is appended to the newest
// unread one if both together fit into one chunk, and only when they do not is the request closed
// with outputLimit.
TEST_P(OpenAIExchangeJoinTest, AReaderSixteenEventsBehindFailsTheRequestOnceChunksNoLongerJoin) {
    const JoinCase& c = GetParam();
    const std::string small = "chunk";
    const std::string last(c.lastBytes, 'y');
    auto exchange = makeExchange();
    auto stream = start(exchange);
    const auto task = session_->lastTask();
    exchange->didReceiveResponse(session_.get(), task, head());
    for (int i = 0; i < 15; ++i) exchange->didReceiveData(session_.get(), task, small);
    // The head and 15 chunks make 16 events. The buffer is full now, but the exchange is still
    // open.
    EXPECT_FALSE(exchange->snapshot().closed);
    exchange->didReceiveData(session_.get(), task, last);
    EXPECT_EQ(exchange->snapshot().closed, c.fails);
    // In the failing case the exchange has already closed itself, so no completion is played for
    // it.
    if (!c.fails) exchange->didComplete(session_.get(), task, std::nullopt);
    auto [events, end] = drain(stream);
    // Sixteen either way: a joined chunk makes its event longer and adds none, and a refused chunk
    // is not stored.
    ASSERT_EQ(events.size(), 16u); // the buffered ones are still read
    if (c.fails) {
        EXPECT_EQ(session_->cancelled(), std::vector<OpenAIHTTPTaskID>{task});
        EXPECT_EQ(end, Code::outputLimit);
        EXPECT_EQ(events.back(), OpenAIHTTPEvent::bytes(small));
    } else {
        EXPECT_EQ(end, std::nullopt);
        EXPECT_EQ(events.back(), OpenAIHTTPEvent::bytes(small + last));
    }
}

// With the 5 bytes already waiting, 8 more give 13. The second case gives 5 + 65,531 = 65,536,
// exactly one chunk, and still joins. The third gives 5 + 65,532 = 65,537 and fails.
INSTANTIATE_TEST_SUITE_P(
    Bursts, OpenAIExchangeJoinTest,
    ::testing::Values(JoinCase{"a small chunk joins the newest", 8, false},
                      JoinCase{"joined up to exactly one chunk", OpenAIExchange::maximumChunkBytes - 5, false},
                      JoinCase{"one byte more than one chunk", OpenAIExchange::maximumChunkBytes - 4, true}),
    [](const ::testing::TestParamInfo<JoinCase>& info) {
        // The index keeps the names unique, since two of the cases share a prefix: Joins0, Joins1
        // and Fails2.
        return std::string(info.param.fails ? "Fails" : "Joins") + std::to_string(info.index);
    });

TEST_F(OpenAIExchangeTest, AScopeThatMayNoLongerDeliverNeverResumesItsTask) {
    auto exchange = makeExchange();
    // Retired after the exchange borrowed from it but before the start, so the start itself has to
    // notice that it may no longer deliver.
    attempt_.scope()->retire();
    auto stream = start(exchange);
    EXPECT_TRUE(session_->resumed().empty());
    auto [events, end] = drain(stream);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(end, Code::cancelled);
    // Nothing was sent, yet the exchange retires the usual way: it still needs both reports and
    // then its barrier.
    acknowledgeTeardown(*exchange, session_->lastTask());
    session_->runBarriers();
    EXPECT_TRUE(exchange->retirement()->isFinished());
}

TEST_F(OpenAIExchangeTest, ACancelLandingRightAfterAttachmentSendsNothing) {
    resource_ = attempt_.borrow(Role::exchange);
    OpenAIHTTPRetirementHooks cancelling;
    // The hook is handed the cancel as a body and runs it on the spot, which places it between
    // attaching the task and resuming it. From outside, that gap could not be hit reliably.
    cancelling.afterNativeTaskAttachment = [](const std::function<void()>& body) { body(); };
    auto exchange = std::make_shared<OpenAIExchange>(resource_, cancelling, destination_, nullptr, nullptr, factory());
    auto stream = start(exchange);
    EXPECT_TRUE(session_->resumed().empty());
    // The stream ends although the session has reported nothing: closing finishes it directly and
    // does not wait for the task's completion.
    EXPECT_EQ(drain(stream).second, Code::cancelled);
}

TEST_F(OpenAIExchangeTest, CallbacksOfAnotherSessionOrTaskAreNotEntered) {
    auto exchange = makeExchange();
    auto stream = start(exchange);
    const auto task = session_->lastTask();
    // A second session object. The first check below uses it with the right task id and the second
    // uses the right session with a wrong id, so each half of the check is tested alone.
    ScriptedSession stranger;
    EXPECT_FALSE(exchange->didReceiveResponse(&stranger, task, head()));
    EXPECT_FALSE(exchange->didReceiveResponse(session_.get(), task + 1, head()));
    exchange->didComplete(&stranger, task, OpenAIHTTPTaskError::other);
    exchange->didBecomeInvalid(&stranger);
    // The stranger's completion and invalidation were dropped too. Had they counted, they could
    // have retired the exchange while its real task was still running.
    const auto state = exchange->snapshot();
    EXPECT_FALSE(state.closed);
    EXPECT_FALSE(state.taskCompleted);
    EXPECT_FALSE(state.sessionInvalidated);
}

TEST_F(OpenAIExchangeTest, AReaderLeavingCancelsWithoutDeliveryAndTheExchangeStillRetires) {
    auto exchange = makeExchange();
    // Optional so that the reader can be made to leave at a chosen point, by destroying the
    // stream.
    std::optional<OpenAIHTTPEventStream> stream = start(exchange);
    const auto task = session_->lastTask();
    exchange->didReceiveResponse(session_.get(), task, head());
    stream.reset(); // the reader is gone
    // Checked straight after the reset, because the termination runs within the stream's
    // destruction and not later on another thread.
    EXPECT_EQ(logged("terminationBody"), 1u);
    EXPECT_TRUE(exchange->snapshot().closed);
    EXPECT_EQ(session_->cancelled(), std::vector<OpenAIHTTPTaskID>{task});
    EXPECT_EQ(session_->invalidations(), 1);
    // Cancelling and invalidating are only requests to the session. Even with no reader left, the
    // exchange holds its scope until both are reported back.
    acknowledgeTeardown(*exchange, task);
    EXPECT_EQ(session_->runBarriers(), 1u);
    EXPECT_TRUE(exchange->retirement()->isFinished());
    EXPECT_TRUE(scopeReturned());
}

TEST_F(OpenAIExchangeTest, ABodyEnteredWhileAnotherRunsLeavesTheExchangeUnretiredForGood) {
    resource_ = attempt_.borrow(Role::exchange);
    std::shared_ptr<OpenAIExchange> exchange;
    // The sink captures this and the exchange by reference. Both are declared before it and get
    // their values later, which is in time because the sink first runs when metrics arrive.
    OpenAIHTTPTaskID task = 0;
    // The metrics sink runs inside a callback body; a callback it causes
    // overlaps that body.
    auto sink = [&](const OpenAIHTTPMetrics&) { exchange->didReceiveData(session_.get(), task, "overlapping"); };
    exchange = std::make_shared<OpenAIExchange>(resource_, hooks(), destination_, sink, nullptr, factory());
    auto stream = start(exchange);
    task = session_->lastTask();
    // The sink calls didReceiveData from within this callback, on the same thread. The exchange
    // sees a second body enter while the first has not left, and marks itself uncertain.
    exchange->didFinishCollectingMetrics(session_.get(), task, OpenAIHTTPMetrics{});
    exchange->didComplete(session_.get(), task, std::nullopt);
    exchange->didBecomeInvalid(session_.get());
    // The task is complete and the session gone, which is enough to queue a barrier in other
    // tests. An uncertain exchange queues none, so its scope stays borrowed.
    EXPECT_EQ(session_->runBarriers(), 0u);
    EXPECT_TRUE(exchange->snapshot().uncertain);
    EXPECT_FALSE(exchange->retirement()->isFinished());
    EXPECT_FALSE(scopeReturned());
    // The reader is not affected: its stream still ends cleanly, and only the retirement is held
    // back.
    EXPECT_EQ(drain(stream).second, std::nullopt);
    exchange.reset(); // the sink's capture
}

// ---- On a keep-warm connection ---------------------------------------------------

class OpenAIExchangeOnConnection : public OpenAIExchangeTest {
protected:
    // The connection makes its session through the same factory, so session_ is the shared one. In
    // these tests the callbacks go to the connection, which passes them on to the exchange
    // attached to it.
    std::shared_ptr<OpenAITestingHTTPConnection> connect() {
        AssistantHTTPRequest request;
        return OpenAITestingHTTPConnection::make(OpenAITestingHTTPConnection::Scope(request, attempt_.identity.owner),
                                                 OpenAIHTTPSessionConfiguration{}, factory());
    }
};

TEST_F(OpenAIExchangeOnConnection, ACleanEndKeepsTheSessionAndFreesTheConnection) {
    auto connection = connect();
    auto exchange = makeExchange(connection);
    auto stream = start(exchange);
    EXPECT_FALSE(connection->isIdle());
    const auto task = session_->lastTask();
    EXPECT_TRUE(connection->didReceiveResponse(session_.get(), task, head()));
    connection->didReceiveData(session_.get(), task, "data: [DONE]\n\n");
    connection->didComplete(session_.get(), task, std::nullopt);
    EXPECT_EQ(drain(stream).second, std::nullopt);
    // Unlike an exchange with its own session, a clean end here leaves the session open. The
    // barrier is therefore queued on completion alone, with no invalidation to wait for.
    EXPECT_EQ(session_->invalidations(), 0);
    EXPECT_EQ(session_->runBarriers(), 1u);
    EXPECT_TRUE(exchange->retirement()->isFinished());
    EXPECT_TRUE(connection->isIdle());
    // A second exchange attaches to the same session.
    auto second = makeExchange(connection);
    auto secondStream = start(second);
    // The session object is the same and only the task id is new, which is how callbacks of the
    // first exchange are told from those of the second.
    EXPECT_NE(session_->lastTask(), task);
    EXPECT_FALSE(connection->isIdle());
    // Its failure ends the connection too; both are gone afterwards.
    connection->didComplete(session_.get(), session_->lastTask(), OpenAIHTTPTaskError::other);
    connection->didBecomeInvalid(session_.get());
    // One run retires the exchange and the connection both, since only barriers queued before the
    // call are run.
    session_->runBarriers();
    EXPECT_TRUE(second->retirement()->isFinished());
    EXPECT_TRUE(connection->isRetired());
}

TEST_F(OpenAIExchangeOnConnection, AFailureEndsTheConnectionWhichRetiresAfterTheExchange) {
    auto connection = connect();
    auto exchange = makeExchange(connection);
    auto stream = start(exchange);
    const auto task = session_->lastTask();
    connection->didComplete(session_.get(), task, OpenAIHTTPTaskError::other);
    EXPECT_EQ(drain(stream).second, Code::network);
    EXPECT_EQ(session_->invalidations(), 1);
    // Between asking the session to close and hearing that it has, the connection is neither idle
    // nor retired.
    EXPECT_TRUE(connection->isInvalidating());
    connection->didBecomeInvalid(session_.get()); // forwarded to the exchange
    session_->runBarriers();
    EXPECT_TRUE(exchange->retirement()->isFinished());
    EXPECT_TRUE(connection->isRetired());
    // A busy or finished connection takes no exchange: its start fails.
    auto refused = makeExchange(connection);
    // The start throws instead of returning a stream that fails later. No task was attached, so
    // the exchange retires and gives its scope back with no report or barrier.
    EXPECT_EQ(providertest::failureOf([&] { (void)start(refused); }), Code::network);
    EXPECT_TRUE(refused->retirement()->isFinished());
    EXPECT_TRUE(scopeReturned());
}

TEST_F(OpenAIExchangeOnConnection, AfterTheFinalEventAReaderLeavingEarlyDoesNotCancel) {
    auto connection = connect();
    auto exchange = makeExchange(connection);
    std::optional<OpenAIHTTPEventStream> stream = start(exchange);
    const auto task = session_->lastTask();
    connection->didReceiveResponse(session_.get(), task, head());
    // Must come before the reader leaves. Once the final event is marked as seen, leaving is no
    // reason to cancel, and the connection can be kept. Without the mark, leaving cancels the task
    // and closes the session.
    exchange->setSemanticCompletion();
    stream.reset();
    EXPECT_FALSE(exchange->snapshot().closed);
    // The clean end arrives with nobody reading and still completes the exchange, which sets the
    // connection free for the next one.
    connection->didComplete(session_.get(), task, std::nullopt);
    session_->runBarriers();
    EXPECT_TRUE(exchange->retirement()->isFinished());
    EXPECT_TRUE(connection->isIdle());
}

TEST_F(OpenAIExchangeOnConnection, ACancelAfterTheFinalEventWaitsBrieflyForTheCleanEnd) {
    for (const bool endArrives : {true, false}) {
        SCOPED_TRACE(endArrives ? "the end arrives" : "no end");
        // Each pass needs a session, gate and attempt of its own, because the second pass ends
        // with its connection retired.
        session_ = std::make_shared<ScriptedSession>();
        gate_ = std::make_shared<ApplicationWorkGate>(); // the gate admits two live requests
        attempt_ = providertest::makeAttempt(gate_);
        auto connection = connect();
        auto exchange = makeExchange(connection);
        auto stream = start(exchange);
        const auto task = session_->lastTask();
        connection->didReceiveResponse(session_.get(), task, head());
        exchange->setSemanticCompletion();
        // The log is not cleared between passes, so the count so far is the baseline: 0 in the
        // first pass and 1 in the second. Waiting for it to change shows that the cancel is inside
        // its grace before the test goes on.
        const auto graces = logged("successfulEOFGraceEntered");
        auto cancelling = spawn(io_.io(), exchange->cancelJoiningSuccessfulEOF());
        while (logged("successfulEOFGraceEntered") == graces) std::this_thread::sleep_for(1ms);
        if (endArrives) {
            connection->didComplete(session_.get(), task, std::nullopt);
            session_->runBarriers();
            EXPECT_EQ(cancelling.wait_for(5s), std::future_status::ready);
            // The end came within the grace, so the cancel joined it: the stream has no failure
            // and the connection is kept.
            EXPECT_EQ(drain(stream).second, std::nullopt);
            EXPECT_TRUE(connection->isIdle());
        } else {
            // After the grace the request is cancelled; the session reports it.
            while (!exchange->snapshot().closed) std::this_thread::sleep_for(1ms);
            // Closing the exchange does not finish the cancel. It goes on waiting for the
            // retirement, which needs the session's two reports and the barrier below.
            EXPECT_EQ(cancelling.wait_for(0ms), std::future_status::timeout);
            connection->didComplete(session_.get(), task, OpenAIHTTPTaskError::cancelled);
            connection->didBecomeInvalid(session_.get());
            session_->runBarriers();
            EXPECT_EQ(cancelling.wait_for(5s), std::future_status::ready);
            EXPECT_EQ(drain(stream).second, Code::cancelled);
            EXPECT_TRUE(connection->isRetired());
        }
        // The count runs on over both passes, so 1 and then 2 means that each cancel entered the
        // grace exactly once.
        EXPECT_EQ(logged("successfulEOFGraceEntered"), endArrives ? 1u : 2u);
    }
}

} // namespace
} // namespace nimbra::openaiexchangetest
