/*
 * Turns a captured exception into user text, or tests it for cancellation, by rethrowing it inside
 * a try block and letting the catch clauses sort it by type.
 */
#include "appcore/assistant/AssistantErrorText.hpp"

#include "foundation/Error.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

std::string assistantErrorText(const std::exception_ptr& error) {
    try {
        // std::rethrow_exception requires a non-null pointer, so callers must pass an exception
        // they really captured.
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.description();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "The operation could not be completed.";
    }
}

bool isCancellationError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace nimbra
