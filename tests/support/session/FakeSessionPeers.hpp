#pragma once

// In-process peers of the session coordinator for tests: a meeting store and
// a capture service, each with a plain facet and an optional admitted facet
// (claiming in the same gate as the coordinator, or another). Every call can
// be scripted: succeed, throw a given error, hang until released, apply then
// lose the reply, return unacknowledged, or never claim. Each keeps a log of
// the calls it received.
//
//     auto store = std::make_shared<FakeAdmittedMeetingStore>(gate);
//     store->script(FakeStoreCall::save, FakeCall::hang());
//     …                                  // drive the coordinator; a save now waits
//     store->releaseHung();
//
// The store merges checkpoints by the rules a coordinator can break (unique
// ids per checkpoint, an end offset fixed once set, a finished meeting stays
// finished, revisions never fall) and refuses with invalidCheckpoint.
//
// Thread-safety: every member may be called from any thread (one mutex per
// fake); hung calls resume by a post to their own executor.

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "application/session/CaptureStoreOperation.hpp"
#include "application/session/NativeCaptureOperation.hpp"
#include "application/session/MeetingNotesStoreOperation.hpp"
#include "application/session/ScopedMeetingNotesRepository.hpp"
#include "application/session/SessionPorts.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra::testing {

// What one scripted call does.
struct FakeCall {
    enum class Kind { succeed, fail, hang, applyThenLoseReply, unacknowledged, neverClaim };
    Kind kind = Kind::succeed;
    std::exception_ptr error;   // for fail, applyThenLoseReply and (optionally) neverClaim
    // For hang: what happens once released (succeed or fail with `error`).
    bool failAfterHang = false;

    static FakeCall succeed() { return {}; }
    static FakeCall fail(std::exception_ptr e) { return {Kind::fail, std::move(e), false}; }
    template <class E>
    static FakeCall fail(E e) { return fail(std::make_exception_ptr(std::move(e))); }
    static FakeCall hang() { return {Kind::hang, nullptr, false}; }
    template <class E>
    static FakeCall hangThenFail(E e) { return {Kind::hang, std::make_exception_ptr(std::move(e)), true}; }
    template <class E>
    static FakeCall applyThenLoseReply(E e) { return {Kind::applyThenLoseReply, std::make_exception_ptr(std::move(e)), false}; }
    static FakeCall unacknowledged() { return {Kind::unacknowledged, nullptr, false}; }
    static FakeCall neverClaim() { return {Kind::neverClaim, nullptr, false}; }
};

// Hung calls of one fake, released together or one by one.
class FakeHangs {
public:
    boost::asio::awaitable<void> wait();
    // Resumes the oldest hung call; false when none hangs.
    bool releaseOne();
    std::size_t releaseAll();
    std::size_t count() const;

private:
    mutable std::mutex mutex_;
    std::deque<OneShot<void>> hung_; // guarded by mutex_
};

enum class FakeStoreCall { create, save, load, list, remove, recover };

class FakeMeetingStore : public virtual MeetingRepository {
public:
    FakeMeetingStore() = default;

    // Queues the behaviour of the next call of that kind (default: succeed).
    void script(FakeStoreCall call, FakeCall behaviour);
    // Every later call of that kind (after the queued ones).
    void scriptAlways(FakeStoreCall call, FakeCall behaviour);
    void clearScripts();
    std::size_t releaseHung() { return hangs_.releaseAll(); }
    bool releaseOneHung() { return hangs_.releaseOne(); }
    std::size_t hungCount() const { return hangs_.count(); }
    std::vector<std::string> log() const;
    std::size_t callCount(FakeStoreCall call) const;

    // The stored meeting, as merged.
    std::optional<MeetingSnapshot> stored(SessionID id) const;
    void seed(MeetingSnapshot meeting);
    // Every checkpoint accepted, in order.
    std::vector<SessionCheckpoint> acceptedCheckpoints() const;

    boost::asio::awaitable<void> createSession(MeetingSnapshot meeting) override;
    boost::asio::awaitable<void> saveCheckpoint(SessionCheckpoint checkpoint) override;
    boost::asio::awaitable<std::vector<SessionRecord>> listSessions() override;
    boost::asio::awaitable<std::optional<MeetingSnapshot>> loadSession(SessionID id) override;
    boost::asio::awaitable<void> deleteSession(SessionID id) override;
    boost::asio::awaitable<std::int64_t> recoverInterruptedSessions(Date at) override;

protected:
    FakeCall next(FakeStoreCall call, const std::string& entry);
    // Hangs or fails as scripted; returns the behaviour left to apply.
    boost::asio::awaitable<FakeCall> enter(FakeStoreCall call, const std::string& entry);
    void applyCreate(const MeetingSnapshot& meeting);
    void applyCheckpoint(const SessionCheckpoint& checkpoint);
    std::optional<MeetingSnapshot> read(SessionID id) const;

    FakeHangs hangs_;

private:
    mutable std::mutex mutex_;
    std::map<FakeStoreCall, std::deque<FakeCall>> scripts_; // guarded by mutex_
    std::map<FakeStoreCall, FakeCall> always_;              // guarded by mutex_
    std::vector<std::string> log_;                          // guarded by mutex_
    std::map<std::string, MeetingSnapshot> meetings_;       // guarded by mutex_, by upper-case id
    std::vector<SessionCheckpoint> accepted_;               // guarded by mutex_
};

// The same store with the admitted capture and notes ports, claiming in `gate`.
class FakeAdmittedMeetingStore : public FakeMeetingStore,
                                 public ScopedCaptureMeetingRepository,
                                 public ScopedMeetingNotesRepository {
public:
    explicit FakeAdmittedMeetingStore(std::shared_ptr<ApplicationWorkGate> gate) : gate_(std::move(gate)) {}

    std::shared_ptr<ApplicationWorkGate> workGate() const override { return gate_; }

    boost::asio::awaitable<std::optional<MeetingSnapshot>> loadCaptureMeeting(
        std::shared_ptr<CaptureStoreOperation> operation) override;
    boost::asio::awaitable<void> createCaptureMeeting(std::shared_ptr<CaptureStoreOperation> operation) override;
    boost::asio::awaitable<void> saveCaptureCheckpoint(std::shared_ptr<CaptureStoreOperation> operation) override;
    // Notes: claimed, applied and acknowledged at once (scripted as load and save).
    boost::asio::awaitable<std::optional<MeetingSnapshot>> loadNotesMeeting(
        std::shared_ptr<MeetingNotesStoreOperation> operation) override;
    boost::asio::awaitable<MeetingNotesProjection> saveNotesCheckpoint(
        std::shared_ptr<MeetingNotesStoreOperation> operation) override;

private:
    boost::asio::awaitable<void> admittedWrite(FakeStoreCall call, std::shared_ptr<CaptureStoreOperation> operation);

    std::shared_ptr<ApplicationWorkGate> gate_;
};

// ---- Capture --------------------------------------------------------------------

// One generation's event stream as the fake capture service handed it out.
class FakeCaptureGeneration {
public:
    FakeCaptureGeneration(CaptureIdentity identity, CaptureEventStream::Continuation continuation);

    const CaptureIdentity& identity() const noexcept { return identity_; }
    // From any thread; false once the stream ended.
    bool emit(CaptureEvent event) const;
    // Final microphone lines, one second each from the generation's start;
    // false when the stream refused one.
    bool emitFinalLines(const std::vector<std::string>& lines) const;
    void end() const { continuation_.finish(); }
    void fail(std::exception_ptr error) const;
    bool ended() const;
    // The stream ended with an error (the test's or a stop's finalization failure).
    bool failed() const;
    // The consumer let go of the stream before it ended.
    bool releasedEarly() const;

private:
    struct Flags {
        std::mutex mutex;
        bool ended = false;
        bool released = false;
        bool failed = false;
    };
    CaptureIdentity identity_;
    CaptureEventStream::Continuation continuation_;
    std::shared_ptr<Flags> flags_;
};

enum class FakeCaptureCall { readiness, prepare, start, stop };

// How `stop()` ends the running generation's stream.
enum class FakeStopEnd {
    normal,              // the stream finishes
    finalizationTimeout, // a finalizationTimeout gap without source, then the deadline failure
    finalizationFailure, // an interrupted gap without source, then the unclean-finish failure
    none,                // the stream is left running
};

class FakeCaptureService : public virtual MeetingCaptureService {
public:
    static constexpr std::string_view finalizationTimeoutText =
        "Capture finalization exceeded its 6-second deadline. Unfinalized audio cannot be recovered; the session is "
        "interrupted.";
    static constexpr std::string_view finalizationFailureText =
        "Native capture did not finish cleanly; the session remains interrupted.";

    FakeCaptureService() = default;

    void script(FakeCaptureCall call, FakeCall behaviour);
    void scriptAlways(FakeCaptureCall call, FakeCall behaviour);
    // What readiness and prepare report (default: everything ready for the configuration).
    void setReadiness(std::optional<CaptureReadiness> readiness);
    void setStopEnd(FakeStopEnd end);
    std::size_t releaseHung() { return hangs_.releaseAll(); }
    std::size_t hungCount() const { return hangs_.count(); }
    std::vector<std::string> log() const;
    std::size_t callCount(FakeCaptureCall call) const;

    std::vector<std::shared_ptr<FakeCaptureGeneration>> generations() const;
    std::shared_ptr<FakeCaptureGeneration> latest() const;

    boost::asio::awaitable<CaptureReadiness> readiness(CaptureConfiguration configuration) override;
    boost::asio::awaitable<CaptureReadiness> prepare(CaptureConfiguration configuration,
                                                     CancellationToken cancellation) override;
    boost::asio::awaitable<CaptureEventStream> start(CaptureConfiguration configuration,
                                                     CaptureIdentity identity) override;
    boost::asio::awaitable<void> stop() override;

protected:
    FakeCall next(FakeCaptureCall call, const std::string& entry);
    boost::asio::awaitable<FakeCall> enter(FakeCaptureCall call, const std::string& entry);
    CaptureReadiness readinessFor(const CaptureConfiguration& configuration) const;
    CaptureEventStream openGeneration(const CaptureIdentity& identity);
    void endLatest();

    FakeHangs hangs_;

private:
    mutable std::mutex mutex_;
    std::map<FakeCaptureCall, std::deque<FakeCall>> scripts_; // guarded by mutex_
    std::map<FakeCaptureCall, FakeCall> always_;              // guarded by mutex_
    std::vector<std::string> log_;                            // guarded by mutex_
    std::optional<CaptureReadiness> readiness_;               // guarded by mutex_
    FakeStopEnd stopEnd_ = FakeStopEnd::normal;               // guarded by mutex_
    std::vector<std::shared_ptr<FakeCaptureGeneration>> generations_; // guarded by mutex_
};

// The same service with the admitted port, claiming in `gate`.
class FakeAdmittedCaptureService : public FakeCaptureService, public ScopedMeetingCaptureService {
public:
    explicit FakeAdmittedCaptureService(std::shared_ptr<ApplicationWorkGate> gate) : gate_(std::move(gate)) {}

    std::shared_ptr<ApplicationWorkGate> workGate() const override { return gate_; }

    boost::asio::awaitable<CaptureReadiness> readiness(std::shared_ptr<NativeCaptureOperation> operation) override;
    boost::asio::awaitable<CaptureReadiness> prepare(std::shared_ptr<NativeCaptureOperation> operation,
                                                     CancellationToken cancellation) override;
    boost::asio::awaitable<CaptureEventStream> start(std::shared_ptr<NativeCaptureOperation> operation) override;
    boost::asio::awaitable<void> stop(std::shared_ptr<NativeCaptureOperation> operation) override;

    using FakeCaptureService::prepare;
    using FakeCaptureService::readiness;
    using FakeCaptureService::start;
    using FakeCaptureService::stop;

private:
    std::shared_ptr<ApplicationWorkGate> gate_;
};

} // namespace nimbra::testing
