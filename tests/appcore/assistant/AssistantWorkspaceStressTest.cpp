// A seeded stress run of the assistant workspace model over everything real
// below it: the coordinator (on its own thread) over the routed store, the
// meeting store on the workspace client and the in-process workspace server
// with its fault switches, the in-memory conversation store, the scripted AI
// provider, the screen-context model and the question and notes drafts. A
// run submits questions with and without screen images, asks for notes,
// cancels, retries, edits notes, types, starts new questions, creates and
// deletes chats, brackets owner deletions and scripts server faults, then
// terminates the model, which must come to rest with nothing left behind.
//
// Every failure names its seed. NIMBRA_STRESS_SEED=<n> runs that seed alone;
// NIMBRA_STRESS_ROUNDS=<k> runs k seeds from it (from a random one without).

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "application/assistant/AssistantMeetingFixture.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "appcore/assistant/AssistantWorkspaceFixture.hpp"
#include "appcore/assistant/WorkspaceScreenImage.hpp"

namespace nimbra::workspacetest {
namespace {

using nimbra::testing::StreamScript;
using nimbra::testing::WorkspaceFault;
using namespace std::chrono_literals;

std::optional<std::uint64_t> stressNumber(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return std::nullopt;
    return std::strtoull(text, nullptr, 10);
}

std::vector<std::uint64_t> workspaceStressSeeds() {
    const auto seed = stressNumber("NIMBRA_STRESS_SEED");
    const auto rounds = stressNumber("NIMBRA_STRESS_ROUNDS");
    if (!seed && !rounds) return {11, 12, 13};
    const std::uint64_t first = seed ? *seed : std::random_device{}();
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t i = 0; i < rounds.value_or(1); ++i) seeds.push_back(first + i);
    return seeds;
}

class AssistantWorkspaceStressTest : public storetest::AssistantMeetingTest,
                                     public ::testing::WithParamInterface<std::uint64_t> {
protected:
    // Runs the main executor until `done` holds, waking the meeting store's
    // sleeps on the way.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        return h.runUntil(
            [&] {
                sleeper_.wakeAll();
                return done();
            },
            limit);
    }
    template <class F>
    auto pumpAwait(F make) {
        auto pending = h.start(std::move(make));
        if (!pump([&] { return pending->done; })) throw std::runtime_error("the call did not end");
        if (pending->failure) std::rethrow_exception(pending->failure);
        using A = std::invoke_result_t<F&>;
        if constexpr (!std::is_void_v<typename A::value_type>) return std::move(*pending->value);
    }

    void SetUp() override {
        // An ended meeting, so that notes may be asked for.
        meeting_ = storetest::RequestMeeting(SessionState::completed);
        meetings_ = makeRequestStore(std::nullopt, false);
        storeMeeting(meetings_, meeting_.meeting);
        storeNotes();
        conversations_ = InMemoryConversationRepository::make(executor(), gate_, &clock_);
        router_ = RoutedAssistantRepository::make(executor(), meetings_.store, conversations_, gate_);
        coordinator_ = makeCoordinator();

        AssistantWorkspaceModel::Options o;
        o.coordinator = coordinator_;
        o.conversations = h.onMain([&] { return ConversationLibraryModel::make(h.main, conversations_, clock_, gate_); });
        o.conversationRepository = conversations_;
        screen = h.onMain([&] { return ScreenContextModel::make(h.main, nullptr, gate_, clock_); });
        o.screenContext = screen;
        o.modeLibrary = modes;
        o.workGate = gate_;
        o.clock = &clock_;
        model = h.onMain([&] { return AssistantWorkspaceModel::make(h.main, o); });
        pumpAwait([&] { return model->initialize(); });
        h.onMain([&] {
            model->setMeetingReady(true);
            auto cached = std::make_shared<AssistantWorkspaceModel::Meetings>();
            cached->emplace(meeting_.meeting.session.id, meeting_.meeting);
            model->setCachedMeetings(std::move(cached));
        });
        // The stored notes come into the model with the meeting's history.
        pumpAwait([&] { return model->refreshHistory({meetingOwner()}, false); });
    }

    // Completed notes of the meeting, stored through the store's own calls, for the run to edit.
    void storeNotes() {
        AssistantContextSnapshot context = meeting_.fixture.context(AssistantAction::generateNotes, "");
        context.requestID = RequestID(UUID::random());
        AssistantRequestRecord record = policytest::newRecord(context);
        ASSERT_EQ(storetest::outcomeName(create(meetings_, record)), "success");
        record = storetest::advanced(record, AssistantRequestState::submitted);
        ASSERT_EQ(storetest::outcomeName(save(meetings_, record, 0)), "success");
        record = storetest::advanced(record, AssistantRequestState::completed);
        record.generatedNotes = policytest::notesFor(meeting_.fixture);
        ASSERT_EQ(storetest::outcomeName(save(meetings_, record, 1)), "success");
    }

    void TearDown() override {
        if (model && !h.onMain([&] { return model->quitting(); })) {
            auto done = h.start([&] { return model->prepareForTermination(); });
            pump([&] { return done->done; });
        }
        h.onMain([&] { model.reset(); });
        // Whatever the coordinator's thread still hands back.
        h.runUntil([] { return false; }, 50ms);
    }

    MainThreadHarness h;
    std::shared_ptr<FixedModeLibrary> modes = std::make_shared<FixedModeLibrary>();
    std::shared_ptr<ScreenContextModel> screen;
    std::shared_ptr<AssistantWorkspaceModel> model;
};

TEST_P(AssistantWorkspaceStressTest, EverythingComesToRestAfterTermination) {
    const std::uint64_t seed = GetParam();
    std::printf("assistant workspace stress: NIMBRA_STRESS_SEED=%llu\n", static_cast<unsigned long long>(seed));
    SCOPED_TRACE("NIMBRA_STRESS_SEED=" + std::to_string(seed) + " runs this seed again");
    std::mt19937_64 rng(seed);
    auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
    auto pick = [&](std::size_t size) { return std::uniform_int_distribution<std::size_t>(0, size - 1)(rng); };

    const AssistantOwner meeting = meetingOwner();
    std::vector<ConversationID> chats;
    for (int i = 0; i < 2; ++i) {
        const std::optional<ConversationID> id =
            pumpAwait([&] { return model->conversations()->create("Chat " + std::to_string(i)); });
        ASSERT_TRUE(id.has_value());
        chats.push_back(*id);
    }
    using Running = std::shared_ptr<MainThreadHarness::Pending<std::optional<AssistantRequestIdentity>>>;
    std::vector<Running> executions;
    std::vector<std::shared_ptr<MainThreadHarness::Pending<void>>> chores;
    const std::string notesReply = AssistantRecordPolicy::encode(policytest::notesFor(meeting_.fixture));
    int counter = 0;

    auto owners = [&] {
        std::vector<AssistantOwner> all{meeting};
        for (const ConversationID& chat : chats) all.push_back(AssistantOwner::conversation(chat));
        return all;
    };
    auto stream = [&](const AssistantRequestIdentity& identity, bool notes) {
        StreamScript script = StreamScript().started().delta(notes ? notesReply : "Answer " + std::to_string(++counter));
        if (!notes && chance(15)) {
            script.failed(AssistantFailureCode::network);
        } else {
            script.completed();
        }
        provider_->scriptStream(identity, std::move(script));
    };
    // Executes a reserved command in the background; a refusal to reserve is part of the run.
    auto launch = [&](const std::function<AssistantWorkspaceCommand()>& prepare, bool script, bool notes) {
        std::optional<AssistantWorkspaceCommand> command;
        h.onMain([&] {
            try {
                command = prepare();
            } catch (...) {
            }
        });
        if (!command) return;
        if (script && command->core->requestIdentity()) stream(*command->core->requestIdentity(), notes);
        executions.push_back(h.start([this, c = *command] { return model->execute(c); }));
    };
    auto records = [&] {
        return h.onMain([&] {
            std::vector<AssistantWorkspaceModel::RecordPointer> all;
            for (const auto& [identity, record] : model->records()) all.push_back(record);
            return all;
        });
    };

    // Operations by weight: questions most, owner deletions least.
    std::discrete_distribution<int> operations({30, 10, 8, 8, 12, 8, 5, 5, 3, 6, 5});
    for (int step = 0; step < 80; ++step) {
        const int op = operations(rng);
        const std::vector<AssistantOwner> available = owners();
        const AssistantOwner owner = available[pick(available.size())];
        switch (op) {
        case 0: { // a question, typed into the draft or passed, with or without the screen
            const bool withImage = chance(40);
            const bool fromDraft = chance(50);
            const std::string text = "Question " + std::to_string(++counter) + "?";
            h.onMain([&] {
                if (withImage) (void)screen->attachForTesting(workspaceScreenImage(owner, clock_.now()));
                if (fromDraft) (void)model->drafts()->updateQuestion(text, owner);
            });
            launch(
                [&] {
                    const AssistantSubmissionIntent intent = model->captureIntent(
                        owner, AssistantAction::ask, fromDraft ? std::nullopt : std::optional<std::string>(text), false,
                        std::nullopt, true, {});
                    return model->prepareSubmission(intent);
                },
                true, false);
            break;
        }
        case 1: // notes of the meeting
            launch(
                [&] {
                    return model->prepareSubmission(model->captureIntent(meeting, AssistantAction::generateNotes,
                                                                         std::nullopt, false, std::nullopt, false, {}));
                },
                true, true);
            break;
        case 2: { // cancel something that runs
            const std::vector<AssistantRequestIdentity> active =
                h.onMain([&] { return std::vector<AssistantRequestIdentity>(model->active().begin(), model->active().end()); });
            if (active.empty()) break;
            const AssistantRequestIdentity target = active[pick(active.size())];
            if (chance(50) && h.onMain([&] { return model->cancelUnclaimed(target); })) break;
            launch([&] { return model->prepareCancel(target); }, false, false);
            break;
        }
        case 3: { // retry something that ended without an answer
            std::vector<AssistantRequestIdentity> ended;
            for (const auto& record : records()) {
                if (record->state == AssistantRequestState::failed || record->state == AssistantRequestState::cancelled) {
                    ended.push_back(record->identity());
                }
            }
            if (ended.empty()) break;
            const AssistantRequestIdentity target = ended[pick(ended.size())];
            const bool notes = h.onMain([&] {
                const AssistantRequestRecord* held = model->record(target);
                return held && held->context().action == AssistantAction::generateNotes;
            });
            launch([&] { return model->prepareRetry(target); }, true, notes);
            break;
        }
        case 4: { // edit and save generated notes
            std::vector<AssistantRequestIdentity> withNotes;
            for (const auto& record : records()) {
                if (record->generatedNotes) withNotes.push_back(record->identity());
            }
            if (withNotes.empty()) break;
            const AssistantRequestIdentity target = withNotes[pick(withNotes.size())];
            const std::string text = "Edited notes " + std::to_string(++counter);
            h.onMain([&] {
                (void)model->openGeneratedEditor(target);
                (void)model->drafts()->updateGenerated(text, target);
            });
            if (chance(20)) {
                h.onMain([&] { (void)model->drafts()->discardGenerated(target); });
                break;
            }
            launch([&] { return model->prepareGeneratedEdit(GeneratedNotesSaveIntent{target, text}); }, false, false);
            break;
        }
        case 5: // typing, or a new question
            h.onMain([&] {
                if (chance(50)) {
                    (void)model->drafts()->updateQuestion("Draft " + std::to_string(++counter), owner);
                } else {
                    model->newQuestion(owner);
                }
            });
            break;
        case 6: { // a new chat
            const std::optional<ConversationID> id =
                pumpAwait([&] { return model->conversations()->create("Chat " + std::to_string(++counter)); });
            if (id) chats.push_back(*id);
            break;
        }
        case 7: { // a chat deleted, or its deletion failing
            if (chats.size() < 2) break;
            const std::size_t index = pick(chats.size());
            const ConversationID chat = chats[index];
            const bool really = chance(70);
            if (really) chats.erase(chats.begin() + static_cast<std::ptrdiff_t>(index));
            chores.push_back(h.start([this, chat, really]() -> boost::asio::awaitable<void> {
                const AssistantOwner gone = AssistantOwner::conversation(chat);
                co_await model->beginDeletion(gone);
                bool deleted = false;
                if (really) {
                    if (const std::optional<std::uint64_t> revision = model->conversations()->beginDeletion(chat)) {
                        deleted = co_await model->conversations()->deleteConversation(chat, *revision);
                    }
                }
                co_await model->endDeletion(gone, deleted);
            }));
            break;
        }
        case 8: // the meeting's deletion begins, and its store deletion fails
            chores.push_back(h.start([this, meeting]() -> boost::asio::awaitable<void> {
                co_await model->beginDeletion(meeting);
                co_await model->endDeletion(meeting, false);
            }));
            break;
        case 9: { // the workspace server misbehaves once
            const std::vector<WorkspaceFault> faults{
                WorkspaceFault::closeAfterApplying("put"),     WorkspaceFault::closeAfterApplying("admit"),
                WorkspaceFault::closeBeforeApplying("put"),    WorkspaceFault::throttle("put"),
                WorkspaceFault::throttle("get"),               WorkspaceFault::errorReply("put", 503, "unavailable"),
                WorkspaceFault::errorReply("admit", 503, "unavailable"),
                WorkspaceFault::errorReply("put", 409, "conflict"), WorkspaceFault::delayed("put", 3ms),
                WorkspaceFault::leaseHeldByOtherWriter("put"),
            };
            server().scriptFaults({faults[pick(faults.size())]});
            break;
        }
        default: // time passes
            clock_.advance(1s);
            break;
        }
        // Let some of it run before the next step: a little, or until at most one execution still runs.
        if (chance(50)) {
            pump([] { return false; }, std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 8)(rng)));
        } else {
            pump(
                [&] {
                    return std::count_if(executions.begin(), executions.end(),
                                         [](const Running& running) { return !running->done; }) <= 1;
                },
                200ms);
        }
    }

    // Termination while work may still run.
    auto terminating = h.start([this] { return model->prepareForTermination(); });
    ASSERT_TRUE(pump([&] { return terminating->done; })) << "termination did not end";
    ASSERT_FALSE(terminating->failure);
    // Every waiter was resumed: each execution and bracket ended.
    ASSERT_TRUE(pump([&] {
        for (const Running& running : executions) {
            if (!running->done) return false;
        }
        for (const auto& chore : chores) {
            if (!chore->done) return false;
        }
        return true;
    })) << "an execution or deletion never ended";
    std::size_t answered = 0;
    for (const Running& running : executions) {
        EXPECT_FALSE(running->failure) << "execute never throws";
        if (running->value && running->value->has_value()) ++answered;
    }
    std::size_t notesEdited = 0;
    for (const auto& record : records()) {
        if (!record->notesEdits.empty()) ++notesEdited;
    }
    std::printf("  %zu commands executed, %zu brought a request, %zu records held, %zu with edited notes, "
                "%zu chats left\n",
                executions.size(), answered, records().size(), notesEdited, chats.size());
    EXPECT_GT(answered, 0u) << "the run never got a request through";
    for (const auto& chore : chores) EXPECT_FALSE(chore->failure);
    // A lease renewal the last wake-up started holds a gate lease of the
    // store's own until its pass ends and the heartbeat sleeps again.
    if (inspect(meetings_.store).heartbeatRunning) {
        EXPECT_TRUE(sleeper_.waitForParked(1)) << "the store's heartbeat never rested";
    }

    h.onMain([&] {
        EXPECT_TRUE(model->pending().empty());
        EXPECT_TRUE(model->preparedCommands().empty());
        EXPECT_TRUE(model->executingCommands().empty());
        EXPECT_TRUE(model->openWork().empty());
        EXPECT_FALSE(model->conversations()->hasWork()) << "a library work token is still open";
        EXPECT_FALSE(model->drafts()->hasPendingCommand()) << "a draft still waits for its command";
        EXPECT_FALSE(screen->hasWork());
    });
    const ApplicationWorkGateSnapshot held = gate_->snapshot();
    EXPECT_TRUE(held.activeLeaseIDs.empty());
    EXPECT_TRUE(held.activePrimaryCommandIDs.empty());
    EXPECT_TRUE(held.unclaimedPrimaryCommandIDs.empty());
    // The only writes the gate still lists are those the coordinator lists as unresolved.
    EXPECT_EQ(held.unresolvedWrites.size(), run(coordinator_->snapshot()).writeIssues.size());
}

INSTANTIATE_TEST_SUITE_P(Seeds, AssistantWorkspaceStressTest, ::testing::ValuesIn(workspaceStressSeeds()),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                             return "seed" + std::to_string(info.param);
                         });

} // namespace
} // namespace nimbra::workspacetest
