/*
 * Eight threads each run the same round 150 times against one shared work gate. A round reserves
 * work of a kind picked from its thread and iteration numbers, wraps the permit in an ownership,
 * then withdraws the admission or claims it and puts the permit's core and native parts to use. It
 * closes the ownership before finishing the claimed root lease. Rounds report through atomic
 * counters, which the main thread checks once the workers are joined, together with the emptiness
 * of the gate.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "application/assistant/AssistantTestSupport.hpp"
#include "application/workgate/WorkGateTestSupport.hpp"
#include "application/assistant/AssistantCommands.hpp"

namespace nimbra::assistantstresstest {
namespace {

using namespace assistanttest;
using workgatetest::eventually;
using Kind = AssistantReservationKind;
using Role = AssistantProviderWorkRole;

constexpr Kind kinds[] = {Kind::request, Kind::storage,    Kind::repair,           Kind::context,
                          Kind::readiness, Kind::credential, Kind::credentialRemoval};

// Real threads reserve, claim, lend, write, cancel, wait for key removals
// (some waits cancelled from other threads) and close, all at once. Whatever
// was refused on the way, nothing may be left in the gate at the end.
TEST(AssistantStress, ConcurrentAssistantWorkLeavesAnEmptyGate) {
    auto gate = std::make_shared<ApplicationWorkGate>();
    constexpr int threadCount = 8;
    constexpr int iterations = 150;
    std::atomic<int> admitted{0};
    std::atomic<int> refused{0};
    std::atomic<int> unexpected{0};
    std::atomic<int> removalsReady{0};
    std::atomic<int> removalsCancelled{0};

    auto once = [&](int t, int i) {
        // The sum walks through the seven kinds, so neighbouring threads work on different ones: t
        // = 3, i = 5 gives 8 % 7 = 1, storage.
        const Kind kind = kinds[static_cast<std::size_t>(t + i) % std::size(kinds)];
        std::optional<AssistantRequestIdentity> request;
        if (kind == Kind::request) {
            // Three owners and fifty request numbers make identities recur: t = 0, i = 0 and t =
            // 5, i = 100 both build owner 1, request 0.
            request = meetingRequest(static_cast<std::uint8_t>(1 + (t + i) % 3), static_cast<std::uint8_t>(i % 50));
        }
        std::shared_ptr<AssistantOwnership> ownership;
        try {
            // Seven shares no factor with 2 or 11, so within 150 rounds a thread tries each kind
            // with all four combinations of the two flags.
            auto permit = gate->prepareAssistantReservation(kind, freshCommand(), request, i % 2 == 0, i % 11 == 0);
            ownership = AssistantOwnership::make(gate, std::move(permit), request);
        } catch (const Error&) {
            ++refused;
            return;
        }
        ++admitted;
        const auto& permit = ownership->permit();
        if (i % 7 == 0) { // never claimed: withdrawn
            // No other thread holds this round's permit, so withdrawing its admission must
            // succeed. There is no root lease on this path, hence close without finish.
            if (gate->revokeAssistantAdmission(permit, permit.admission(), true) != PrimaryAdmissionRevocation::revoked) {
                ++unexpected;
            }
            ownership->close();
            return;
        }
        const ApplicationWorkLease root = gate->claimAssistantAdmission(permit, permit.admission());
        try {
            if (!permit.core().empty()) {
                auto credit = ownership->core()->borrow();
                try {
                    const auto write = gate->acceptAssistantWrite(permit, credit->lease());
                    gate->resolveWrite(write, AcceptedWriteResolution::repositoryAcknowledged, credit->lease());
                } catch (const AssistantWorkError&) {
                    // kinds without write slots
                }
                ownership->core()->returned(credit->token(), credit->lease());
            }
            if (!permit.native().empty()) {
                try {
                    auto api = ownership->native()->borrow(Role::apiReceiver);
                    if (kind == Kind::request) api->fork(Role::cleanupWorker)->finish();
                    try {
                        api->fork(Role::credentialReceiver)->finish();
                    } catch (const AssistantWorkError&) {
                        // a key removal stands beside this attempt
                    }
                    api->finish();
                } catch (const CancellationError&) {
                }
            }
            if (kind == Kind::request && i % 3 == 0) {
                auto cancel = ownership->native()->control();
                if (cancel) {
                    const auto command = cancel->prepareCancel();
                    gate->finish(command->claim(*gate));
                }
                try {
                    gate->beginAssistantCompletion(permit);
                } catch (const CancellationError&) {
                }
            }
            if (kind == Kind::credentialRemoval) {
                std::atomic<int> completions{0};
                // The callback raises completions last, so once the poll below sees it the tally
                // is already made. The counter is a local captured by reference, so the round
                // waits for the callback before leaving this block.
                auto wait = std::make_shared<AssistantKeyRemovalWait>([&](std::exception_ptr error) {
                    if (error) {
                        ++removalsCancelled;
                    } else {
                        ++removalsReady;
                    }
                    ++completions;
                });
                gate->awaitAssistantKeyRemovalReady(permit, wait);
                if (i % 2 == 0) std::thread([&] { gate->cancelKeyRemovalWait(wait); }).join();
                if (!eventually([&] { return completions.load() > 0; })) {
                    gate->cancelKeyRemovalWait(wait);
                    ++unexpected;
                }
                // A wait that is both cancelled and ready must still report once.
                if (completions.load() != 1) ++unexpected;
            }
        } catch (...) {
            // Counted instead of rethrown, so that the close and finish below still run.
            ++unexpected;
        }
        ownership->close();
        gate->finish(root);
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < iterations; ++i) once(t, i);
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(unexpected.load(), 0);
    // Asks for more than 300 of the 1200 rounds, so the test cannot pass by having nearly
    // everything refused.
    EXPECT_GT(admitted.load(), threadCount * iterations / 4);
    EXPECT_GT(removalsReady.load() + removalsCancelled.load(), 0);
    expectEmptyGate(*gate);
}

} // namespace
} // namespace nimbra::assistantstresstest
