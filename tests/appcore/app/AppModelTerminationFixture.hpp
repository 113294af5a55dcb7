#pragma once

// The quit's fixture: the signed-in model with saved meetings made the
// application's way (AppModelRecordsTest), the console's capture commands,
// ports that write every call into one shared record together with the
// model's state at that moment, and the check every quit scenario ends with:
// no work of any kind left.
//
//     startRecording();
//     quit();                                   // prepareForTermination() to its end
//     expectNothingLeftAfterQuit();

#include <memory>
#include <string>
#include <vector>

#include "appcore/app/AppModelRecordsFixture.hpp"
#include "appcore/screen/ScreenContextModel.hpp"
#include "persistence/meetings/MeetingDocuments.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra::appmodeltest {
namespace terminationtest {

// One port call, with what the model showed when it came.
struct PortCall {
    std::string name;
    CapturePhase phase = CapturePhase::idle;
    bool operator==(const PortCall&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const PortCall& call) {
    return out << call.name << "@" << rawValue(call.phase);
}

// The shared record of port calls; reads the model's phase on the main thread.
struct PortRecord {
    std::vector<PortCall> calls;
    std::weak_ptr<AppModel> model;

    void add(std::string name) {
        const auto current = model.lock();
        calls.push_back({std::move(name), current ? current->phase() : CapturePhase::idle});
    }
    std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const PortCall& call : calls) all.push_back(call.name);
        return all;
    }
};

class RecordingHotKeys final : public GlobalKeyboardShortcutService {
public:
    explicit RecordingHotKeys(std::shared_ptr<PortRecord> record) : record_(std::move(record)) {}
    std::map<KeyboardShortcutAction, KeyboardShortcutRegistrationState> configure(
        const std::vector<KeyboardShortcutBinding>&, UUID, std::function<void(GlobalKeyboardShortcutEvent)>) override {
        return {};
    }
    void unregisterAll() override { record_->add("hotKeys.unregisterAll"); }

private:
    std::shared_ptr<PortRecord> record_;
};

class RecordingKeyMonitor final : public LocalKeyboardMonitor {
public:
    explicit RecordingKeyMonitor(std::shared_ptr<PortRecord> record) : record_(std::move(record)) {}
    std::shared_ptr<void> addKeyDownMonitor(std::function<bool(const LocalKeyDown&)>) override {
        // The token's end is the monitor's removal.
        return std::shared_ptr<void>(new int(0), [record = record_](void* token) {
            record->add("keyMonitor.removed");
            delete static_cast<int*>(token);
        });
    }

private:
    std::shared_ptr<PortRecord> record_;
};

class RecordingPrivacy final : public WindowCapturePrivacyController {
public:
    explicit RecordingPrivacy(std::shared_ptr<PortRecord> record) : record_(std::move(record)) {}
    bool available() const override { return false; }
    bool enabled() const override { return false; }
    void setEnabled(bool) override {}
    void finish() override { record_->add("privacy.finish"); }

private:
    std::shared_ptr<PortRecord> record_;
};

class RecordingInterruptions final : public SystemInterruptions {
public:
    explicit RecordingInterruptions(std::shared_ptr<PortRecord> record) : record_(std::move(record)) {}
    void start(SystemInterruptionHandlers given) override { handlers = std::move(given); }
    void setRecording(bool) override {}
    void stop() override { record_->add("interruptions.stop"); }
    void releaseShutdownDelay() override { record_->add("interruptions.releaseShutdownDelay"); }

    SystemInterruptionHandlers handlers;

private:
    std::shared_ptr<PortRecord> record_;
};

class AppModelTerminationTest : public AppModelRecordsTest {
protected:
    // The records fixture's model, over the recording ports.
    void SetUp() override {
        AppModel::Environment e = environment(ModelOptions{});
        e.cloudAssistantProvider = background_;
        e.globalKeyboardService = std::make_shared<RecordingHotKeys>(record_);
        e.keyboardMonitor = std::make_shared<RecordingKeyMonitor>(record_);
        e.windowCapturePrivacy = std::make_shared<RecordingPrivacy>(record_);
        e.systemInterruptions = interruptionsPort_;
        model = onMain([&] { return AppModel::make(std::move(e)); });
        record_->model = model;
        startUp();
        coordinator_ = inspect().coordinator;
        ASSERT_TRUE(coordinator_);
        ASSERT_TRUE(onMain([&] { return model->storageReady(); }));
    }

    // A meeting left recording keeps the capture's stream, and with it the
    // actors' thread, alive: stop it before the model closes.
    // A quit the user abandoned leaves its work running too (a refresh the
    // server still holds), and that work's answer comes back through the
    // main executor: let it end before the fixture takes the executor down.
    void TearDown() override {
        if (!model) return;
        runUntil([&] { return AppModelTestAccess::openAccountWork(*model).empty(); }, std::chrono::seconds(10));
        capture_->releaseHung();
        const std::shared_ptr<SessionCoordinator> running = coordinator_;
        if (running && onMain([&] { return isActive(model->phase()); })) {
            try {
                await([&] { return running->stop(); });
            } catch (...) {
            }
        }
    }

    // Starts a meeting through the console's start, with two final lines.
    SessionID startRecording() {
        EXPECT_TRUE(runUntil([&] { return model->canStartSession(); })) << "the capture never became startable";
        onMain([&] { model->dispatchStartSession(); });
        EXPECT_TRUE(runUntil([&] {
            return model->phase() == CapturePhase::recording && !model->sessionStartFlight() && !model->isBusy();
        })) << "the meeting never recorded";
        const auto generation = capture_->latest();
        EXPECT_TRUE(generation->emitFinalLines({"We agreed on the budget.", "Ship on Friday."}));
        EXPECT_TRUE(runUntil([&] {
            return AppModelTestAccess::latestActiveSnapshot(*model) &&
                   AppModelTestAccess::latestActiveSnapshot(*model)->segments.size() == 2;
        }));
        clock_.advance(std::chrono::seconds(3));
        return generation->identity().sessionID;
    }

    // Types `text` into the meeting's notes draft, unsaved.
    void typeNotes(SessionID id, const std::string& text) {
        onMain([&] {
            ASSERT_TRUE(model->openMeetingNotesDraft(id));
            ASSERT_TRUE(model->meetingNotesDrafts()->update(text, id));
        });
    }

    template <class F>
    auto launchOnMain(F make) {
        return workspacetest::MainThreadHarness::start(std::move(make));
    }
    // The drain, started now; the test acts while it waits.
    std::shared_ptr<workspacetest::MainThreadHarness::Pending<void>> beginQuit() {
        return launchOnMain([this] { return model->prepareForTermination(); });
    }

    // The whole drain, to its end.
    void quit() {
        await([&] { return model->prepareForTermination(); });
    }

    // What every quit ends with: torn down, and no work of any kind left.
    void expectNothingLeftAfterQuit() {
        EXPECT_TRUE(runUntil([&] {
            return AppModelTestAccess::openAccountWork(*model).empty() && !model->sessionStopFlight() &&
                   !model->preparedCaptureCommand() && !model->meetingNotesDrafts()->hasPendingSaves();
        })) << "open work: "
            << AccountMutationTracking::describe(onMain([&] { return AppModelTestAccess::openAccountWork(*model); }));
        onMain([&] {
            EXPECT_TRUE(AppModelTestAccess::inspect(*model).terminationInProgress);
            EXPECT_FALSE(model->preparedCaptureCommand());
            EXPECT_FALSE(model->sessionStopFlight());
            EXPECT_FALSE(model->sessionControlFlight());
            EXPECT_FALSE(isActive(model->phase()));
            EXPECT_EQ(AppModelTestAccess::sessionMutationBindingCount(*model), 0u);
            EXPECT_TRUE(model->meetingNotesDrafts()->preparedSaves().empty());
            EXPECT_FALSE(model->screenContext()->hasWork());
            EXPECT_TRUE(model->terminationStillFinishing().empty());
            EXPECT_EQ(AppModelTestAccess::inspect(*model).workspaceObserverCount, 0u);
            EXPECT_FALSE(AppModelTestAccess::inspect(*model).localKeyboardMonitorInstalled);
        });
        EXPECT_TRUE(gate_->snapshot().unclaimedPrimaryCommandIDs.empty());
        EXPECT_TRUE(gate_->snapshot().activePrimaryCommandIDs.empty());
    }

    // The meeting as the workspace server holds it; the model's own store
    // is closed once the quit has drained.
    MeetingSnapshot serverMeeting(SessionID id) {
        const auto row = server().storedDocument(accountA, "sessions", MeetingDocuments::meetingDocumentID(id));
        if (!row) throw std::runtime_error("no stored meeting");
        CloudWorkspaceDocument document;
        document.id = row->id;
        document.revision = row->revision;
        document.data = row->data;
        document.summary = row->summary;
        document.active = row->active;
        return MeetingDocuments::decodedMeeting(document, id);
    }

    std::vector<std::string> quitLines() {
        return log_->lines(AppModel::terminationLogger.subsystem(), AppModel::terminationLogger.category());
    }

    std::shared_ptr<PortRecord> record_ = std::make_shared<PortRecord>();
    std::shared_ptr<RecordingInterruptions> interruptionsPort_ = std::make_shared<RecordingInterruptions>(record_);
};

} // namespace terminationtest
} // namespace nimbra::appmodeltest
