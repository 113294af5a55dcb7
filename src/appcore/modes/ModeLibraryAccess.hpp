#pragma once

// What the assistant models need of the mode library: whether modes may be
// frozen into a request now, and the saved library to freeze them from.
// `ModeLibraryModel` implements it; the assistant models hold it by pointer so
// that they do not depend on the library page's model.
//
// Thread-safety: main executor only.

#include <optional>
#include <string>

#include "domain/AssistantModes.hpp"
#include "foundation/Error.hpp"

namespace nimbra {

class ModeLibraryAccess {
public:
    virtual ~ModeLibraryAccess() = default;

    // False while the library is loading, failed to load, must be reloaded,
    // or the application is quitting or changing account.
    virtual bool canUseForRequests() const = 0;
    // The saved library as last loaded or saved; nothing before the first load.
    virtual const std::optional<AssistantModeLibrary>& library() const = 0;
};

// Thrown when a request would freeze a mode while modes cannot be used.
class ModeLibraryPresentationFailure : public Error {
public:
    enum class Code { unavailable };

    explicit ModeLibraryPresentationFailure(Code code = Code::unavailable) noexcept : code_(code) {}

    Code code() const noexcept { return code_; }
    std::string description() const override {
        return "Modes are unavailable. Reload the saved library before requesting AI assistance.";
    }

    bool operator==(const ModeLibraryPresentationFailure&) const noexcept { return true; }

private:
    Code code_;
};

} // namespace nimbra
