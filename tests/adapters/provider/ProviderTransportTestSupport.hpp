#pragma once

// Helpers for the streaming transport's tests: an io_context on a thread of
// its own, a way to wait for a coroutine from the test's thread, and request
// attempts with their work scopes on a real work gate.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "application/assistant/AssistantCommands.hpp"
#include "application/assistant/AssistantCredits.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "domain/AssistantOwnership.hpp"
#include "foundation/UUID.hpp"

namespace nimbra::providertest {

// An io_context run by one thread for the life of the object.
class IoThread {
public:
    IoThread() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~IoThread() {
        work_.reset();
        thread_.join();
    }
    boost::asio::io_context& io() { return io_; }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

// Starts `operation` on `io`; the future holds its value or its failure.
template <class T>
std::future<T> spawn(boost::asio::io_context& io, boost::asio::awaitable<T> operation) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(io, std::move(operation), [promise](std::exception_ptr failure) {
            if (failure) {
                promise->set_exception(failure);
            } else {
                promise->set_value();
            }
        });
    } else {
        boost::asio::co_spawn(io, std::move(operation), [promise](std::exception_ptr failure, T value) {
            if (failure) {
                promise->set_exception(failure);
            } else {
                promise->set_value(std::move(value));
            }
        });
    }
    return future;
}

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> operation) {
    return spawn(io, std::move(operation)).get();
}

// The failure code a call ended with, or none for success.
template <class Call>
std::optional<AssistantFailureCode> failureOf(Call&& call) {
    try {
        call();
    } catch (const AssistantProviderFailure& failure) {
        return failure.code();
    }
    return std::nullopt;
}

// One request attempt on a real work gate: its identity and the ownership
// that lends its roles.
struct Attempt {
    AssistantRequestIdentity identity;
    std::shared_ptr<AssistantOwnership> ownership;

    std::shared_ptr<AssistantAttemptScope> scope() const { return ownership->native(); }
    std::shared_ptr<AssistantProviderWorkScope> borrow(AssistantProviderWorkRole role) const {
        return ownership->native()->borrow(role);
    }
    // Ends the attempt as its command would: its admission claimed and
    // finished, its reservation closed. The gate then admits another.
    void close() const {
        const auto& gate = ownership->gate();
        try {
            gate->finish(gate->claimAssistantAdmission(ownership->permit(), ownership->permit().admission()));
        } catch (...) {
            // Claimed already: nothing more to give back.
        }
        ownership->close();
    }
};

// Two live requests of one owner need different lanes (`notesLane`).
inline Attempt makeAttempt(const std::shared_ptr<ApplicationWorkGate>& gate,
                           std::optional<AssistantOwner> owner = std::nullopt, bool notesLane = false) {
    AssistantRequestIdentity identity(owner.value_or(AssistantOwner::meeting(SessionID{UUID::random()})),
                                      RequestID{UUID::random()});
    auto permit = gate->prepareAssistantReservation(AssistantReservationKind::request,
                                                    ApplicationCommandID{UUID::random()}, identity, notesLane, false);
    return Attempt{identity, AssistantOwnership::make(gate, std::move(permit), identity)};
}

} // namespace nimbra::providertest
