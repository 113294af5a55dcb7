/*
 * Turns a store refusal's code into its user-facing sentence, reading only code_, so equal errors
 * give equal texts.
 */
#include "application/context/ModeLibraryRepository.hpp"

namespace nimbra {

std::string ModeLibraryRepositoryError::description() const {
    switch (code_) {
    case Code::invalidLocation:
        return "The local mode library location is invalid.";
    case Code::unsafeStorage:
        return "The local mode library has unsafe file permissions or ownership.";
    case Code::unreadable:
        return "The local mode library could not be read. Existing data was preserved.";
    case Code::invalidLibrary:
        return "The local mode library is invalid or unsupported. Existing data was preserved.";
    case Code::revisionConflict:
        return "The mode library changed. Reload before saving your changes.";
    case Code::writeFailed:
        return "The mode changes could not be saved. The previous library was preserved.";
    }
    // Gives an out-of-range code the writeFailed wording. Without this return such a value would
    // run off the end of a non-void function, which is undefined behaviour.
    return "The mode changes could not be saved. The previous library was preserved.";
}

} // namespace nimbra
