// The application model's intake of coordinator snapshots and the console's
// meeting list it projects: revision order, the sources line, the saving
// badge, hidden meetings, the timeline lines, the shared meeting cache, and
// incremental presentations against a plain full projection.

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "appcore/app/AppModelFixture.hpp"
#include "appcore/presentation/MeetingPresentationProjection.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {
namespace intake {

// "00000000-0000-4000-8000-0000000000NN": ids whose text order is n's order.
inline UUID numbered(unsigned n) {
    std::string text = "00000000-0000-4000-8000-000000000000";
    static constexpr char digits[] = "0123456789ABCDEF";
    // Writes n in hexadecimal from the last character backwards: 0x21 ends in "...0021". The limit
    // of 12 digits stops before the last dash, and n = 0 leaves the text as it stands. Uppercase
    // digits sort after the decimal ones, so comparing texts gives the same order as comparing
    // numbers.
    for (std::size_t i = 0; i < 12 && n != 0; ++i, n /= 16) text[text.size() - 1 - i] = digits[n % 16];
    return *UUID::parse(text);
}

// Offsets are whole microseconds, while the model reports elapsed time in seconds: 12 * second
// comes back as 12.0.
constexpr std::int64_t second = 1'000'000;

// The creation date is createdAt + n, so with the default meeting 2 (1002) is one second younger
// than meeting 1 (1001). A caller that wants equal dates has to offset n in createdAt. Calling
// this twice with the same n gives the same session id, which is how tests send a changed state of
// one meeting.
inline MeetingSnapshot meeting(unsigned n, SessionState state, double createdAt = 1000) {
    CaptureConfiguration capture;
    capture.sources = {AudioSourceKind::microphone, AudioSourceKind::systemAudio};
    capture.localeIdentifier = "en-US";
    capture.bufferDurationSeconds = 4;
    MeetingSnapshot snapshot;
    snapshot.session =
        SessionRecord(SessionID{numbered(n)}, "Meeting " + std::to_string(n), Date{createdAt + n}, capture, std::nullopt);
    snapshot.session.state = state;
    return snapshot;
}

// The owner is only read for its session id. The segment is not added to it, so callers push the
// result into the owner's segments themselves.
inline TranscriptSegment segment(const MeetingSnapshot& owner, unsigned id, AudioSourceKind source, std::int64_t start,
                                 std::int64_t end, std::string text) {
    TranscriptSegment s;
    s.id = SegmentID{numbered(id)};
    s.sessionID = owner.session.id;
    s.source = source;
    s.startOffsetMicroseconds = start;
    s.endOffsetMicroseconds = end;
    s.recognizedText = std::move(text);
    return s;
}

// Builds a live line one second long from the computer audio. It counts as unstored only while its
// id differs from the ids of the meeting's segments, so reusing a segment's id makes it a repeat
// of a stored line.
inline TranscriptUpdate update(SessionID owner, unsigned id, std::int64_t start, std::string text,
                               bool isFinal = false) {
    TranscriptUpdate u;
    u.id = SegmentID{numbered(id)};
    u.identity.sessionID = owner;
    u.source = AudioSourceKind::systemAudio;
    u.startOffsetMicroseconds = start;
    u.endOffsetMicroseconds = start + second;
    u.text = std::move(text);
    u.isFinal = isFinal;
    return u;
}

// Sources, provisional lines, the last error and the pending save count keep their defaults, and a
// test sets the ones it needs afterwards. Passing std::nullopt as the active meeting stands for a
// coordinator that captures nothing.
inline CoordinatorSnapshot coordinatorSnapshot(std::uint64_t revision, std::optional<MeetingSnapshot> active,
                                               std::int64_t elapsed = 0) {
    CoordinatorSnapshot s;
    s.revision = revision;
    s.active = std::move(active);
    s.elapsedOffsetMicroseconds = elapsed;
    return s;
}

// Flattens an entry to one readable text, such as "21 @2.000000 Microphone: hello". Just the last
// two characters of the id are kept, so ids 0x121 and 0x221 look alike here. std::to_string prints
// the offset with six decimals.
inline std::string line(const TimelineEntry& entry) {
    const std::string kind =
        entry.kind.isGap() ? "gap" : entry.kind.source() + (entry.kind.isProvisional() ? " (provisional)" : "");
    return entry.id.substr(entry.id.size() - 2) + " @" + std::to_string(entry.offset) + " " + kind + ": " +
           entry.text.str();
}

// Turning the timeline into strings lets one comparison check order, kinds and texts together, and
// a failure prints readable lines.
inline std::vector<std::string> lines(const MeetingPresentation& presentation) {
    std::vector<std::string> all;
    for (std::size_t i = 0; i < presentation.timeline.size(); ++i) all.push_back(line(presentation.timeline[i]));
    return all;
}


// Drives the model with hand-made coordinator snapshots. No test of this class calls startUp():
// receive() puts a snapshot in, and the readers below fetch the outcome, each through onMain. One
// model lives through a whole test, so its last revision, cache and notice carry over from one
// receive() to the next.
class AppModelIntakeTest : public AppModelTest {
protected:
    void SetUp() override { build({.signedIn = false, .configured = false, .accountService = false}); }

    void receive(const CoordinatorSnapshot& snapshot) {
        onMain([&] { AppModelTestAccess::receive(*model, snapshot); });
    }
    // Replaces the configuration of the running model. std::nullopt means a configuration without
    // an optimization profile, which switches off the behaviour tied to one.
    void configure(std::optional<ManagedNativeOptimizationProfile> profile) {
        onMain([&] { AppModelTestAccess::setCloudConfiguration(*model, appConfiguration(profile)); });
    }
    std::string sources() {
        return onMain([&] { return model->sourceDescription(); });
    }
    CapturePhase phase() {
        return onMain([&] { return model->phase(); });
    }
    double elapsed() {
        return onMain([&] { return model->elapsedSeconds(); });
    }
    // Returns the list by value, so a test can keep it and later ask with sharesStorageWith()
    // whether the model still publishes that same list.
    MeetingPresentationList sessions() {
        return onMain([&] { return model->sessions(); });
    }
};

// ---- Revision order -----------------------------------------------------------------------

TEST_F(AppModelIntakeTest, AnOlderRevisionChangesNothing) {
    // The saving badge needs this profile. Without it the badge would be off from the start and
    // could not show that the older snapshot was ignored.
    configure(ManagedNativeOptimizationProfile::transcriptFlowV1);
    CoordinatorSnapshot seven = coordinatorSnapshot(7, meeting(1, SessionState::recording), 12 * second);
    seven.sources = {{AudioSourceKind::microphone, SourceHealth::running}};
    seven.pendingTranscriptSaveCount = 2;
    receive(seven);
    ASSERT_TRUE(onMain([&] { return model->isSavingTranscript(); }));
    // Kept from before the stale snapshot, for the storage comparison at the end.
    const MeetingPresentationList before = sessions();

    // Revision 5 differs from 7 in everything checked below: another meeting, another phase, 40
    // instead of 12 seconds, no sources, nothing pending and an error. Whichever part leaked
    // through would fail its own expectation.
    CoordinatorSnapshot five = coordinatorSnapshot(5, meeting(2, SessionState::completed), 40 * second);
    five.lastError = "Capture failed.";
    receive(five);

    EXPECT_TRUE(onMain([&] { return model->isSavingTranscript(); }));
    EXPECT_EQ(phase(), CapturePhase::recording);
    EXPECT_EQ(elapsed(), 12.0);
    EXPECT_EQ(sources(), "Microphone: running");
    EXPECT_EQ(onMain([&] { return model->notice(); }), std::nullopt);
    EXPECT_TRUE(sessions().sharesStorageWith(before));
    // Still one cached meeting, so meeting 2 of the stale snapshot was not stored either.
    EXPECT_EQ(onMain([&] { return AppModelTestAccess::snapshots(*model).size(); }), 1u);
}

// A repeated revision serves as a clock tick. The elapsed time goes from 10 seconds to 11, but a
// tick of 9.5 does not pull it back, and the rest of the repeated snapshot is ignored.
TEST_F(AppModelIntakeTest, TheSameRevisionOnlyMovesTheElapsedTimeForward) {
    CoordinatorSnapshot first = coordinatorSnapshot(3, meeting(1, SessionState::recording), 10 * second);
    first.sources = {{AudioSourceKind::microphone, SourceHealth::running}};
    receive(first);
    const MeetingPresentationList before = sessions();

    // 9.5 seconds, half a second behind what the model already shows.
    receive(coordinatorSnapshot(3, meeting(1, SessionState::recording), 9'500'000));
    EXPECT_EQ(elapsed(), 10.0);

    // The same revision with other contents: only the elapsed time follows.
    CoordinatorSnapshot later = coordinatorSnapshot(3, meeting(1, SessionState::completed), 11 * second);
    receive(later);
    EXPECT_EQ(elapsed(), 11.0);
    // The repeat said completed and carried no sources, yet phase and sources still come from the
    // first delivery of revision 3.
    EXPECT_EQ(phase(), CapturePhase::recording);
    EXPECT_EQ(sources(), "Microphone: running");
    EXPECT_TRUE(sessions().sharesStorageWith(before));
    EXPECT_EQ(sessions()[0].elapsed, 10.0) << "the list is not rebuilt for a repeated revision";
}

// ---- Sources line and badge -----------------------------------------------------------------

TEST_F(AppModelIntakeTest, TheSourcesLineListsTheMicrophoneFirst) {
    struct Case {
        std::map<AudioSourceKind, SourceHealth> sources;
        std::string expected;
    };
    // std::map sorts by key, so the order written in an initializer never reaches the model and
    // the expected texts pin the order of the line itself. The empty case follows a filled one,
    // which also shows that sources are replaced and not merged.
    const std::vector<Case> cases = {
        {{{AudioSourceKind::systemAudio, SourceHealth::running}, {AudioSourceKind::microphone, SourceHealth::preparing}},
         "Microphone: preparing \u00b7 Computer audio: running"},
        {{}, "No capture is active."},
        {{{AudioSourceKind::microphone, SourceHealth::unavailable}}, "Microphone: unavailable"},
        {{{AudioSourceKind::systemAudio, SourceHealth::stopped}}, "Computer audio: stopped"},
    };
    // All cases run on the same model, so each needs a higher revision. With a repeated one the
    // new sources would be ignored and the line of the case before would remain.
    std::uint64_t revision = 1;
    for (const Case& c : cases) {
        CoordinatorSnapshot snapshot = coordinatorSnapshot(revision++, meeting(1, SessionState::recording));
        snapshot.sources = c.sources;
        receive(snapshot);
        EXPECT_EQ(sources(), c.expected);
    }
}

// The first case meets every condition. The others change the profile, the pending count, the
// state or the visibility, and of these only the paused meeting keeps the badge.
TEST_F(AppModelIntakeTest, TheSavingBadgeShowsOnlyForALiveVisibleMeetingWithTheBackgroundWriter) {
    struct Case {
        std::string name;
        std::optional<ManagedNativeOptimizationProfile> profile;
        std::int64_t pending;
        SessionState state;
        bool hidden;
        bool expected;
    };
    const auto writer = ManagedNativeOptimizationProfile::transcriptFlowV1;
    const std::vector<Case> cases = {
        {"writer on, recording", writer, 2, SessionState::recording, false, true},
        {"writer off", ManagedNativeOptimizationProfile::recordingReliabilityV1, 2, SessionState::recording, false, false},
        {"nothing pending", writer, 0, SessionState::recording, false, false},
        {"completed", writer, 1, SessionState::completed, false, false},
        {"paused counts as live", writer, 1, SessionState::paused, false, true},
        {"deleted here", writer, 1, SessionState::recording, true, false},
    };
    // Revision and meeting number both move on with each case: the revision so the snapshot is
    // taken, the number so that no case inherits the cached state or the hiding of another.
    std::uint64_t revision = 1;
    unsigned n = 1;
    for (const Case& c : cases) {
        configure(c.profile);
        const MeetingSnapshot m = meeting(n++, c.state);
        // Hidden before its snapshot arrives, as when a meeting is deleted while the coordinator
        // still reports it with saves pending.
        if (c.hidden) onMain([&] { AppModelTestAccess::hideMeeting(*model, m.session.id); });
        CoordinatorSnapshot snapshot = coordinatorSnapshot(revision++, m);
        snapshot.pendingTranscriptSaveCount = c.pending;
        receive(snapshot);
        EXPECT_EQ(onMain([&] { return model->isSavingTranscript(); }), c.expected) << c.name;
    }
}

// ---- Active and hidden meetings -------------------------------------------------------------

TEST_F(AppModelIntakeTest, ACompletedMeetingStaysCachedWithoutBeingActive) {
    const MeetingSnapshot recording = meeting(1, SessionState::recording);
    receive(coordinatorSnapshot(1, recording, 5 * second));
    EXPECT_EQ(onMain([&] { return model->activeSessionID(); }), recording.session.id);

    // The coordinator still names the meeting as active, but in the completed state. The model
    // takes the phase from it and yet reports no active session.
    receive(coordinatorSnapshot(2, meeting(1, SessionState::completed), 6 * second));
    EXPECT_EQ(phase(), CapturePhase::completed);
    EXPECT_EQ(onMain([&] { return model->activeSessionID(); }), std::nullopt);
    EXPECT_TRUE(onMain([&] { return AppModelTestAccess::snapshots(*model).contains(recording.session.id); }));
    ASSERT_EQ(sessions().size(), 1u);
    EXPECT_EQ(sessions()[0].phase, CapturePhase::completed);

    // With no meeting in the snapshot the phase falls back to idle. The cache is not emptied,
    // because a snapshot adds or updates its own meeting and says nothing about the others.
    receive(coordinatorSnapshot(3, std::nullopt));
    EXPECT_EQ(phase(), CapturePhase::idle);
    EXPECT_EQ(sources(), "No capture is active.");
    EXPECT_EQ(sessions().size(), 1u) << "the cached meeting stays listed";
}

TEST_F(AppModelIntakeTest, AMeetingDeletedHereIsNeitherActiveNorCachedNorListed) {
    const MeetingSnapshot m = meeting(4, SessionState::recording);
    // Hiding comes first, so the snapshot has to be filtered on arrival. Although the coordinator
    // reports a recording, the phase stays idle and nothing enters the cache or the list.
    onMain([&] { AppModelTestAccess::hideMeeting(*model, m.session.id); });
    receive(coordinatorSnapshot(1, m, 3 * second));
    EXPECT_EQ(onMain([&] { return model->activeSessionID(); }), std::nullopt);
    EXPECT_EQ(phase(), CapturePhase::idle);
    EXPECT_FALSE(onMain([&] { return AppModelTestAccess::snapshots(*model).contains(m.session.id); }));
    EXPECT_TRUE(sessions().empty());
}

// Deleting and deleted are separate states. Meeting 1 is merely marked as being deleted and
// remains in the list, while meeting 2 is hidden after it was cached, so it leaves the list but
// not the cache the assistant reads.
TEST_F(AppModelIntakeTest, AMeetingBeingDeletedStaysListedAndADeletedOneStaysWithTheAssistant) {
    receive(coordinatorSnapshot(1, meeting(1, SessionState::completed)));
    receive(coordinatorSnapshot(2, meeting(2, SessionState::completed)));
    onMain([&] {
        AppModelTestAccess::setDeleting(*model, {SessionID{numbered(1)}});
        AppModelTestAccess::hideMeeting(*model, SessionID{numbered(2)});
        // No snapshot follows the two changes, so the list is rebuilt by hand to take them in.
        AppModelTestAccess::rebuildPresentations(*model);
    });
    const MeetingPresentationList list = sessions();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, SessionID{numbered(1)});
    EXPECT_EQ(onMain([&] { return model->assistantWorkspace()->cachedMeetings()->size(); }), 2u);
}

// ---- Presentations --------------------------------------------------------------------------

TEST_F(AppModelIntakeTest, TheTimelineShowsSegmentsGapsAndUnstoredProvisionalLinesInOffsetOrder) {
    MeetingSnapshot m = meeting(1, SessionState::recording);
    // A segment and a gap at the same offset: ordered by their id texts.
    m.segments.push_back(segment(m, 0x21, AudioSourceKind::microphone, 2 * second, 3 * second, "hello"));
    // Starts at 2 seconds like the segment. Its id ends in 20 and the segment's in 21, so the gap
    // is expected first. It ends at 4 seconds, the latest closed end in this meeting.
    m.gaps.push_back(CoverageGap{numbered(0x20), m.session.id, AudioSourceKind::systemAudio, 2 * second, 4 * second,
                                 CoverageGapReason::sourceUnavailable});
    // A gap without a source and without an end: its line shows the reason alone, and its start at
    // 6 seconds must not count as an end offset later.
    m.gaps.push_back(
        CoverageGap{numbered(0x30), m.session.id, std::nullopt, 6 * second, std::nullopt, CoverageGapReason::paused});
    CoordinatorSnapshot snapshot = coordinatorSnapshot(1, m, 9 * second);
    // Only the first of the four may appear. The second carries the id of the stored segment 0x21,
    // the third is already final, and the fourth belongs to session 99, which is not the active
    // one.
    snapshot.provisional = {
        update(m.session.id, 0x40, 5 * second, "still talking"),
        update(m.session.id, 0x21, 2 * second, "hello (stored already)"),
        update(m.session.id, 0x41, 7 * second, "final", true),
        update(SessionID{numbered(99)}, 0x42, 1 * second, "another meeting"),
    };
    receive(snapshot);

    const MeetingPresentationList list = sessions();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(lines(list[0]), (std::vector<std::string>{
                                  "20 @2.000000 gap: Source unavailable \u00b7 Computer audio",
                                  "21 @2.000000 Microphone: hello",
                                  "40 @5.000000 Computer audio (provisional): still talking",
                                  "30 @6.000000 gap: Capture paused",
                              }));
    // The live meeting shows the coordinator's elapsed time.
    EXPECT_EQ(list[0].elapsed, 9.0);

    // Once it is no longer captured: the largest closed end offset.
    MeetingSnapshot done = m;
    // The segment ends at 3 seconds and the closed gap at 4, so the list has to show 4.0. The 9
    // seconds the coordinator sends again apply to a live meeting only.
    done.session.state = SessionState::completed;
    receive(coordinatorSnapshot(2, done, 9 * second));
    EXPECT_EQ(sessions()[0].elapsed, 4.0) << "the open gap does not count, the closed one does";
}

// With the recordingReliabilityV1 profile, a snapshot without an error takes back the notice an
// earlier snapshot raised. Without a profile that notice stays. In both cases a notice set from
// elsewhere has to survive.
TEST_F(AppModelIntakeTest, CoordinatorErrorsAreClearedOnlyWhenTracked) {
    struct Case {
        std::optional<ManagedNativeOptimizationProfile> profile;
        std::optional<std::string> afterClear;
    };
    const std::vector<Case> cases = {
        {ManagedNativeOptimizationProfile::recordingReliabilityV1, std::nullopt},
        {std::nullopt, "Capture failed."},
    };
    std::uint64_t revision = 1;
    for (const Case& c : cases) {
        configure(c.profile);
        CoordinatorSnapshot failing = coordinatorSnapshot(revision++, std::nullopt);
        failing.lastError = "Capture failed.";
        receive(failing);
        EXPECT_EQ(onMain([&] { return model->notice(); }), "Capture failed.");
        // The next revision carries no error. This is the moment at which a tracked notice is
        // withdrawn and an untracked one is left standing.
        receive(coordinatorSnapshot(revision++, std::nullopt));
        EXPECT_EQ(onMain([&] { return model->notice(); }), c.afterClear);
        // A notice set by someone else meanwhile stays.
        failing.revision = revision++;
        receive(failing);
        // Overwrites the coordinator's notice, so the error-free snapshot after it finds a text
        // that is not the coordinator's and must leave it alone.
        onMain([&] { model->setNotice("Renamed."); });
        receive(coordinatorSnapshot(revision++, std::nullopt));
        EXPECT_EQ(onMain([&] { return model->notice(); }), "Renamed.");
        // Clears "Renamed." so that the next case starts without a notice.
        onMain([&] { model->setNotice(std::nullopt); });
    }
}

// ---- Shared state ---------------------------------------------------------------------------

TEST_F(AppModelIntakeTest, TheCacheIsSharedWithTheAssistantAndCopiedOnlyForAnotherHolder) {
    MeetingSnapshot m = meeting(1, SessionState::recording);
    receive(coordinatorSnapshot(1, m));
    // Both helpers hand out raw pointers on purpose. Holding a shared pointer here would make the
    // test another holder of the cache and cause the very copy that the first half expects not to
    // happen.
    const auto cacheOf = [&] { return onMain([&] { return AppModelTestAccess::sharedSnapshots(*model).get(); }); };
    const auto handed = [&] { return onMain([&] { return model->assistantWorkspace()->cachedMeetings().get(); }); };
    EXPECT_EQ(handed(), cacheOf());

    // Stored in place: the same cache object, with the new segment.
    const auto* first = cacheOf();
    m.segments.push_back(segment(m, 0x10, AudioSourceKind::microphone, 0, second, "one"));
    receive(coordinatorSnapshot(2, m));
    EXPECT_EQ(cacheOf(), first);
    EXPECT_EQ(handed(), first);

    // Someone keeps the cache: the next snapshot leaves that one as it was.
    const auto kept = onMain([&] { return AppModelTestAccess::sharedSnapshots(*model); });
    // From here the test is a second holder through kept. The model has to write revision 3 into a
    // new cache object: kept still has one segment, the model's own has two, and the assistant is
    // given the new one.
    m.segments.push_back(segment(m, 0x11, AudioSourceKind::microphone, second, 2 * second, "two"));
    receive(coordinatorSnapshot(3, m));
    EXPECT_EQ(kept->at(m.session.id).segments.size(), 1u);
    EXPECT_NE(cacheOf(), kept.get());
    EXPECT_EQ(onMain([&] { return AppModelTestAccess::snapshots(*model).at(m.session.id).segments.size(); }), 2u);
    EXPECT_EQ(handed(), cacheOf());
}

// A rebuild that finds nothing changed must cost nothing: no announcement, the same list storage
// and no meeting projected again.
TEST_F(AppModelIntakeTest, AnUnchangedRebuildPublishesTheSameListWithoutAnnouncingIt) {
    receive(coordinatorSnapshot(1, meeting(1, SessionState::completed)));
    receive(coordinatorSnapshot(2, meeting(2, SessionState::recording), second));
    const MeetingPresentationList before = sessions();
    int announcements = 0;
    ObjectWillChange::Subscription subscription;
    // Subscribed after both snapshots have been taken in, so the counter sees the rebuild alone.
    onMain([&] { subscription = model->objectWillChange().subscribe([&] { ++announcements; }); });
    onMain([&] { AppModelTestAccess::rebuildPresentations(*model); });
    EXPECT_EQ(announcements, 0);
    EXPECT_TRUE(sessions().sharesStorageWith(before));
    // Zero projections in the rebuild: both presentations were reused. After the next revision of
    // meeting 2 the figure is 1, because the completed meeting 1 is still reused.
    EXPECT_EQ(onMain([&] { return AppModelTestAccess::projectedPresentations(*model); }), 0u);

    // A new revision of the live meeting projects that meeting alone.
    receive(coordinatorSnapshot(3, meeting(2, SessionState::recording), 2 * second));
    EXPECT_GT(announcements, 0);
    EXPECT_EQ(onMain([&] { return AppModelTestAccess::projectedPresentations(*model); }), 1u);
    // The callback refers to the local counter, so the subscription ends before the counter does.
    onMain([&] { subscription.cancel(); });
}

// ---- Which areas a snapshot wakes ------------------------------------------------------------

// The views of one area follow its signal alone; a snapshot that only grows
// the live transcript must wake the meeting list (and the recovery reads
// built on it), never the overlay, the capture controls or the settings.
TEST_F(AppModelIntakeTest, AGrowingTranscriptWakesOnlyTheMeetingListWhileARenameAlsoWakesItsIndex) {
    // Counts announcements by signal name. A signal that stayed silent has no entry, so comparing
    // the whole map checks both that the named ones fired exactly once and that none of the others
    // fired.
    std::map<std::string, int> heard;
    // Declared after heard and so destroyed before it, since the callbacks hold a reference to
    // that map.
    std::vector<ObjectWillChange::Subscription> subscriptions;
    onMain([&] {
        const std::vector<std::pair<std::string, ObjectWillChange*>> signals = {
            {"meetings", &model->meetingsWillChange()},       {"index", &model->meetingIndexWillChange()},
            {"recovery", &model->recoveryWillChange()},       {"navigation", &model->navigationWillChange()},
            {"capture", &model->captureWillChange()},         {"records", &model->recordsWillChange()},
            {"overlay", &model->overlayWillChange()},         {"shortcuts", &model->shortcutsWillChange()},
            {"account", &model->accountWillChange()},         {"preferences", &model->preferencesWillChange()},
            {"assistant", &model->assistantWillChange()},
        };
        for (const auto& [name, signal] : signals) {
            // The name is captured by copy because the signals vector is gone once this block
            // ends, while the callbacks are still in use.
            subscriptions.push_back(signal->subscribe([&heard, name] { ++heard[name]; }));
        }
    });
    MeetingSnapshot live = meeting(1, SessionState::recording);
    live.segments.push_back(segment(live, 10, AudioSourceKind::microphone, 0, second, "Bonjour à tous"));
    std::uint64_t revision = 1;
    // Clears the counts, sends the current state of live under the next revision and returns what
    // this one delivery woke. live is captured by reference, so edits made between two calls are
    // included.
    const auto deliver = [&](std::int64_t elapsed) {
        heard.clear();
        receive(coordinatorSnapshot(revision++, live, elapsed));
        return heard;
    };

    // The first delivery changes many things at once, so just two signals are checked here and not
    // the whole map.
    const std::map<std::string, int> started = deliver(2 * second);
    EXPECT_EQ(started.count("index"), 1u) << "a newly listed, active meeting changes the index";
    EXPECT_EQ(started.count("capture"), 1u) << "the phase became recording";

    live.segments.push_back(segment(live, 11, AudioSourceKind::systemAudio, second, 2 * second, "Привет, команда"));
    EXPECT_EQ(deliver(3 * second), (std::map<std::string, int>{{"meetings", 1}, {"recovery", 1}}));

    // The title is part of the index, so this delivery wakes the index on top of the two signals a
    // new transcript line wakes.
    live.session.title = "Planung Q3";
    EXPECT_EQ(deliver(4 * second), (std::map<std::string, int>{{"index", 1}, {"meetings", 1}, {"recovery", 1}}));
}

// ---- Incremental against full -------------------------------------------------------------

TEST_F(AppModelIntakeTest, IncrementalPresentationsEqualAFullProjectionOverRandomSnapshots) {
    // Setting NIMBRA_TEST_SEED to the number printed by a failed run repeats the same steps. The
    // value must be a number, as std::stoul throws on other text. Without the variable each run
    // draws a new seed.
    const char* fixed = std::getenv("NIMBRA_TEST_SEED");
    const std::uint32_t seed = fixed ? static_cast<std::uint32_t>(std::stoul(fixed)) : std::random_device{}();
    std::cout << "seed " << seed << '\n';
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
    // Gives 0 to n - 1. n must not be 0, because n - 1 would wrap around, so picks from a segment
    // list are made only when it is not empty.
    const auto pick = [&](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(random); };

    // meeting() adds n to the date again and n / 2 is an integer division, so the dates are 1000 +
    // n / 2. Meetings 2 and 3 share 1001, and 4 and 5 share 1002.
    std::vector<MeetingSnapshot> meetings;
    // Pairs created at the same instant: ordered by id whatever the cache's order.
    for (unsigned n = 1; n <= 6; ++n) meetings.push_back(meeting(n, SessionState::completed, 1000.0 - n + n / 2));
    // Starts above the meeting ids 1 to 6. Segments, gaps, corrections and live lines draw from
    // this one counter, so an id repeats only where the test reuses it on purpose.
    unsigned nextID = 0x100;
    std::uint64_t revision = 0;
    std::int64_t elapsedNow = 0;
    // Always the lines sent with the last new revision, which is what the full projection needs.
    // They are refilled only when a meeting grows, so a later correction or completion of another
    // meeting carries lines that are not its own.
    std::vector<TranscriptUpdate> provisional;
    // Mirrors what was hidden in the model. Nothing is ever removed, yet a hidden meeting can be
    // picked and sent again and must then stay off the list.
    std::unordered_set<SessionID> hidden;
    double listedElapsed = 0;

    for (int step = 0; step < 300; ++step) {
        MeetingSnapshot& m = meetings[pick(static_cast<unsigned>(meetings.size()))];
        // Half of the steps (0 to 4) grow a meeting, 5 corrects a line, 6 completes and renames, 7
        // hides, 8 repeats the current revision and 9 only rebuilds. A 5 on a meeting without
        // segments falls through to the plain rebuild and still sends a snapshot afterwards.
        const int action = static_cast<int>(pick(10));
        if (action <= 4) {
            // The meeting grows: segments and gaps appended, sharing storage.
            m.session.state = chance(80) ? SessionState::recording : SessionState::paused;
            // Half-second steps from 0 to 19.5 seconds; a pick of 7 gives 3.5. Segments last one
            // second, so new lines often land in the middle of the timeline, overlap others or
            // share an offset, where the id decides the order.
            const std::int64_t at = static_cast<std::int64_t>(pick(40)) * second / 2;
            if (chance(80)) {
                const unsigned segmentID = nextID++;
                const AudioSourceKind source = chance(50) ? AudioSourceKind::microphone : AudioSourceKind::systemAudio;
                m.segments.push_back(segment(m, segmentID, source, at, at + second, "line " + std::to_string(segmentID)));
                ++m.session.transcriptRevision;
            }
            if (chance(15)) {
                m.gaps.push_back(CoverageGap{numbered(nextID++), m.session.id, std::nullopt, at,
                                             chance(50) ? std::optional(at + second) : std::nullopt,
                                             CoverageGapReason::paused});
            }
            provisional.clear();
            for (unsigned i = pick(4); i > 0; --i) {
                // Some reuse a stored segment's id, some are final.
                const bool stored = chance(25) && !m.segments.empty();
                // The 0 is a placeholder that uses up no new id. It is replaced below by the id of
                // a stored segment, and such a line must not show up beside the segment.
                const unsigned id = stored ? 0 : nextID++;
                TranscriptUpdate u = update(m.session.id, id, at + second, "maybe " + std::to_string(i), chance(10));
                if (stored) u.id = m.segments[pick(static_cast<unsigned>(m.segments.size()))].id;
                provisional.push_back(std::move(u));
            }
            // Adds 0, 1 or 2 seconds, so the clock sometimes stands still but never runs
            // backwards.
            elapsedNow += static_cast<std::int64_t>(pick(3)) * second;
        } else if (action == 5 && !m.segments.empty()) {
            // A correction: a line changes inside the kept part.
            std::vector<TranscriptSegment> edited = m.segments.items();
            edited[pick(static_cast<unsigned>(edited.size()))].corrections.push_back(
                TranscriptCorrection{numbered(nextID++), "corrected " + std::to_string(step), 1, Date{2000}});
            // The list is built anew from the edited copy, unlike the appends above. An
            // incremental rebuild that assumed old lines never change would miss this correction.
            m.segments = SharedList<TranscriptSegment>(std::move(edited));
            ++m.session.transcriptRevision;
        } else if (action == 6) {
            // The meeting stops being live, so its elapsed time now comes from its end offsets. A
            // later growth step may set it back to recording.
            m.session.state = SessionState::completed;
            m.session.title = "Renamed " + std::to_string(step);
        } else if (action == 7) {
            hidden.insert(m.session.id);
            onMain([&] {
                AppModelTestAccess::hideMeeting(*model, m.session.id);
                AppModelTestAccess::rebuildPresentations(*model);
            });
        } else if (action == 8) {
            // The clock's repeat of the current revision.
            receive(coordinatorSnapshot(revision, m, elapsedNow + second));
        } else {
            onMain([&] { AppModelTestAccess::rebuildPresentations(*model); });
        }
        // Steps that may have changed a meeting need a fresh revision, otherwise the model would
        // treat the snapshot as a clock repeat and ignore its contents.
        if (action <= 6) {
            CoordinatorSnapshot snapshot = coordinatorSnapshot(++revision, m, elapsedNow);
            snapshot.provisional = provisional;
            receive(snapshot);
        }

        onMain([&] {
            // A repeated revision moves the elapsed time on without a rebuild:
            // the list shows the time of the last rebuild.
            if (action != 8) listedElapsed = model->elapsedSeconds();
            // Computes the list from the model's cache and the test's own record of hidden
            // meetings and live lines, with no earlier result to build on. It is the reference for
            // the incremental list.
            const MeetingPresentationList full = projectMeetingPresentations({
                .snapshots = AppModelTestAccess::snapshots(*model),
                .locallyDeletedSessions = hidden,
                .currentProvisional = provisional,
                .activeSessionID = model->activeSessionID(),
                .elapsedSeconds = listedElapsed,
            });
            const MeetingPresentationList& incremental = model->sessions();
            ASSERT_EQ(incremental.size(), full.size()) << "step " << step;
            for (std::size_t i = 0; i < full.size(); ++i) {
                // The fields are compared one by one before the whole presentation, so a failure
                // names the field that differs along with the step.
                ASSERT_EQ(incremental[i].id, full[i].id) << "step " << step;
                ASSERT_EQ(lines(incremental[i]), lines(full[i])) << "step " << step;
                ASSERT_EQ(incremental[i].title, full[i].title) << "step " << step;
                ASSERT_EQ(incremental[i].phase, full[i].phase) << "step " << step;
                ASSERT_EQ(incremental[i].elapsed, full[i].elapsed) << "step " << step;
                ASSERT_EQ(incremental[i].notes, full[i].notes) << "step " << step;
                ASSERT_EQ(incremental[i].transcriptRevision, full[i].transcriptRevision) << "step " << step;
                ASSERT_EQ(incremental[i].notesRevision, full[i].notesRevision) << "step " << step;
                ASSERT_EQ(incremental[i].createdAt, full[i].createdAt) << "step " << step;
                ASSERT_EQ(incremental[i], full[i]) << "step " << step;
            }
        });
        // A failed ASSERT leaves only the lambda it stands in. Without this check the loop would
        // run on and bury the first failing step under later ones.
        if (HasFatalFailure()) return;
    }
}

} // namespace intake
} // namespace nimbra::appmodeltest
