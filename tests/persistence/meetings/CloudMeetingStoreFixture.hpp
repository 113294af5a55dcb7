#pragma once

// The meeting store's end-to-end fixture: the real store over the real
// workspace client and libcurl transport against the real workspace server
// on loopback HTTPS (the client fixture's), a work gate, a hand-driven sleep
// on the fixture's manual clock, and helpers that run store members on the
// store's strand.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "adapters/workspace/CloudWorkspaceClientFixture.hpp"
#include "application/session/MeetingNotesSave.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "domain/MeetingFixtures.hpp"
#include "foundation/async/Actor.hpp"
#include "foundation/async/OneShot.hpp"
#include "persistence/meetings/CloudMeetingPolicy.hpp"
#include "persistence/meetings/CloudMeetingRepository.hpp"
#include "persistence/meetings/MeetingDocuments.hpp"
#include "application/context/AssistantPolicyFixtures.hpp"

namespace nimbra::storetest {

using namespace clienttest;
using Profile = ManagedNativeOptimizationProfile;

// The store's sleeps, on the manual clock: each records how long it was
// asked to wait. Short ones (the read-back pause, admission budgets) return
// at once unless parking is on; long ones (the heartbeat) always park until
// the test wakes them or their cancellation does.
class ManualSleeper {
public:
    explicit ManualSleeper(const ManualClock& clock) : clock_(clock) {}

    CloudMeetingSleep sleep() {
        return [this](ContinuousInstant deadline, CancellationToken cancellation) {
            return sleepUntil(this, deadline, std::move(cancellation));
        };
    }

    void setParking(bool parking) { state_.withLock([&](State& s) { s.parking = parking; }); }
    std::vector<std::chrono::nanoseconds> requested() const { return state_.snapshot().requested; }
    // The short sleeps asked for (the heartbeat's left out).
    std::vector<std::chrono::nanoseconds> shortSleeps() const {
        std::vector<std::chrono::nanoseconds> result;
        for (auto d : requested()) {
            if (d < std::chrono::seconds(1)) result.push_back(d);
        }
        return result;
    }
    std::size_t parked() const { return state_.snapshot().parked.size(); }
    // Wakes every parked sleep; answers how many.
    std::size_t wakeAll() {
        auto parked = state_.withLock([](State& s) { return std::exchange(s.parked, {}); });
        for (auto& shot : parked) shot.resume();
        return parked.size();
    }
    // Waits (on wall time, for the store's thread) until `count` sleeps are parked.
    bool waitForParked(std::size_t count) const {
        for (int i = 0; i < 2000; ++i) {
            if (parked() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    struct State {
        bool parking = false;
        std::vector<std::chrono::nanoseconds> requested;
        std::vector<OneShot<void>> parked;
    };

    static boost::asio::awaitable<void> sleepUntil(ManualSleeper* self, ContinuousInstant deadline,
                                                   CancellationToken cancellation) {
        OneShot<void> shot(cancellation);
        const bool park = self->state_.withLock([&](State& s) {
            const auto duration = deadline - self->clock_.continuousTime();
            s.requested.push_back(duration);
            const bool parks = s.parking || duration >= std::chrono::seconds(1);
            if (parks) s.parked.push_back(shot);
            return parks;
        });
        cancellation.throwIfCancelled();
        if (park) co_await shot.wait();
    }

    const ManualClock& clock_;
    Locked<State> state_;
};

class CloudMeetingStoreTest : public WorkspaceClientTest {
protected:
    struct Store {
        std::shared_ptr<CloudWorkspaceClient> client;
        CloudWorkspaceScope scope;
        std::shared_ptr<CloudMeetingRepository> store;
    };

    // `clockTimers`: the store waits on the manual clock's own timers instead
    // of the hand-driven sleeper.
    Store makeStore(std::optional<Profile> profile = std::nullopt, bool clockTimers = false) {
        auto [client, scope] = signedInClient({.profile = profile});
        CloudMeetingRepository::Options options;
        options.scope = scope;
        options.profile = profile;
        options.clock = &clock_;
        if (!clockTimers) options.sleep = sleeper_.sleep();
        auto store = CloudMeetingRepository::make(executor(), client, gate_, std::move(options));
        stores_.push_back(store);
        return {client, scope, store};
    }

    ~CloudMeetingStoreTest() override {
        // Stop every store's heartbeat before the executor goes.
        for (auto& store : stores_) {
            sleeper_.setParking(false);
            sleeper_.wakeAll();
            (void)attempt(callOnActor(store->strand(), store, &CloudMeetingRepository::shutdown));
        }
    }

    // Runs a plain member of the store on its strand and returns its value.
    template <class F>
    auto onStore(const std::shared_ptr<CloudMeetingRepository>& store, F f) -> decltype(f()) {
        using R = decltype(f());
        std::promise<R> promise;
        boost::asio::post(store->strand(), [&] {
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    promise.set_value();
                } else {
                    promise.set_value(f());
                }
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        });
        return promise.get_future().get();
    }

    CloudMeetingRepository::Inspection inspect(const std::shared_ptr<CloudMeetingRepository>& store) {
        return onStore(store, [&] { return store->inspectForTesting(); });
    }

    // A commit with the acquire and release around it that the public
    // operations make.
    Outcome<void> commit(const std::shared_ptr<CloudMeetingRepository>& store, CloudMeetingCommit write) {
        const std::string key = MeetingDocuments::documentKey(write.collection, write.id);
        onStore(store, [&] { store->acquire(key); });
        Outcome<void> outcome = attempt(callOnActor(store->strand(), store, &CloudMeetingRepository::commit, write));
        onStore(store, [&] { store->releaseKey(key); });
        return outcome;
    }

    std::optional<CloudWorkspaceDocument> read(const Store& s, const std::string& id, bool track = true) {
        return run(callOnActor(s.store->strand(), s.store, &CloudMeetingRepository::document,
                               Collection::sessions, id, s.scope, track, CancellationToken()));
    }

    std::optional<testing::StoredWorkspaceDocument> stored(const std::string& id) {
        return server().storedDocument(accountA, "sessions", id);
    }

    // The decoded meeting as the workspace holds it now.
    MeetingSnapshot storedMeeting(SessionID id) {
        auto row = stored(MeetingDocuments::meetingDocumentID(id));
        if (!row) throw std::runtime_error("no stored meeting");
        CloudWorkspaceDocument document;
        document.id = row->id;
        document.revision = row->revision;
        document.data = row->data;
        document.summary = row->summary;
        document.active = row->active;
        return MeetingDocuments::decodedMeeting(document, id);
    }

    std::size_t exchangeCount() { return server().exchanges().size(); }

    std::shared_ptr<ApplicationWorkGate> gate_ = std::make_shared<ApplicationWorkGate>();
    ManualSleeper sleeper_{clock_};
    std::vector<std::shared_ptr<CloudMeetingRepository>> stores_;
};

// A recording meeting of `segments` final segments, valid and in canonical order.
inline MeetingSnapshot meetingWith(std::size_t segments, SessionID id = testing::sessionA,
                                   SessionState state = SessionState::recording) {
    MeetingSnapshot meeting;
    meeting.session = SessionRecord(id, "Weekly sync", Date{700000000.5}, testing::sampleConfiguration(),
                                    std::nullopt);
    meeting.session.state = state;
    meeting.session.transcriptRevision = segments;
    meeting.generations = {CaptureGenerationRecord(testing::generationA, id, 0, 0)};
    std::vector<TranscriptSegment> list;
    list.reserve(segments);
    for (std::size_t i = 0; i < segments; ++i) {
        TranscriptSegment s = testing::segment(static_cast<unsigned>(i));
        s.id = SegmentID(UUID::random());
        s.sessionID = id;
        s.source = AudioSourceKind::microphone;
        list.push_back(std::move(s));
    }
    meeting.segments = std::move(list);
    return CloudMeetingPolicy::sorted(meeting);
}

// `meeting` with `more` final segments after its last.
inline MeetingSnapshot grown(MeetingSnapshot meeting, std::size_t more) {
    std::vector<TranscriptSegment> segments = meeting.segments.items();
    const std::int64_t start = segments.empty() ? 0 : segments.back().endOffsetMicroseconds + 1;
    for (std::size_t i = 0; i < more; ++i) {
        TranscriptSegment s = segments.empty() ? testing::segment(0) : segments.back();
        s.id = SegmentID(UUID::random());
        s.sessionID = meeting.session.id;
        s.corrections.clear();
        s.startOffsetMicroseconds = start + static_cast<std::int64_t>(i) * 1'000'000;
        s.endOffsetMicroseconds = s.startOffsetMicroseconds + 900'000;
        segments.push_back(s);
    }
    meeting.segments = std::move(segments);
    meeting.session.transcriptRevision += more;
    return CloudMeetingPolicy::sorted(meeting);
}

// The commit of `meeting` as its document.
inline CloudMeetingCommit meetingCommit(const MeetingSnapshot& meeting, const CloudWorkspaceScope& scope,
                                        std::optional<CloudWorkspaceDocument> previous, bool capture = true) {
    EncodedDocument encoded = MeetingDocuments::encodeMeeting(meeting);
    CloudMeetingCommit write;
    write.collection = Collection::sessions;
    write.id = MeetingDocuments::meetingDocumentID(meeting.session.id);
    write.previous = std::move(previous);
    write.data = encoded.data;
    write.summary = encoded.summary;
    write.active = encoded.active;
    write.scope = scope;
    write.recoverCaptureFailure = capture;
    return write;
}

// The admission of `record` under its meeting at `parentRevision`, vouching
// for `parentWriteIDs` when given (a writer-fenced admission).
inline CloudMeetingCommit requestAdmission(const AssistantRequestRecord& record, const CloudWorkspaceScope& scope,
                                           std::string parentRevision,
                                           std::optional<std::vector<UUID>> parentWriteIDs = std::nullopt) {
    EncodedDocument encoded = MeetingDocuments::encodeRequest(record);
    CloudMeetingCommit admit;
    admit.collection = Collection::requests;
    admit.id = MeetingDocuments::requestDocumentID(record.identity());
    admit.data = encoded.data;
    admit.summary = encoded.summary;
    admit.active = encoded.active;
    admit.scope = scope;
    admit.admissionParentRevision = std::move(parentRevision);
    admit.admissionParentWriteIDs = std::move(parentWriteIDs);
    return admit;
}

} // namespace nimbra::storetest
