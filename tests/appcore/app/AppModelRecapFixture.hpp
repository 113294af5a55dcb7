#pragma once

// The application model's fixture for the live recap and the exports: the
// signed-in model over the real workspace client and coordinators, with the
// scripted provider behind its background facet (the recap's requests), a
// live meeting fed as coordinator snapshots, the recap log lines, and a
// recording export chooser that answers as the test says (optionally doing
// something while its panel is "open").
//
//     buildRecap();                          // latencyFlowV7: the recap is on
//     feed(50);                              // the live meeting with 50 usable segments
//     EXPECT_EQ(recapLines(), (std::vector<std::string>{"recap_block_completed block=0 …"}));

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "appcore/app/AppModelFixture.hpp"
#include "appcore/app/MeetingRecapLog.hpp"
#include "application/notes/MeetingRecapStore.hpp"
#include "support/app/AppModelTestAccess.hpp"
#include "support/assistant/ScriptedBackgroundProvider.hpp"

namespace nimbra::appmodeltest {

class AppModelRecapTest : public AppModelTest {
protected:
    struct ChooserCall {
        std::string title;
        std::string fileName;
        bool markdown = false;
    };

    // The recap needs a profile from latencyFlowV7 on; none turns it off.
    void buildRecap(std::optional<ManagedNativeOptimizationProfile> profile =
                        ManagedNativeOptimizationProfile::latencyFlowV7,
                    ModelOptions options = {}) {
        options.profile = profile;
        AppModel::Environment e = environment(options);
        e.cloudAssistantProvider = background_;
        e.exportDestinationChooser = [this](std::string title, std::string fileName,
                                            bool markdown) -> boost::asio::awaitable<std::optional<std::filesystem::path>> {
            chooserCalls.push_back(ChooserCall{std::move(title), std::move(fileName), markdown});
            if (whilePanelOpen) whilePanelOpen();
            co_return chooserAnswer;
        };
        if (realWriter) e.exportFileWriter = atomicExportFileWriter();
        model = onMain([&] { return AppModel::make(std::move(e)); });
    }

    // ---- The live meeting ----

    static constexpr std::int64_t second = 1'000'000;

    MeetingSnapshot liveMeeting(SessionID id, std::int64_t segments, SessionState state = SessionState::recording) {
        CaptureConfiguration capture;
        capture.sources = {AudioSourceKind::microphone, AudioSourceKind::systemAudio};
        capture.localeIdentifier = "en-US";
        capture.bufferDurationSeconds = 4;
        MeetingSnapshot meeting;
        meeting.session = SessionRecord(id, "Live", Date{1000.0}, capture, std::nullopt);
        meeting.session.state = state;
        // One capture run, still open, that every segment belongs to.
        const CaptureGenerationRecord run(generationID, id, 0, 0);
        meeting.generations = std::vector<CaptureGenerationRecord>{run};
        std::vector<TranscriptSegment> list;
        for (std::int64_t i = 0; i < segments; ++i) {
            TranscriptSegment segment;
            segment.id = SegmentID::make();
            segment.sessionID = id;
            segment.generationID = generationID;
            segment.source = i % 2 == 0 ? AudioSourceKind::microphone : AudioSourceKind::systemAudio;
            // Passage i spans [1.25 i, 1.25 i + 1] seconds.
            segment.startOffsetMicroseconds = i * 1'250'000;
            segment.endOffsetMicroseconds = i * 1'250'000 + second;
            segment.recognizedText = "Passage " + std::to_string(i) + " of the weekly planning discussion.";
            list.push_back(std::move(segment));
        }
        meeting.segments = std::move(list);
        return meeting;
    }

    // The coordinator's next snapshot, with `meeting` live.
    void feedMeeting(const MeetingSnapshot& meeting) {
        CoordinatorSnapshot snapshot;
        snapshot.revision = ++revision_;
        snapshot.active = meeting;
        onMain([&] { AppModelTestAccess::receive(*model, snapshot); });
    }
    void feed(std::int64_t segments) { feedMeeting(liveMeeting(liveID, segments)); }

    std::shared_ptr<MeetingRecapStore> recapStore() { return inspect().meetingRecapStore; }
    AppModelTestAccess::MeetingRecapInspection recap() {
        return onMain([&] { return AppModelTestAccess::meetingRecap(*model); });
    }
    std::vector<std::string> recapLines() const {
        return log_->lines(meetingRecapLogger.subsystem(), meetingRecapLogger.category());
    }
    // Runs the main executor until the attempt in flight (if any) has ended.
    void settleRecap() {
        ASSERT_TRUE(runUntil([&] { return !AppModelTestAccess::meetingRecap(*model).attemptRunning; }));
    }
    // Moves the clock and lets what it woke run.
    void advance(std::chrono::nanoseconds by) {
        clock_.advance(by);
        main.runUntilIdle();
        settleRecap();
    }
    std::size_t recapRequests() const { return background_->backgroundStreamCount(); }

    std::shared_ptr<testing::ScriptedBackgroundProvider> background_ =
        std::make_shared<testing::ScriptedBackgroundProvider>(provider_);
    SessionID liveID = SessionID::make();
    GenerationID generationID = GenerationID::make();

    // ---- The export chooser ----
    std::vector<ChooserCall> chooserCalls;
    std::optional<std::filesystem::path> chooserAnswer;
    std::function<void()> whilePanelOpen;
    // Set before building: the model writes through the default (atomic) writer.
    bool realWriter = false;

private:
    std::uint64_t revision_ = 0;
};

} // namespace nimbra::appmodeltest
