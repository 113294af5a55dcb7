/*
 * Lets tests written as plain sequential code call coroutine stores: each call is spawned on an
 * io_context run by one background thread while the test thread blocks on a future. attempt does
 * this and keeps either the value or the exception; ended reduces that to a name and run insists
 * on the value. The conversation helpers build on run and reload the builder's snapshot after
 * writes it did not make itself. Because these helpers block, they must not be called from a
 * coroutine on the io_context thread, which would then wait for itself.
 */
#pragma once

// The fixture of the request and conversation store tests: an executor
// thread, one work gate, a manual clock, the real in-memory conversation
// store on that gate, and helpers that run a store call and name how it
// ended ("success", "conversation:capacityExceeded", "repository:invalidRecord",
// "work:invalidPurpose", "cancellation", ...).

#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "application/assistant/AssistantDirectCalls.hpp"
#include "application/assistant/AssistantStoreOperation.hpp"
#include "application/context/AssistantPolicyFixtures.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "application/context/ConversationRepository.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "application/workgate/ApplicationWorkGateError.hpp"
#include "application/workgate/AssistantWorkError.hpp"
#include "foundation/Clock.hpp"
#include "foundation/async/CancellationToken.hpp"
#include "persistence/conversations/InMemoryConversationRepository.hpp"

namespace nimbra::storetest {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace policytest;

// The name of a failure, as the tables of these tests spell it.
inline std::string failureName(const std::exception_ptr& failure) {
    // Has to come first, since rethrowing a null exception_ptr is undefined.
    if (!failure) return "success";
    try {
        std::rethrow_exception(failure);
    } catch (const ConversationRepositoryError& e) {
        using C = ConversationRepositoryError::Code;
        switch (e.code()) {
        case C::parentMissing: return "conversation:parentMissing";
        case C::revisionConflict: return "conversation:revisionConflict";
        case C::invalidConversation: return "conversation:invalidConversation";
        case C::capacityExceeded: return "conversation:capacityExceeded";
        // Codes without a name of their own end here, so a test that expects one of them cannot
        // tell it from another.
        default: return "conversation:other";
        }
    } catch (const AssistantRepositoryError& e) {
        using C = AssistantRepositoryError::Code;
        switch (e.code()) {
        case C::backendUnavailable:
            // The error must carry a kind for this code; its raw value goes into the name in
            // brackets.
            return std::string("repository:backendUnavailable(") + std::string(rawValue(*e.kind())) + ")";
        case C::parentMissing: return "repository:parentMissing";
        case C::requestMissing: return "repository:requestMissing";
        case C::duplicateRequest: return "repository:duplicateRequest";
        case C::revisionConflict: return "repository:revisionConflict";
        case C::invalidRecord: return "repository:invalidRecord";
        }
        // Reached only by a code the switch does not list; with no default label, the compiler can
        // warn when one is added.
        return "repository:other";
    } catch (const AssistantWorkError& e) {
        using C = AssistantWorkError::Code;
        switch (e.code()) {
        case C::invalidPurpose: return "work:invalidPurpose";
        case C::alreadyClaimed: return "work:alreadyClaimed";
        case C::unavailable: return "work:unavailable";
        case C::incompatibleGate: return "work:incompatibleGate";
        case C::invalidCommand: return "work:invalidCommand";
        case C::creditUnavailable: return "work:creditUnavailable";
        case C::retiring: return "work:retiring";
        case C::receiverNotAcknowledged: return "work:receiverNotAcknowledged";
        case C::invalidReconciliation: return "work:invalidReconciliation";
        }
        return "work:other";
    } catch (const ApplicationWorkGateError& e) {
        return "gate:" + e.description();
    } catch (const CancellationError&) {
        return "cancellation";
    } catch (const std::exception& e) {
        // Handlers are tried in order, so this general one stays last. An exception of a type not
        // derived from std::exception is not caught here and leaves the function.
        return std::string("other:") + e.what();
    }
}

class AssistantStoreTest : public ::testing::Test {
protected:
    // The work guard exists before the thread starts; without it run() would find nothing to do
    // and return before the first call is spawned.
    AssistantStoreTest() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

    ~AssistantStoreTest() override {
        // Dropping the guard lets run() return once no work is left. The join happens in the
        // destructor body, before the members are destroyed, so no coroutine is running on that
        // thread when the store and the gate go.
        work_.reset();
        thread_.join();
    }

    asio::any_io_executor executor() { return io_.get_executor(); }

    // Stands in std::monostate for void, so that a call without a result can be held in an
    // optional and a promise like the others.
    template <class T>
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    template <class T>
    struct Outcome {
        // After attempt exactly one of value and failure is set. If T is itself an optional, as
        // when loading a conversation, a result of "none" is still a value: the outer optional is
        // filled and the inner one empty.
        std::optional<Value<T>> value;
        std::exception_ptr failure;
        std::string name() const { return failureName(failure); }
    };

    // Boxed in an optional: co_spawn default-constructs its result, and
    // the records have no default constructor.
    template <class T>
    static asio::awaitable<std::optional<Value<T>>> boxed(asio::awaitable<T> operation) {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
            co_return std::monostate{};
        } else {
            co_return co_await std::move(operation);
        }
    }

    template <class T>
    Outcome<T> attempt(asio::awaitable<T> operation) {
        // Shared with the completion handler because attempt can give up first; a call that ends
        // after the timeout then still has a valid promise to fill, which nobody reads.
        auto promise = std::make_shared<std::promise<std::optional<Value<T>>>>();
        auto future = promise->get_future();
        asio::co_spawn(io_, boxed(std::move(operation)),
                       [promise](std::exception_ptr failure, std::optional<Value<T>> value) {
                           if (failure) {
                               promise->set_exception(failure);
                           } else {
                               promise->set_value(std::move(value));
                           }
                       });
        Outcome<T> outcome;
        // Turns a call that hangs into a test failure. The exception stored here makes ended
        // return "other:timed out".
        if (future.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "store call did not end";
            outcome.failure = std::make_exception_ptr(std::runtime_error("timed out"));
            return outcome;
        }
        try {
            // get() rethrows the exception the handler stored, which the catch below keeps for
            // naming.
            outcome.value = future.get();
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        return outcome;
    }

    // How the call ended, by name.
    template <class T>
    std::string ended(asio::awaitable<T> operation) {
        return attempt(std::move(operation)).name();
    }

    // A call that must succeed.
    template <class T>
    Value<T> run(asio::awaitable<T> operation) {
        Outcome<T> outcome = attempt(std::move(operation));
        if (!outcome.value) {
            ADD_FAILURE() << "failed with " << outcome.name();
            // Throws because there may be no value to return: T need not have a default
            // constructor. GoogleTest reports the exception and ends the test body.
            throw std::runtime_error("store call failed: " + outcome.name());
        }
        return std::move(*outcome.value);
    }

    // ---- The conversation store ----------------------------------------------------

    // Creates the builder's conversation in `store`.
    void open(ConversationBuilder& builder) {
        run(conversations_->createConversation(builder.snapshot().conversation, CancellationToken()));
    }

    // The builder follows the store again after a change it did not make itself.
    void follow(ConversationBuilder& builder) {
        // Replaces the builder's whole snapshot. The conversation must already be in the store, as
        // the loaded optional is dereferenced without a check.
        builder.snapshot() = *run(conversations_->loadConversation(builder.snapshot().conversation.id, {}));
    }

    std::optional<ConversationSnapshot> stored(const ConversationBuilder& builder) {
        return run(conversations_->loadConversation(builder.snapshot().conversation.id, {}));
    }

    // A first attempt asked and answered through the store's direct calls:
    // created, then streamed, then ended `state` with `answer`.
    AssistantRequestRecord ask(ConversationBuilder& builder, std::string question, std::string answer,
                               AssistantRequestState state = AssistantRequestState::completed,
                               bool includeHistory = true) {
        // The record is stored three times: created, then saved as submitted, then saved in its
        // end state. Following the store comes last, so the builder's next attempt starts from
        // what the store holds.
        AssistantRequestRecord record = builder.firstAttempt(std::move(question), includeHistory);
        run(conversations_->createAssistantRequest(record, {}));
        record = finished(record, std::move(answer), state);
        follow(builder);
        return record;
    }

    // Moves a stored preparing record through submitted to `state`.
    AssistantRequestRecord finished(AssistantRequestRecord record, std::string answer, AssistantRequestState state) {
        // The record carries the new revision, while the number passed to the save is the one
        // expected in the store. A record created at revision 0 is saved as 1 over 0, then as 2
        // over 1, and comes back with revision 2; any other starting revision breaks this chain.
        record.revision = 1;
        record.state = AssistantRequestState::submitted;
        // Times are counted from the record's creation and not read from the clock, so they rise
        // by a quarter second per write and are the same on each run.
        record.updatedAt = record.context().createdAt.addingSeconds(0.25);
        run(conversations_->saveAssistantRequest(record, 0, {}));
        record.revision = 2;
        record.state = state;
        record.outputText = std::move(answer);
        record.updatedAt = record.context().createdAt.addingSeconds(0.5);
        // Only a failed record is given a failure code; for other end states the field stays as it
        // came.
        if (state == AssistantRequestState::failed) record.failureCode = AssistantFailureCode::network;
        run(conversations_->saveAssistantRequest(record, 1, {}));
        return record;
    }

    // A write operation prepared directly on the gate; the caller hands its
    // operation to a store and finishes the call.
    DirectAssistantStoreCall::Pointer writeCall(const AssistantRequestRecord& record, AssistantStoreWriteMode mode) {
        // Uses the gate the store below was built with, so the operation and the store share one
        // gate.
        return DirectAssistantStoreCall::prepareWrite(gate_, record, mode);
    }

    // The store receives this clock's address, so the clock must outlive it; the declaration order
    // sees to that for the fixture's own pointer.
    ManualClock clock_{Date{800'100'000}};
    std::shared_ptr<ApplicationWorkGate> gate_ = std::make_shared<ApplicationWorkGate>();

private:
    // Declared before the guard and the thread, which both use it from the moment they are
    // constructed.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;

protected:
    // Stands after the private members on purpose of order: it is built from io_, gate_ and
    // clock_, and members are initialized as declared. Moved up to the other protected members, it
    // would use io_ before that is constructed.
    std::shared_ptr<InMemoryConversationRepository> conversations_ =
        InMemoryConversationRepository::make(io_.get_executor(), gate_, &clock_);
};

} // namespace nimbra::storetest
