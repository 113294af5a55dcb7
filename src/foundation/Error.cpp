#include "foundation/Error.hpp"

namespace nimbra {

const char* Error::what() const noexcept {
    if (whatCache_.empty()) {
        try {
            whatCache_ = description();
        } catch (...) {
            return "nimbra::Error";
        }
    }
    return whatCache_.c_str();
}

} // namespace nimbra
