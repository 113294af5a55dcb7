#pragma once

// Why a sign-in callback URL was refused, and the diagnostic machinery around
// it: the memory of recent sign-in states (to tell a callback of an earlier
// attempt from a forged or garbled one) and the one log line per refusal.
//
//     AccountCallbackRejection::begin(pkce.state.value());  // for every authorize URL
//     ...
//     catch (const AccountCallbackRejection& rejection) {
//         rejection.record(callbackText, pkce.state.value()); // one journal line
//         throw AccountAuthFailure(AccountAuthFailure::Code::invalidCallback);
//     }
//
// The log line never holds a parameter value (code, state, error), the
// expected or received state, more than 32 characters of any name, or a
// character outside [A-Za-z0-9-._/]; it holds lengths instead.
//
// Thread-safety: `begin`, `record` and `logLine` may be called from any thread;
// the remembered states are guarded by one mutex, hashed outside it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/Error.hpp"

namespace nimbra {

class AccountCallbackRejection : public Error {
public:
    enum class Kind {
        unexpectedParam,   // payload: the parameter's name
        duplicateParam,    // payload: the parameter's name
        paramWithoutValue, // payload: the parameter's name
        stateMismatch,     // payload: the received state (never written)
        tooLong,
        unparsable,
        schemeMismatch,
        hostMismatch,
        pathMismatch,
        hasUserOrPassword,
        hasPort,
        hasFragment,
        stateMissing,
        errorWithCode,
        codeMissing,
        codeInvalid,
    };

    // How many sign-in states are remembered (the newest ones).
    static constexpr std::size_t rememberedStates = 8;

    explicit AccountCallbackRejection(Kind kind, std::string payload = {}) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind() const noexcept { return kind_; }
    const std::string& payload() const noexcept { return payload_; }

    // "unexpectedParam(<safe name>)", "stateMismatch", "tooLong", ...
    std::string reason() const;
    // A developer text (the reason): this error never reaches a user.
    std::string description() const override { return reason(); }

    // Remembers the state of a sign-in attempt (as its SHA-256 digest).
    static void begin(std::string_view state);

    // The log line for this rejection of `callback` (the URL text the browser
    // returned) in an attempt that expected `expectedState`:
    //   sign_in_callback_rejected reason=stateMismatch expectedLength=43 receivedLength=43
    //   earlierAttempt=true scheme=nimbra host=auth path=/callback params=[code,state]
    //   fragmentLength=-1 length=131
    std::string logLine(std::string_view callback, std::string_view expectedState) const;
    // Writes the line to the log at error level, subsystem "com.tolvane.Nimbra",
    // category "AccountCallback".
    void record(std::string_view callback, std::string_view expectedState) const;

    // Keeps at most 32 characters of `text`, writes "?" for each character
    // outside [A-Za-z0-9-._/] and appends "…" when something was cut.
    static std::string safeName(std::string_view text);

#if defined(NIMBRA_TESTING_SEAMS)
    static bool rememberedForTesting(std::string_view state) { return isRemembered(state); }
    static void forgetStatesForTesting();
#endif

    bool operator==(const AccountCallbackRejection& other) const noexcept {
        return kind_ == other.kind_ && payload_ == other.payload_;
    }

private:
    // Whether the digest of `state` is among the remembered ones.
    static bool isRemembered(std::string_view state);
    // Calls `use` with the line's fields (an initializer list of log fields).
    template <class Use>
    auto withLogFields(std::string_view callback, std::string_view expectedState, Use use) const;

    Kind kind_;
    std::string payload_;
};

} // namespace nimbra
