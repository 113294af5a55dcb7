// Typed notes of the running meeting whose save went out as storage stopped
// and was never answered: the console says they could not be saved, the
// meeting records on, the coordinator sends them again once storage
// answers, and the banner goes when they are saved.

#include <chrono>
#include <optional>
#include <string>

#include "appcore/app/AppModelTerminationFixture.hpp"
#include "support/app/AppModelTestAccess.hpp"
#include "support/workspace/WorkspaceServer.hpp"

namespace nimbra::appmodeltest {
namespace notesoutagetest {
namespace {

using nimbra::testing::WorkspaceFault;
using terminationtest::AppModelTerminationTest;
using namespace std::chrono_literals;

constexpr std::string_view notSavedPrefix = "Notes could not be saved.";

class AppModelNotesOutageTest : public AppModelTerminationTest {
protected:
    // Storage answers every save that it is unavailable until it is told
    // otherwise (the documents stay as they are).
    void storageUnavailable() {
        std::vector<WorkspaceFault> unavailable;
        for (int i = 0; i < 400; ++i) unavailable.push_back(WorkspaceFault::errorReply("put", 503, "unavailable"));
        server().scriptFaults(std::move(unavailable));
    }

    // Advances the clock in steps until `done` holds: the held saves retry
    // on it.
    bool passTimeUntil(const std::function<bool()>& done, int steps = 200) {
        for (int step = 0; step < steps; ++step) {
            if (runUntil(done, 50ms)) return true;
            clock_.advance(1s);
        }
        return runUntil(done, 50ms);
    }

    // Types the notes and saves them through the editor's own entry.
    bool typeAndSave(SessionID id, const std::string& text) {
        typeNotes(id, text);
        const auto prepared = onMain([&] { return model->prepareNotesDraftSave(id, false); });
        EXPECT_TRUE(prepared);
        if (!prepared) return false;
        return await([&] { return model->saveNotes(prepared, CancellationToken()); });
    }

    std::optional<std::string> notice() {
        return onMain([&] { return model->notice(); });
    }
    bool showsNotSaved() {
        const auto shown = notice();
        return shown && shown->starts_with(notSavedPrefix);
    }
};

TEST_F(AppModelNotesOutageTest, NotesUnansweredInAnOutageAreSavedOnceStorageAnswersAndTheirBannerGoes) {
    const SessionID id = startRecording();
    ASSERT_TRUE(runUntil([&] { return serverMeeting(id).segments.size() == 2; }));

    // The put goes out and its connection closes unanswered; storage stays
    // away.
    server().scriptFaults({WorkspaceFault::closeBeforeApplying("put")});
    EXPECT_FALSE(typeAndSave(id, "Budget: ask Dana"));
    storageUnavailable();
    ASSERT_TRUE(showsNotSaved()) << notice().value_or("<no notice>");
    // The outage goes on through a few retries; the meeting records on and
    // the banner stays.
    const std::size_t exchanges = server().exchangeCount();
    EXPECT_TRUE(passTimeUntil([&] { return server().exchangeCount() >= exchanges + 2; }));
    EXPECT_TRUE(showsNotSaved()) << notice().value_or("<no notice>");
    EXPECT_EQ(onMain([&] { return model->phase(); }), CapturePhase::recording);

    server().clearFaults();
    EXPECT_TRUE(passTimeUntil([&] { return serverMeeting(id).noteText() == "Budget: ask Dana"; }))
        << "the notes were never sent again";
    EXPECT_TRUE(runUntil([&] { return !notice().has_value(); })) << notice().value_or("");
    EXPECT_EQ(onMain([&] { return model->phase(); }), CapturePhase::recording);
    EXPECT_EQ(onMain([&] { return model->sessions().find(id)->notes; }), "Budget: ask Dana");
}

} // namespace
} // namespace notesoutagetest
} // namespace nimbra::appmodeltest
