// The session coordinator over the cloud meeting store, the real workspace
// client and the workspace server: a scripted recording through start,
// pause, resume and stop, with each save meeting a fault in turn. Whatever
// the coordinator published must be in the server's document at the end.

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <algorithm>
#include <filesystem>
#include <future>
#include <iostream>
#include <set>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "application/session/SessionCoordinator.hpp"
#include "persistence/meetings/MeetingOperationsSupport.hpp"
#include "support/session/FakeSessionPeers.hpp"

namespace nimbra::storetest {
namespace {

using namespace std::chrono_literals;

class SessionOverCloudStoreTest : public MeetingOperationsTest {
protected:
    SessionOverCloudStoreTest() {
        const std::filesystem::path directory =
            std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        databaseFile_ = directory / ("nimbra-session-e2e-" + lowerUUID() + ".sqlite");
        startServer({.databaseFile = databaseFile_});
    }
    ~SessionOverCloudStoreTest() override {
        if (coordinator_) (void)attempt(coordinator_->shutdown());
        coordinator_.reset();
        std::error_code ignored;
        std::filesystem::remove(databaseFile_, ignored);
    }

    // A server restart on the same file and port: connections drop, the
    // documents stay.
    void restartServer() {
        const std::uint16_t port = server().port();
        startServer({.databaseFile = databaseFile_, .port = port});
    }

    // Waits (on wall time) until `done` holds; false after 15 seconds.
    template <class F>
    bool eventually(F done) {
        for (int i = 0; i < 1500; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::set<std::string> storedSegmentIDs(SessionID id) {
        std::set<std::string> ids;
        try {
            for (const auto& segment : storedMeeting(id).segments) ids.insert(segment.id.description());
        } catch (const std::exception&) {
        }
        return ids;
    }

    std::filesystem::path databaseFile_;
    std::shared_ptr<SessionCoordinator> coordinator_;
};

TEST_F(SessionOverCloudStoreTest, EveryPublishedSegmentIsStoredThroughLostRepliesOutagesStallsAndARestart) {
    // A short time limit so that a stalled exchange ends within the test.
    auto [client, scope] = signedInClient({.profile = Profile::recordingReliabilityV1, .timeLimit = 2s});
    CloudMeetingRepository::Options options;
    options.scope = scope;
    options.profile = Profile::recordingReliabilityV1;
    options.clock = &clock_;
    options.sleep = sleeper_.sleep();
    auto store = CloudMeetingRepository::make(executor(), client, gate_, std::move(options));
    stores_.push_back(store);
    auto capture = std::make_shared<testing::FakeAdmittedCaptureService>(gate_);
    auto sessionClock = std::make_shared<ManualClock>(Date{800000000.0}, HostInstant{std::chrono::seconds(100)});
    coordinator_ = SessionCoordinator::make(executor(), store, capture, SessionClock(sessionClock), gate_,
                                            Profile::recordingReliabilityV1);
    ASSERT_TRUE(attempt(coordinator_->initialize()).succeeded());
    ASSERT_TRUE(attempt(coordinator_->start(CaptureConfiguration{{AudioSourceKind::microphone}, "en-US", 1.0},
                                            "Weekly sync"))
                    .succeeded());
    auto snapshot = [&] { return run(coordinator_->snapshot()); };
    const SessionID id = snapshot().active->session.id;

    std::set<std::string> published;
    int spoken = 0;
    // One final segment on the running generation; true once the
    // coordinator published it.
    auto say = [&](const std::string& text) {
        auto generation = capture->latest();
        TranscriptUpdate update;
        update.id = SegmentID::make();
        update.identity = generation->identity();
        update.startOffsetMicroseconds = generation->identity().startOffsetMicroseconds + spoken * 1'000'000;
        update.endOffsetMicroseconds = update.startOffsetMicroseconds + 900'000;
        update.text = text;
        update.isFinal = true;
        ++spoken;
        sessionClock->advance(1s);
        generation->emit(CaptureEvent::transcript(update));
        const std::string segmentID = update.id.description();
        return eventually([&] {
            const auto current = snapshot();
            if (!current.active) return false;
            for (const auto& segment : current.active->segments) {
                if (segment.id.description() == segmentID) {
                    published.insert(segmentID);
                    return true;
                }
            }
            return false;
        });
    };
    // Waits until the faults are used up and the saves behind them settled.
    auto settled = [&] {
        return eventually([&] {
            if (server().pendingFaults() != 0) return false;
            const auto current = snapshot();
            return current.operation == CoordinatorOperation::idle && current.pendingTranscriptSaveCount == 0;
        });
    };

    // The save's reply is lost after the server applied it.
    server().scriptFaults({WorkspaceFault::closeAfterApplying("put")});
    EXPECT_TRUE(say("first, with a lost reply"));
    EXPECT_TRUE(settled());
    // The workspace is briefly unavailable.
    server().scriptFaults({WorkspaceFault::errorReply("put", 503, "unavailable")});
    EXPECT_TRUE(say("second, through an outage"));
    EXPECT_TRUE(settled());
    // A save stalls until the client gives up on it.
    server().scriptFaults({WorkspaceFault::stall("put")});
    EXPECT_TRUE(say("third, after a stall"));
    EXPECT_TRUE(settled());

    ASSERT_TRUE(attempt(coordinator_->pause()).succeeded());
    sessionClock->advance(2s);
    // The server restarts on the same file while the meeting is paused.
    restartServer();
    ASSERT_TRUE(attempt(coordinator_->resume()).succeeded());
    EXPECT_TRUE(say("fourth, after the restart"));
    EXPECT_TRUE(settled());
    auto stopped = attempt(coordinator_->stop());
    EXPECT_TRUE(eventually([&] { return snapshot().operation == CoordinatorOperation::idle; }));

    const auto final = snapshot();
    ASSERT_TRUE(final.active.has_value());
    const std::set<std::string> stored = storedSegmentIDs(id);
    for (const auto& segmentID : published) EXPECT_TRUE(stored.contains(segmentID)) << segmentID;
    EXPECT_EQ(published.size(), 4u);
    if (final.active->session.state == SessionState::completed) {
        EXPECT_TRUE(stopped.succeeded()) << ending(stopped);
        EXPECT_EQ(storedMeeting(id).session.state, SessionState::completed);
    }
    EXPECT_EQ(final.active->session.state, SessionState::completed) << final.lastError.value_or("");
}

// The application's own configuration (no rollout profile) while the local
// services stop under a running meeting: every connection to the workspace is
// refused until they start again on the same file and port.
class StorageOutageTest : public SessionOverCloudStoreTest {
protected:
    // No profile: the application's own configuration.
    void startMeeting(std::optional<Profile> profile = std::nullopt, std::chrono::milliseconds timeLimit = 2s) {
        auto [client, scope] = signedInClient({.profile = profile, .timeLimit = timeLimit});
        CloudMeetingRepository::Options options;
        options.scope = scope;
        options.profile = profile;
        options.clock = &clock_;
        options.sleep = sleeper_.sleep();
        auto store = CloudMeetingRepository::make(executor(), client, gate_, std::move(options));
        stores_.push_back(store);
        capture_ = std::make_shared<testing::FakeAdmittedCaptureService>(gate_);
        coordinator_ = SessionCoordinator::make(executor(), store, capture_, SessionClock(sessionClock_), gate_,
                                                profile);
        ASSERT_TRUE(attempt(coordinator_->initialize()).succeeded());
        ASSERT_TRUE(attempt(coordinator_->start(CaptureConfiguration{{AudioSourceKind::microphone}, "en-US", 1.0},
                                                "Weekly sync"))
                        .succeeded());
        id_ = snapshot().active->session.id;
    }

    // One final; true once the meeting shows it (as a segment, or as live
    // text while a background writer waits for its save).
    bool sayShown(const std::string& text) {
        const SegmentID segmentID = emitFinal(text);
        return eventually([&] {
            const auto current = snapshot();
            if (!current.active) return false;
            const auto same = [&](const auto& item) { return item.id == segmentID; };
            if (std::any_of(current.provisional.begin(), current.provisional.end(), same) ||
                std::any_of(current.active->segments.begin(), current.active->segments.end(), same)) {
                shown_.insert(segmentID.description());
                return true;
            }
            return false;
        });
    }

    // Where the last phrase said ends, in the capture's offsets.
    std::int64_t endOfLastPhrase() const {
        return capture_->latest()->identity().startOffsetMicroseconds + (spoken_ - 1) * 1'000'000 + 900'000;
    }

    // Passes time until the meeting has ended interrupted and nothing of it
    // is under way.
    bool passTimeUntilEndedInterrupted() {
        return passTimeUntil([&] {
            const auto current = snapshot();
            return current.active->session.state == SessionState::interrupted &&
                   current.operation == CoordinatorOperation::idle;
        });
    }

    // Passes time until the store holds the meeting as interrupted (its
    // true end written).
    bool passTimeUntilStoredInterrupted() {
        return passTimeUntil([&] {
            try {
                return storedMeeting(id_).session.state == SessionState::interrupted;
            } catch (const std::exception&) {
                return false;
            }
        });
    }

    static std::vector<CoverageGap> interruptionsOf(const MeetingSnapshot& stored) {
        std::vector<CoverageGap> interruptions;
        for (const auto& gap : stored.gaps) {
            if (gap.reason == CoverageGapReason::interrupted) interruptions.push_back(gap);
        }
        return interruptions;
    }

    // Also notes the longest wait for the meeting's state.
    CoordinatorSnapshot snapshot() {
        const auto asked = std::chrono::steady_clock::now();
        CoordinatorSnapshot read = run(coordinator_->snapshot());
        longestRead_ = std::max(longestRead_, std::chrono::steady_clock::now() - asked);
        return read;
    }

    // One final segment on the running generation; true once the meeting
    // shows it.
    bool say(const std::string& text) {
        const SegmentID segmentID = emitFinal(text);
        return eventually([&] {
            const auto current = snapshot();
            if (!current.active) return false;
            for (const auto& segment : current.active->segments) {
                if (segment.id == segmentID) {
                    shown_.insert(segmentID.description());
                    return true;
                }
            }
            return false;
        });
    }
    SegmentID emitFinal(const std::string& text) {
        auto generation = capture_->latest();
        TranscriptUpdate update;
        update.id = SegmentID::make();
        update.identity = generation->identity();
        update.startOffsetMicroseconds = generation->identity().startOffsetMicroseconds + spoken_ * 1'000'000;
        update.endOffsetMicroseconds = update.startOffsetMicroseconds + 900'000;
        update.text = text;
        update.isFinal = true;
        ++spoken_;
        sessionClock_->advance(1s);
        generation->emit(CaptureEvent::transcript(update));
        return update.id;
    }

    // A background writer (one checkpoint per final, or every final queued
    // at once) through 30 seconds of refused connections.
    void writerWaitsOutAnOutage(Profile profile) {
        startMeeting(profile);
        ASSERT_TRUE(say("before the outage"));
        ASSERT_TRUE(eventually([&] { return storedSegmentIDs(id_).size() == 1; }));

        stopStorage();
        const HostInstant outageStart = sessionClock_->hostTime();
        emitFinal("first during the outage");
        emitFinal("second during the outage");
        // Queued and waiting, the meeting recording on.
        EXPECT_TRUE(eventually([&] {
            const auto current = snapshot();
            return current.savesWaitingForStorage && current.pendingTranscriptSaveCount == 2;
        }));
        passTimeUntil([&] { return sessionClock_->hostTime() - outageStart >= 30s; });
        EXPECT_EQ(snapshot().active->session.state, SessionState::recording) << snapshot().lastError.value_or("");

        startStorage();
        EXPECT_TRUE(passTimeUntil([&] {
            const auto current = snapshot();
            return !current.savesWaitingForStorage && current.pendingTranscriptSaveCount == 0;
        }));
        EXPECT_TRUE(say("after the outage"));
        EXPECT_TRUE(eventually([&] { return storedSegmentIDs(id_).size() == 4; }));
        const auto stopped = attempt(coordinator_->stop());
        EXPECT_TRUE(stopped.succeeded()) << ending(stopped);
        std::cout << "stored segments: " << joined(storedTexts()) << std::endl;
        EXPECT_EQ(joined(storedTexts()),
                  "before the outage | first during the outage | second during the outage | after the outage");
        EXPECT_EQ(storedMeeting(id_).session.state, SessionState::completed);
        EXPECT_EQ(snapshot().active->session.state, SessionState::completed) << snapshot().lastError.value_or("");
    }

    // The services stop: the port no longer accepts connections.
    void stopStorage() {
        port_ = server().port();
        server().stop();
    }
    void startStorage() { startServer({.databaseFile = databaseFile_, .port = port_}); }

    // Something on storage's port that takes every connection and never
    // answers (the kernel completes the handshakes; nothing reads them).
    void hangStorage() {
        port_ = server().port();
        server().stop();
        hanging_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(hanging_, 0);
        const int yes = 1;
        ::setsockopt(hanging_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(hanging_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(hanging_, 64), 0);
    }
    void endHang() {
        if (hanging_ >= 0) ::close(hanging_);
        hanging_ = -1;
    }
    ~StorageOutageTest() override { endHang(); }

    // Lets meeting time pass one second at a time until `done` holds.
    template <class F>
    bool passTimeUntil(F done) {
        return eventually([&] {
            if (done()) return true;
            sessionClock_->advance(1s);
            return false;
        });
    }

    std::vector<std::string> storedTexts() {
        std::vector<std::string> texts;
        for (const auto& segment : storedMeeting(id_).segments) texts.push_back(segment.recognizedText);
        return texts;
    }
    static std::string joined(const std::vector<std::string>& texts) {
        std::string all;
        for (const auto& text : texts) all += (all.empty() ? "" : " | ") + text;
        return all;
    }

    std::shared_ptr<ManualClock> sessionClock_ =
        std::make_shared<ManualClock>(Date{800000000.0}, HostInstant{std::chrono::seconds(100)});
    std::shared_ptr<testing::FakeAdmittedCaptureService> capture_;
    SessionID id_;
    int spoken_ = 0;
    std::set<std::string> shown_;
    std::uint16_t port_ = 0;
    int hanging_ = -1;
    std::chrono::steady_clock::duration longestRead_{};
};

TEST_F(StorageOutageTest, ThirtySecondsOfRefusedConnectionsLoseNothingAndTheMeetingCompletes) {
    startMeeting();
    ASSERT_TRUE(say("before the outage"));
    ASSERT_TRUE(eventually([&] { return storedSegmentIDs(id_).size() == 1; }));

    stopStorage();
    const HostInstant outageStart = sessionClock_->hostTime();
    ASSERT_TRUE(say("first during the outage"));
    // Recording goes on, with the saving state shown.
    EXPECT_TRUE(snapshot().savesWaitingForStorage);
    EXPECT_GE(snapshot().pendingTranscriptSaveCount, 1);
    EXPECT_EQ(snapshot().active->session.state, SessionState::recording);
    passTimeUntil([&] { return sessionClock_->hostTime() - outageStart >= 12s; });
    EXPECT_TRUE(say("second during the outage"));
    passTimeUntil([&] { return sessionClock_->hostTime() - outageStart >= 24s; });
    EXPECT_TRUE(say("third during the outage"));
    passTimeUntil([&] { return sessionClock_->hostTime() - outageStart >= 30s; });
    EXPECT_EQ(snapshot().active->session.state, SessionState::recording) << snapshot().lastError.value_or("");

    startStorage();
    // The retry sends everything held once storage answers.
    EXPECT_TRUE(passTimeUntil([&] { return !snapshot().savesWaitingForStorage; }));
    EXPECT_TRUE(say("after the outage"));
    EXPECT_TRUE(eventually([&] { return storedSegmentIDs(id_).size() == 5; }));
    const auto stopped = attempt(coordinator_->stop());
    EXPECT_TRUE(stopped.succeeded()) << ending(stopped);

    const auto texts = storedTexts();
    std::cout << "stored segments: " << joined(texts) << std::endl;
    EXPECT_EQ(shown_.size(), 5u);
    const std::set<std::string> stored = storedSegmentIDs(id_);
    for (const auto& segmentID : shown_) EXPECT_TRUE(stored.contains(segmentID)) << segmentID;
    EXPECT_EQ(texts.size(), 5u) << joined(texts);
    EXPECT_EQ(storedMeeting(id_).session.state, SessionState::completed);
    EXPECT_EQ(snapshot().active->session.state, SessionState::completed) << snapshot().lastError.value_or("");
    // Every write the outage left open was settled by what landed after it.
    EXPECT_TRUE(run(coordinator_->unresolvedCaptureWrites()).empty());
}

// Typed notes whose save went out as the services stopped, lost without an
// answer: the store takes no other write of the meeting before that very
// one, yet recording goes on, the notes are sent again first once storage
// answers, and every final follows them.
TEST_F(StorageOutageTest, NotesLostAsStorageStopsAreSentAgainFirstAndTheRecordingGoesOn) {
    startMeeting();
    ASSERT_TRUE(say("before the outage"));
    ASSERT_TRUE(eventually([&] { return storedSegmentIDs(id_).size() == 1; }));

    server().scriptFaults({WorkspaceFault::closeBeforeApplying("put")});
    const auto notes = attempt(coordinator_->saveNotes(id_, "Budget: ask Dana"));
    EXPECT_FALSE(notes.succeeded());
    stopStorage();
    const HostInstant outageStart = sessionClock_->hostTime();
    EXPECT_EQ(snapshot().active->session.state, SessionState::recording) << snapshot().lastError.value_or("");
    ASSERT_TRUE(say("first during the outage"));
    passTimeUntil([&] { return sessionClock_->hostTime() - outageStart >= 12s; });
    EXPECT_TRUE(say("second during the outage"));
    EXPECT_EQ(snapshot().active->session.state, SessionState::recording) << snapshot().lastError.value_or("");
    EXPECT_TRUE(snapshot().savesWaitingForStorage);

    startStorage();
    EXPECT_TRUE(passTimeUntil([&] { return !snapshot().savesWaitingForStorage; }));
    EXPECT_TRUE(say("after the outage"));
    const auto stopped = attempt(coordinator_->stop());
    EXPECT_TRUE(stopped.succeeded()) << ending(stopped);

    const MeetingSnapshot stored = storedMeeting(id_);
    std::cout << "stored segments: " << joined(storedTexts()) << "; notes: " << stored.noteText() << std::endl;
    EXPECT_EQ(storedSegmentIDs(id_), shown_);
    EXPECT_EQ(joined(storedTexts()),
              "before the outage | first during the outage | second during the outage | after the outage");
    EXPECT_EQ(stored.noteText(), "Budget: ask Dana");
    EXPECT_EQ(stored.session.state, SessionState::completed);
    EXPECT_EQ(snapshot().active->session.state, SessionState::completed) << snapshot().lastError.value_or("");
    EXPECT_EQ(snapshot().active->session.notesRevision, stored.session.notesRevision);
}

// The same notes while storage stays away longer than recording waits: the
// meeting ends interrupted, and once storage answers the notes go first,
// then the meeting's true end with every final.
TEST_F(StorageOutageTest, NotesLostAsStorageStopsGoFirstWhenTheOutageOutlastsTheRecording) {
    startMeeting();
    ASSERT_TRUE(say("before the outage"));
    ASSERT_TRUE(eventually([&] { return storedSegmentIDs(id_).size() == 1; }));

    server().scriptFaults({WorkspaceFault::closeBeforeApplying("put")});
    EXPECT_FALSE(attempt(coordinator_->saveNotes(id_, "Budget: ask Dana")).succeeded());
    stopStorage();
    ASSERT_TRUE(say("first during the outage"));
    EXPECT_TRUE(passTimeUntilEndedInterrupted());

    startStorage();
    EXPECT_TRUE(passTimeUntilStoredInterrupted());
    const MeetingSnapshot stored = storedMeeting(id_);
    std::cout << "stored segments: " << joined(storedTexts()) << "; notes: " << stored.noteText() << std::endl;
    EXPECT_EQ(storedSegmentIDs(id_), shown_);
    EXPECT_EQ(stored.noteText(), "Budget: ask Dana");
    EXPECT_EQ(stored.session.endedAt, snapshot().active->session.endedAt);
}

// The stop's own "completed" write reaches the workspace, but its answer is
// lost as the services stop, and they stay away longer than the stop waits:
// once storage answers, the app and the store agree on how the meeting
// ended, with every final stored.
TEST_F(StorageOutageTest, AStopWhoseCompletedWriteWentUnansweredAgreesWithTheStoreAfterALongOutage) {
    startMeeting();
    ASSERT_TRUE(say("before the stop"));
    ASSERT_TRUE(say("just before the stop"));
    ASSERT_TRUE(eventually([&] { return storedSegmentIDs(id_).size() == 2; }));

    server().scriptFaults({WorkspaceFault::delayed("put", 3000ms)});
    auto stopping = start(coordinator_->stop());
    ASSERT_TRUE(eventually([&] { return server().pendingFaults() == 0; }));
    std::this_thread::sleep_for(200ms); // applied, its answer still held back
    stopStorage();
    EXPECT_TRUE(passTimeUntil([&] { return stopping.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(eventually([&] { return snapshot().operation == CoordinatorOperation::idle; }));

    startStorage();
    const auto agreed = [&] {
        try {
            return storedMeeting(id_).session.state == snapshot().active->session.state &&
                   !isActive(snapshot().active->session.state);
        } catch (const std::exception&) {
            return false;
        }
    };
    // The app may still write what it knows once storage answers.
    EXPECT_TRUE(passTimeUntil([&] { return agreed() && !snapshot().savesWaitingForStorage; }));
    // Nothing is left to change it later.
    passTimeUntil([&] { return false; });
    const MeetingSnapshot stored = storedMeeting(id_);
    const auto ended = snapshot();
    std::cout << "stored state " << static_cast<int>(stored.session.state) << ", app state "
              << static_cast<int>(ended.active->session.state) << "; stored segments: " << joined(storedTexts())
              << std::endl;
    EXPECT_EQ(stored.session.state, ended.active->session.state) << ended.lastError.value_or("");
    EXPECT_EQ(stored.session.endedAt, ended.active->session.endedAt);
    EXPECT_EQ(storedSegmentIDs(id_), shown_);
    EXPECT_EQ(stored.gaps.size(), ended.active->gaps.size());
}

// The application's own configuration, and a profile that settles an
// interruption from what the store acknowledged.
class LongStorageOutageTest : public StorageOutageTest,
                              public ::testing::WithParamInterface<std::optional<Profile>> {};

INSTANTIATE_TEST_SUITE_P(Configurations, LongStorageOutageTest,
                         ::testing::Values(std::nullopt, std::optional<Profile>(Profile::recordingReliabilityV1)));

TEST_P(LongStorageOutageTest, AnOutageOutlastingTheRetriesEndsTheMeetingInterruptedAndWritesItsTrueEndLater) {
    startMeeting(GetParam());
    ASSERT_TRUE(say("before the outage"));
    ASSERT_TRUE(eventually([&] { return storedSegmentIDs(id_).size() == 1; }));

    stopStorage();
    ASSERT_TRUE(say("first during the outage"));
    EXPECT_TRUE(say("second during the outage"));
    const std::int64_t lastSpokenEnd = endOfLastPhrase();
    // Storage stays away longer than recording waits for it.
    EXPECT_TRUE(passTimeUntilEndedInterrupted());
    const auto ended = snapshot();
    ASSERT_TRUE(ended.active.has_value());
    const std::string shownError = ended.lastError.value_or("");
    EXPECT_NE(shownError.find("Cloud storage could not be reached"), std::string::npos) << shownError;
    // Nothing recognised left the meeting.
    std::set<std::string> inMemory;
    for (const auto& segment : ended.active->segments) inMemory.insert(segment.id.description());
    EXPECT_EQ(inMemory, shown_);
    ASSERT_FALSE(ended.active->gaps.empty());
    const CoverageGap gap = ended.active->gaps.back();
    EXPECT_EQ(gap.reason, CoverageGapReason::interrupted);

    // Storage answers again: the true end is written without a new launch.
    startStorage();
    EXPECT_TRUE(passTimeUntilStoredInterrupted());
    const MeetingSnapshot stored = storedMeeting(id_);
    std::cout << "stored segments: " << joined(storedTexts()) << std::endl;
    const std::set<std::string> storedIDs = storedSegmentIDs(id_);
    EXPECT_EQ(storedIDs, shown_);
    EXPECT_EQ(stored.segments.size(), 3u);
    // One gap, from where capture stopped on: after every recognised word.
    const std::vector<CoverageGap> interruptions = interruptionsOf(stored);
    ASSERT_EQ(interruptions.size(), 1u);
    EXPECT_EQ(interruptions.front(), gap);
    EXPECT_FALSE(interruptions.front().endOffsetMicroseconds.has_value());
    EXPECT_GE(interruptions.front().startOffsetMicroseconds, lastSpokenEnd);
    ASSERT_FALSE(stored.generations.empty());
    EXPECT_EQ(stored.generations.back().endOffsetMicroseconds, interruptions.front().startOffsetMicroseconds);
    EXPECT_EQ(stored.session.endedAt, ended.active->session.endedAt);
}

TEST_F(StorageOutageTest, ConnectionsThatTimeOutAreWaitedOutLikeRefusedOnesWithoutHoldingUpTheMeeting) {
    startMeeting();
    ASSERT_TRUE(say("before the hang"));
    ASSERT_TRUE(eventually([&] { return storedSegmentIDs(id_).size() == 1; }));

    hangStorage();
    longestRead_ = {};
    // Shown once its try has timed out (2 s here); the meeting's state is
    // read meanwhile without waiting for it.
    ASSERT_TRUE(say("first during the hang"));
    EXPECT_LT(longestRead_, 500ms);
    EXPECT_TRUE(snapshot().savesWaitingForStorage);
    EXPECT_EQ(snapshot().active->session.state, SessionState::recording) << snapshot().lastError.value_or("");
    // While a try hangs, the meeting goes on: a final is shown at once and
    // the state is read without waiting for the try.
    sessionClock_->advance(2s);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(say("second during the hang"));
    EXPECT_EQ(snapshot().active->session.state, SessionState::recording);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);

    endHang();
    startStorage();
    EXPECT_TRUE(passTimeUntil([&] { return !snapshot().savesWaitingForStorage; }));
    EXPECT_TRUE(say("after the hang"));
    const auto stopped = attempt(coordinator_->stop());
    EXPECT_TRUE(stopped.succeeded()) << ending(stopped);
    std::cout << "stored segments: " << joined(storedTexts()) << std::endl;
    EXPECT_EQ(storedSegmentIDs(id_), shown_);
    EXPECT_EQ(joined(storedTexts()), "before the hang | first during the hang | second during the hang | after the hang");
    EXPECT_EQ(storedMeeting(id_).session.state, SessionState::completed);
}

TEST_F(StorageOutageTest, AFinalMeetingAHangingConnectionShowsWithinSecondsNotAfterTheClientsTimeLimit) {
    // The application's own time limit for a workspace exchange.
    startMeeting(std::nullopt, 30s);
    ASSERT_TRUE(say("before the hang"));
    ASSERT_TRUE(eventually([&] { return storedSegmentIDs(id_).size() == 1; }));

    hangStorage();
    const auto asked = std::chrono::steady_clock::now();
    const HostInstant hangStart = sessionClock_->hostTime();
    const SegmentID first = emitFinal("first during the hang");
    const auto shows = [&](SegmentID id) {
        const auto current = snapshot();
        for (const auto& segment : current.active->segments) {
            if (segment.id == id) return true;
        }
        return false;
    };
    // A few seconds of meeting time without an answer: the final shows, and
    // so does the waiting for storage.
    EXPECT_TRUE(passTimeUntil([&] { return shows(first); }));
    shown_.insert(first.description());
    EXPECT_LE(sessionClock_->hostTime() - hangStart, 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    EXPECT_TRUE(snapshot().savesWaitingForStorage);
    EXPECT_EQ(snapshot().active->session.state, SessionState::recording) << snapshot().lastError.value_or("");
    // The meeting's events go on while the save hangs: the next final shows at once.
    const auto second = std::chrono::steady_clock::now();
    EXPECT_TRUE(say("second during the hang"));
    EXPECT_LT(std::chrono::steady_clock::now() - second, 1500ms);

    // The hanging connections are dropped, and storage answers again.
    endHang();
    startStorage();
    EXPECT_TRUE(passTimeUntil([&] { return !snapshot().savesWaitingForStorage; }));
    EXPECT_TRUE(say("after the hang"));
    const auto stopped = attempt(coordinator_->stop());
    EXPECT_TRUE(stopped.succeeded()) << ending(stopped);
    std::cout << "stored segments: " << joined(storedTexts()) << std::endl;
    EXPECT_EQ(storedSegmentIDs(id_), shown_);
    EXPECT_EQ(joined(storedTexts()), "before the hang | first during the hang | second during the hang | after the hang");
    EXPECT_EQ(storedMeeting(id_).session.state, SessionState::completed);
    EXPECT_TRUE(run(coordinator_->unresolvedCaptureWrites()).empty());
}

TEST_F(StorageOutageTest, TheBackgroundWriterWaitsOutAnOutageAndStoresEveryFinal) {
    writerWaitsOutAnOutage(Profile::transcriptFlowV1);
}

TEST_F(StorageOutageTest, TheBatchedBackgroundWriterWaitsOutAnOutageAndStoresEveryFinal) {
    writerWaitsOutAnOutage(Profile::latencyFlowV6);
}

// The background writer's routes (one checkpoint per final, or every final
// queued at once) through an outage that outlasts the retries.
class WriterRouteOutageTest : public StorageOutageTest, public ::testing::WithParamInterface<Profile> {
protected:
    // A stop or pause asked for while the writer waits for storage, which
    // stays away longer than the writer waits.
    template <class Command>
    void commandOutlastedByTheOutage(Command command) {
        startMeeting(GetParam());
        ASSERT_TRUE(say("before the outage"));
        ASSERT_TRUE(eventually([&] { return storedSegmentIDs(id_).size() == 1; }));

        stopStorage();
        ASSERT_TRUE(sayShown("first during the outage"));
        EXPECT_TRUE(sayShown("second during the outage"));
        EXPECT_TRUE(eventually([&] { return snapshot().savesWaitingForStorage; }));
        const std::int64_t lastSpokenEnd = endOfLastPhrase();
        auto running = command();
        EXPECT_TRUE(passTimeUntil([&] { return running.wait_for(0s) == std::future_status::ready; }));
        EXPECT_FALSE(outcomeOf<void>(running).succeeded());
        EXPECT_TRUE(passTimeUntilEndedInterrupted());
        // Capture ended at the command: the gap starts there, not where the
        // wait for storage gave up.
        expectEveryFinalKeptAndTheTrueEndWrittenOnceStorageAnswers(
            lastSpokenEnd, "before the outage | first during the outage | second during the outage", 10'000'000);
    }

    // The meeting ended interrupted by the outage, showing every final; once
    // storage answers its true end is stored: every final, and one
    // interruption gap from where capture stopped taking words (at most
    // `within` after the last one).
    void expectEveryFinalKeptAndTheTrueEndWrittenOnceStorageAnswers(std::int64_t lastSpokenEnd,
                                                                   const std::string& texts,
                                                                   std::optional<std::int64_t> within = std::nullopt) {
        const auto ended = snapshot();
        ASSERT_TRUE(ended.active.has_value());
        const std::string shownError = ended.lastError.value_or("");
        EXPECT_NE(shownError.find("Cloud storage could not be reached"), std::string::npos) << shownError;
        // Every final that was shown stays in the meeting, as final.
        std::set<std::string> inMemory;
        for (const auto& segment : ended.active->segments) inMemory.insert(segment.id.description());
        EXPECT_EQ(inMemory, shown_);
        std::optional<CoverageGap> gap;
        if (!ended.active->gaps.empty()) gap = ended.active->gaps.back();
        EXPECT_TRUE(gap && gap->reason == CoverageGapReason::interrupted);

        startStorage();
        EXPECT_TRUE(passTimeUntilStoredInterrupted());
        const MeetingSnapshot stored = storedMeeting(id_);
        std::cout << "stored segments: " << joined(storedTexts()) << std::endl;
        EXPECT_EQ(storedSegmentIDs(id_), shown_);
        EXPECT_EQ(joined(storedTexts()), texts);
        const std::vector<CoverageGap> interruptions = interruptionsOf(stored);
        ASSERT_EQ(interruptions.size(), 1u);
        EXPECT_EQ(std::optional<CoverageGap>(interruptions.front()), gap);
        EXPECT_FALSE(interruptions.front().endOffsetMicroseconds.has_value());
        EXPECT_GE(interruptions.front().startOffsetMicroseconds, lastSpokenEnd);
        if (within) {
            EXPECT_LT(interruptions.front().startOffsetMicroseconds - lastSpokenEnd, *within);
        }
        ASSERT_FALSE(stored.generations.empty());
        EXPECT_EQ(stored.generations.back().endOffsetMicroseconds, interruptions.front().startOffsetMicroseconds);
        EXPECT_EQ(stored.session.endedAt, ended.active->session.endedAt);
        EXPECT_TRUE(eventually([&] { return run(coordinator_->unresolvedCaptureWrites()).empty(); }));
    }
};

INSTANTIATE_TEST_SUITE_P(Routes, WriterRouteOutageTest,
                         ::testing::Values(Profile::transcriptFlowV1, Profile::latencyFlowV6),
                         [](const ::testing::TestParamInfo<Profile>& info) {
                             return info.param == Profile::transcriptFlowV1 ? "OneSavePerFinal" : "Batched";
                         });

TEST_P(WriterRouteOutageTest, AnOutageOutlastingTheRetriesKeepsTheQueuedFinalsAndWritesTheTrueEndLater) {
    startMeeting(GetParam());
    ASSERT_TRUE(say("before the outage"));
    ASSERT_TRUE(eventually([&] { return storedSegmentIDs(id_).size() == 1; }));

    stopStorage();
    const HostInstant outageStart = sessionClock_->hostTime();
    ASSERT_TRUE(sayShown("first during the outage"));
    EXPECT_TRUE(sayShown("second during the outage"));
    EXPECT_TRUE(eventually([&] { return snapshot().savesWaitingForStorage; }));
    // One more queued behind the checkpoint the writer keeps trying.
    passTimeUntil([&] { return sessionClock_->hostTime() - outageStart >= 30s; });
    EXPECT_TRUE(sayShown("third during the outage"));
    const std::int64_t lastSpokenEnd = endOfLastPhrase();
    EXPECT_TRUE(passTimeUntilEndedInterrupted());
    expectEveryFinalKeptAndTheTrueEndWrittenOnceStorageAnswers(
        lastSpokenEnd, "before the outage | first during the outage | second during the outage | third during the outage");
}

TEST_P(WriterRouteOutageTest, AHangingConnectionShowsTheWaitingWithinSecondsNotAfterTheClientsTimeLimit) {
    // The application's own time limit for a workspace exchange.
    startMeeting(GetParam(), 30s);
    ASSERT_TRUE(say("before the hang"));
    ASSERT_TRUE(eventually([&] { return storedSegmentIDs(id_).size() == 1; }));

    hangStorage();
    const auto asked = std::chrono::steady_clock::now();
    const HostInstant hangStart = sessionClock_->hostTime();
    // Shown at once as live text, its save queued.
    ASSERT_TRUE(sayShown("first during the hang"));
    EXPECT_TRUE(passTimeUntil([&] { return snapshot().savesWaitingForStorage; }));
    EXPECT_LE(sessionClock_->hostTime() - hangStart, 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    EXPECT_TRUE(sayShown("second during the hang"));
    EXPECT_EQ(snapshot().active->session.state, SessionState::recording) << snapshot().lastError.value_or("");

    // The hanging connections are dropped, and storage answers again.
    endHang();
    startStorage();
    EXPECT_TRUE(passTimeUntil([&] {
        const auto current = snapshot();
        return !current.savesWaitingForStorage && current.pendingTranscriptSaveCount == 0;
    }));
    const auto stopped = attempt(coordinator_->stop());
    EXPECT_TRUE(stopped.succeeded()) << ending(stopped);
    std::cout << "stored segments: " << joined(storedTexts()) << std::endl;
    EXPECT_EQ(storedSegmentIDs(id_), shown_);
    EXPECT_EQ(joined(storedTexts()), "before the hang | first during the hang | second during the hang");
    EXPECT_EQ(storedMeeting(id_).session.state, SessionState::completed);
}

TEST_P(WriterRouteOutageTest, AStopThatTheOutageOutlastsEndsTheMeetingFromTheStopWithEveryQueuedFinal) {
    commandOutlastedByTheOutage([&] { return start(coordinator_->stop()); });
}

TEST_P(WriterRouteOutageTest, APauseThatTheOutageOutlastsEndsTheMeetingFromThePauseWithEveryQueuedFinal) {
    commandOutlastedByTheOutage([&] { return start(coordinator_->pause()); });
}

// Notes left unanswered by an outage and a final of the background writer's,
// both for the meeting's one document key in the store: the held retry sends
// the notes again (the workspace holds that put unanswered) when the final
// comes. The writer's try waits for the notes rather than meeting the key
// taken (`busy`, which ended the meeting); once storage answers the notes
// land first and every final after them, and the meeting records on.
class HeldNotesAndWriterTest : public StorageOutageTest, public ::testing::WithParamInterface<Profile> {};

INSTANTIATE_TEST_SUITE_P(Routes, HeldNotesAndWriterTest,
                         ::testing::Values(Profile::transcriptFlowV1, Profile::latencyFlowV9),
                         [](const ::testing::TestParamInfo<Profile>& info) {
                             return info.param == Profile::transcriptFlowV1 ? "OneSavePerFinal" : "NewestProfile";
                         });

TEST_P(HeldNotesAndWriterTest, AFinalDuringTheHeldNotesRetryWaitsForTheNotesAndTheMeetingGoesOn) {
    // Long enough that only the test ends the held put.
    startMeeting(GetParam(), 120s);
    ASSERT_TRUE(say("before the notes"));
    ASSERT_TRUE(eventually([&] { return storedSegmentIDs(id_).size() == 1; }));

    server().scriptFaults({WorkspaceFault::closeBeforeApplying("put")});
    EXPECT_FALSE(attempt(coordinator_->saveNotes(id_, "Budget: ask Dana")).succeeded());
    ASSERT_EQ(snapshot().active->session.state, SessionState::recording) << snapshot().lastError.value_or("");
    ASSERT_TRUE(snapshot().savesWaitingForStorage);

    // The held retry (on the meeting's clock) sends the notes again, and the
    // workspace holds that put.
    server().scriptFaults({WorkspaceFault::stall("put")});
    ASSERT_TRUE(passTimeUntil([&] { return server().pendingFaults() == 0; }));
    // A final while the notes are out: the writer's try comes now.
    emitFinal("during the notes retry");
    ASSERT_TRUE(eventually([&] {
        return run(coordinator_->heldFlightWaitersForTesting()) == 1 ||
               snapshot().active->session.state != SessionState::recording;
    }));
    EXPECT_EQ(snapshot().active->session.state, SessionState::recording) << snapshot().lastError.value_or("");

    // The held put ends unanswered with the services; they start again.
    stopStorage();
    startStorage();
    EXPECT_TRUE(passTimeUntil([&] {
        const auto current = snapshot();
        return !current.savesWaitingForStorage && current.pendingTranscriptSaveCount == 0;
    }));
    EXPECT_EQ(snapshot().active->session.state, SessionState::recording) << snapshot().lastError.value_or("");
    EXPECT_TRUE(say("after the notes"));
    const auto stopped = attempt(coordinator_->stop());
    EXPECT_TRUE(stopped.succeeded()) << ending(stopped);

    const MeetingSnapshot stored = storedMeeting(id_);
    std::cout << "stored segments: " << joined(storedTexts()) << "; notes: " << stored.noteText() << std::endl;
    EXPECT_EQ(stored.noteText(), "Budget: ask Dana");
    EXPECT_EQ(joined(storedTexts()), "before the notes | during the notes retry | after the notes");
    EXPECT_TRUE(interruptionsOf(stored).empty());
    EXPECT_EQ(stored.session.state, SessionState::completed);
    EXPECT_EQ(snapshot().active->session.state, SessionState::completed) << snapshot().lastError.value_or("");
    EXPECT_EQ(snapshot().active->session.notesRevision, stored.session.notesRevision);
}

// An outage that goes on long after it ended the meeting: the meeting's true
// end is tried again every few seconds for many minutes, more times than the
// work gate holds unresolved writes. Inline saves and the background
// writer's routes.
class OutageLongAfterTheEndTest : public StorageOutageTest,
                                  public ::testing::WithParamInterface<std::optional<Profile>> {
protected:
    // Meeting time passes a second at a time, giving each retry the moment
    // it needs on wall time.
    void passTime(std::chrono::seconds total) {
        for (std::chrono::seconds passed{0}; passed < total; passed += 1s) {
            sessionClock_->advance(1s);
            std::this_thread::sleep_for(5ms);
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Routes, OutageLongAfterTheEndTest,
                         ::testing::Values(std::nullopt, std::optional<Profile>(Profile::transcriptFlowV1),
                                           std::optional<Profile>(Profile::latencyFlowV6)),
                         [](const ::testing::TestParamInfo<std::optional<Profile>>& info) {
                             if (!info.param) return std::string("Inline");
                             return std::string(*info.param == Profile::transcriptFlowV1 ? "OneSavePerFinal"
                                                                                         : "Batched");
                         });

TEST_P(OutageLongAfterTheEndTest, TheTrueEndIsWrittenOnceStorageAnswersAndLeavesNoUnresolvedWrite) {
    startMeeting(GetParam());
    ASSERT_TRUE(say("before the outage"));
    ASSERT_TRUE(eventually([&] { return storedSegmentIDs(id_).size() == 1; }));

    stopStorage();
    ASSERT_TRUE(sayShown("first during the outage"));
    EXPECT_TRUE(sayShown("second during the outage"));
    const std::int64_t lastSpokenEnd = endOfLastPhrase();
    EXPECT_TRUE(passTimeUntilEndedInterrupted());
    const auto ended = snapshot();
    ASSERT_TRUE(ended.active.has_value());
    ASSERT_FALSE(ended.active->gaps.empty());
    const CoverageGap gap = ended.active->gaps.back();
    EXPECT_EQ(gap.reason, CoverageGapReason::interrupted);

    // Twenty more minutes without storage: the true end is tried again
    // every ten seconds, about twice as often as the gate has room for
    // unresolved writes, yet fewer times than it is tried at all.
    passTime(20min);
    std::cout << "unresolved writes before storage answers: " << gate_->snapshot().unresolvedWrites.size()
              << std::endl;
    EXPECT_LE(gate_->snapshot().unresolvedWrites.size(), 3u);

    startStorage();
    EXPECT_TRUE(passTimeUntilStoredInterrupted());
    const MeetingSnapshot stored = storedMeeting(id_);
    std::cout << "stored segments: " << joined(storedTexts()) << std::endl;
    EXPECT_EQ(stored.session.state, SessionState::interrupted);
    EXPECT_EQ(storedSegmentIDs(id_), shown_);
    EXPECT_EQ(joined(storedTexts()), "before the outage | first during the outage | second during the outage");
    const std::vector<CoverageGap> interruptions = interruptionsOf(stored);
    ASSERT_EQ(interruptions.size(), 1u);
    EXPECT_EQ(interruptions.front(), gap);
    EXPECT_GE(interruptions.front().startOffsetMicroseconds, lastSpokenEnd);
    EXPECT_EQ(stored.session.endedAt, ended.active->session.endedAt);
    // Every try of the meeting's writes is settled: nothing holds the gate.
    EXPECT_TRUE(eventually([&] { return gate_->snapshot().unresolvedWrites.empty(); }))
        << gate_->snapshot().unresolvedWrites.size() << " unresolved writes";
    EXPECT_TRUE(run(coordinator_->unresolvedCaptureWrites()).empty());
    EXPECT_FALSE(snapshot().savesWaitingForStorage);
}

TEST_F(StorageOutageTest, APauseAResumeAndAStopDuringAnOutageKeepEveryFinalAndTheStopCompletesOnceStorageAnswers) {
    startMeeting();
    ASSERT_TRUE(say("before the outage"));
    ASSERT_TRUE(eventually([&] { return storedSegmentIDs(id_).size() == 1; }));

    stopStorage();
    ASSERT_TRUE(say("first during the outage"));
    // The meeting pauses and records again while its saves wait.
    const auto paused = attempt(coordinator_->pause());
    EXPECT_TRUE(paused.succeeded()) << ending(paused);
    EXPECT_EQ(snapshot().active->session.state, SessionState::paused) << snapshot().lastError.value_or("");
    EXPECT_TRUE(snapshot().savesWaitingForStorage);
    sessionClock_->advance(3s);
    const auto resumed = attempt(coordinator_->resume());
    EXPECT_TRUE(resumed.succeeded()) << ending(resumed);
    ASSERT_EQ(snapshot().active->session.state, SessionState::recording) << snapshot().lastError.value_or("");
    EXPECT_TRUE(say("second during the outage"));

    // The stop waits for storage instead of ending the meeting.
    auto stopping = start(coordinator_->stop());
    const HostInstant stopAsked = sessionClock_->hostTime();
    passTimeUntil([&] { return sessionClock_->hostTime() - stopAsked >= 20s; });
    EXPECT_NE(stopping.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(snapshot().active->session.state, SessionState::stopping) << snapshot().lastError.value_or("");
    EXPECT_TRUE(snapshot().savesWaitingForStorage);

    startStorage();
    EXPECT_TRUE(passTimeUntil([&] { return stopping.wait_for(0s) == std::future_status::ready; }));
    const auto stopped = outcomeOf<void>(stopping);
    EXPECT_TRUE(stopped.succeeded()) << ending(stopped);
    EXPECT_EQ(snapshot().active->session.state, SessionState::completed) << snapshot().lastError.value_or("");

    const MeetingSnapshot stored = storedMeeting(id_);
    std::cout << "stored segments: " << joined(storedTexts()) << std::endl;
    EXPECT_EQ(storedSegmentIDs(id_), shown_);
    EXPECT_EQ(joined(storedTexts()), "before the outage | first during the outage | second during the outage");
    EXPECT_EQ(stored.session.state, SessionState::completed);
    // The pause is stored closed by the resume, both generations closed.
    std::vector<CoverageGap> pauses;
    for (const auto& gap : stored.gaps) {
        if (gap.reason == CoverageGapReason::paused) pauses.push_back(gap);
    }
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_TRUE(pauses.front().endOffsetMicroseconds.has_value());
    ASSERT_EQ(stored.generations.size(), 2u);
    for (const auto& generation : stored.generations) EXPECT_TRUE(generation.endOffsetMicroseconds.has_value());
    EXPECT_TRUE(run(coordinator_->unresolvedCaptureWrites()).empty());
}

TEST_F(StorageOutageTest, AStopThatTheOutageOutlastsEndsTheMeetingInterruptedFromTheStop) {
    startMeeting();
    ASSERT_TRUE(say("before the outage"));
    ASSERT_TRUE(eventually([&] { return storedSegmentIDs(id_).size() == 1; }));

    stopStorage();
    ASSERT_TRUE(say("first during the outage"));
    const std::int64_t lastSpokenEnd = endOfLastPhrase();
    auto stopping = start(coordinator_->stop());
    const HostInstant stopAsked = sessionClock_->hostTime();
    EXPECT_TRUE(passTimeUntil([&] { return stopping.wait_for(0s) == std::future_status::ready; }));
    // It waited as long as an outage may last, then gave up.
    EXPECT_GE(sessionClock_->hostTime() - stopAsked, 100s);
    const auto stopped = outcomeOf<void>(stopping);
    EXPECT_FALSE(stopped.succeeded());
    EXPECT_TRUE(eventually([&] { return snapshot().operation == CoordinatorOperation::idle; }));
    const auto ended = snapshot();
    ASSERT_TRUE(ended.active.has_value());
    EXPECT_EQ(ended.active->session.state, SessionState::interrupted);
    const std::string shownError = ended.lastError.value_or("");
    EXPECT_NE(shownError.find("Cloud storage could not be reached"), std::string::npos) << shownError;
    ASSERT_FALSE(ended.active->gaps.empty());
    const CoverageGap gap = ended.active->gaps.back();
    EXPECT_EQ(gap.reason, CoverageGapReason::interrupted);
    // Capture ended at the stop: the gap starts there, not where the stop gave up.
    EXPECT_GE(gap.startOffsetMicroseconds, lastSpokenEnd);
    EXPECT_LT(gap.startOffsetMicroseconds - lastSpokenEnd, 10'000'000);

    startStorage();
    EXPECT_TRUE(passTimeUntilStoredInterrupted());
    const MeetingSnapshot stored = storedMeeting(id_);
    std::cout << "stored segments: " << joined(storedTexts()) << std::endl;
    EXPECT_EQ(storedSegmentIDs(id_), shown_);
    const std::vector<CoverageGap> interruptions = interruptionsOf(stored);
    ASSERT_EQ(interruptions.size(), 1u);
    EXPECT_EQ(interruptions.front(), gap);
    ASSERT_FALSE(stored.generations.empty());
    EXPECT_EQ(stored.generations.back().endOffsetMicroseconds, gap.startOffsetMicroseconds);
}

} // namespace
} // namespace nimbra::storetest
