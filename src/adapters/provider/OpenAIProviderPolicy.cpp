/*
 * Translates outcomes from HTTP, account sign-in, exceptions and credential lookup into the
 * assistant's own failure and readiness codes, and recognises an event-stream content type. The
 * functions keep no state, and unrecognised failures fall back to a network failure. Exceptions of
 * the account type are routed through the same table that serves bare account codes.
 */
#include "adapters/provider/OpenAIProviderPolicy.hpp"

#include <string_view>

#include "foundation/async/CancellationToken.hpp"

namespace nimbra::OpenAIProviderPolicy {

using Code = AssistantFailureCode;

// Client errors and time-outs are told apart only for the managed service; for other kinds they
// become network failures. A 200 would also give `network`, so the result means something only for
// a status already judged a failure.
AssistantFailureCode statusFailure(int status, AssistantProviderKind kind) noexcept {
    const bool managed = kind == AssistantProviderKind::managedService;
    switch (status) {
    case 400:
    case 409:
    case 413:
    case 415: return managed ? Code::invalidContext : Code::network;
    case 401: return Code::authentication;
    case 403: return managed ? Code::accessDenied : Code::authentication;
    case 408:
    case 504: return managed ? Code::timeout : Code::network;
    case 429: return Code::rateLimited;
    default: return Code::network;
    }
}

AssistantFailureCode accountFailure(AccountAuthFailure::Code code) noexcept {
    using Account = AccountAuthFailure::Code;
    switch (code) {
    case Account::notConfigured:
    case Account::invalidConfiguration:
    case Account::browserUnavailable: return Code::notConfigured;
    case Account::busy: return Code::rateLimited;
    case Account::cancelled: return Code::cancelled;
    case Account::signedOut:
    case Account::invalidCallback:
    case Account::authentication: return Code::authentication;
    case Account::invalidResponse: return Code::invalidResponse;
    case Account::network: return Code::network;
    case Account::storageUnavailable: return Code::credentialUnavailable;
    }
    // Reached only by a value outside the enumerators; with no default label, compilers can warn
    // when a new one is left unhandled.
    return Code::network;
}

AssistantFailureCode failureCode(const std::exception_ptr& error) noexcept {
    if (!error) return Code::network;
    // Rethrowing is the only standard way to see the type inside an exception_ptr. The catch-all
    // keeps foreign exceptions from escaping this noexcept function, which would terminate the
    // process.
    try {
        std::rethrow_exception(error);
    } catch (const AssistantProviderFailure& failure) {
        return failure.code();
    } catch (const AccountAuthFailure& failure) {
        return accountFailure(failure.code());
    } catch (const CancellationError&) {
        return Code::cancelled;
    } catch (...) {
        return Code::network;
    }
}

bool isEventStream(const std::optional<std::string>& contentType) {
    if (!contentType) return false;
    // The first non-empty part before ";".
    std::string_view rest = *contentType;
    std::string_view media;
    // For ";;text/event-stream; charset=utf-8" two empty parts are skipped and the third is taken.
    // A part of blanks alone is not empty: it ends the search, is trimmed to nothing and fails the
    // length test.
    while (true) {
        const std::size_t semicolon = rest.find(';');
        media = rest.substr(0, semicolon);
        if (!media.empty() || semicolon == std::string_view::npos) break;
        rest.remove_prefix(semicolon + 1);
    }
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!media.empty() && blank(media.front())) media.remove_prefix(1);
    while (!media.empty() && blank(media.back())) media.remove_suffix(1);
    constexpr std::string_view expected = "text/event-stream";
    // Equal length keeps the index into `expected` in range and refuses longer types that merely
    // start the same way.
    if (media.size() != expected.size()) return false;
    for (std::size_t i = 0; i < media.size(); ++i) {
        char c = media[i];
        // Folds ASCII letters only, so the result does not depend on the locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != expected[i]) return false;
    }
    return true;
}

AssistantProviderReadiness readiness(AssistantCredentialStatus status) noexcept {
    switch (status) {
    case AssistantCredentialStatus::available: return AssistantProviderReadiness::ready;
    case AssistantCredentialStatus::notConfigured: return AssistantProviderReadiness::notConfigured;
    case AssistantCredentialStatus::unavailable: return AssistantProviderReadiness::credentialUnavailable;
    }
    // A value outside the enumerators is reported as an unavailable credential, not as ready.
    return AssistantProviderReadiness::credentialUnavailable;
}

} // namespace nimbra::OpenAIProviderPolicy
