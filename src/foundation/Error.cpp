/*
 * Caches an error's text without a lock: racing threads may each build a string, but one
 * compare-exchange decides which is kept.
 */
#include "foundation/Error.hpp"

namespace nimbra {

Error::~Error() { delete whatCache_.load(std::memory_order_acquire); }

const char* Error::what() const noexcept {
    if (const std::string* cached = whatCache_.load(std::memory_order_acquire)) return cached->c_str();
    const std::string* made = nullptr;
    try {
        made = new std::string(description());
    } catch (...) {
        // Nothing is cached on this path, so a later call tries again.
        return "nimbra::Error";
    }
    const std::string* expected = nullptr;
    if (whatCache_.compare_exchange_strong(expected, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return made->c_str();
    }
    // Another thread published first: use its text.
    delete made;
    // The failed exchange loaded the winner's pointer into `expected`.
    return expected->c_str();
}

} // namespace nimbra
