#pragma once

// The application's port to the store of the one saved mode library. The
// cloud mode-library store implements it; the mode-library model uses it.
//
//     AssistantModeLibrary library = co_await modes->load(token);
//     co_await modes->save(edited, library.revision, token);   // edited.revision == library.revision + 1
//
// - `load` returns the saved library, already validated by the mode policy;
//   when nothing is saved yet the store saves and returns the four presets.
// - `save` replaces the saved library only when its revision is
//   `expectedRevision` and `library.revision` is `expectedRevision` + 1, else
//   revisionConflict; a library that is not a valid transition from the
//   saved one is invalidLibrary.
// Other failures of the underlying store (signed out, busy, unavailable) pass
// through as that store's own errors; CancellationError once `cancellation`
// is cancelled.
//
// Thread-safety: implementations may be awaited from any executor.

#include <array>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/AssistantModes.hpp"
#include "foundation/Error.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

// A refusal of the mode-library store. A user-facing error: each text also
// promises that the saved library was left as it was. Equal when the codes are.
class ModeLibraryRepositoryError : public Error {
public:
    enum class Code { invalidLocation, unsafeStorage, unreadable, invalidLibrary, revisionConflict, writeFailed };

    static constexpr std::array allCodes{Code::invalidLocation,  Code::unsafeStorage,    Code::unreadable,
                                         Code::invalidLibrary,   Code::revisionConflict, Code::writeFailed};

    explicit ModeLibraryRepositoryError(Code code) noexcept : code_(code) {}

    Code code() const noexcept { return code_; }
    std::string description() const override;

    bool operator==(const ModeLibraryRepositoryError& other) const noexcept { return code_ == other.code_; }

private:
    Code code_;
};

class ModeLibraryRepository {
public:
    virtual ~ModeLibraryRepository() = default;

    virtual boost::asio::awaitable<AssistantModeLibrary> load(CancellationToken cancellation) = 0;

    virtual boost::asio::awaitable<void> save(AssistantModeLibrary library, std::uint64_t expectedRevision,
                                              CancellationToken cancellation) = 0;
};

} // namespace nimbra
