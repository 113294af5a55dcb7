/*
 * Holds a secret key in a string whose buffer is overwritten before its contents are dropped or
 * replaced. Construction, assignment, moves and destruction all end in the same wiping helper, so
 * a key that changes hands leaves no bytes in its source. The policy functions work on plain text
 * and are separate from the class: the constructor does not call them, so a caller checks the form
 * first.
 */
#include "application/assistant/AssistantPersonalKey.hpp"

#include "application/context/AssistantPortTypes.hpp"
#include "foundation/Crypto.hpp"

namespace nimbra {

namespace {

// Wipes the whole buffer, spare capacity included: earlier, longer contents
// may still sit past the current size.
void cleanse(std::string& text) noexcept {
    crypto::secureWipe(text.data(), text.capacity());
    text.clear();
}

} // namespace

AssistantPersonalKey::AssistantPersonalKey(std::string&& text) {
    secret_.reserve(text.size());
    secret_.assign(text);
    cleanse(text);
}

AssistantPersonalKey::AssistantPersonalKey(const AssistantPersonalKey& other) : secret_(other.secret_) {}

// If the copy throws, the new key stays empty, and the source is wiped either way.
AssistantPersonalKey::AssistantPersonalKey(AssistantPersonalKey&& other) noexcept {
    // Copy and wipe rather than move: a moved short string leaves its bytes behind.
    try {
        secret_ = other.secret_;
    } catch (...) {
    }
    other.wipe();
}

AssistantPersonalKey& AssistantPersonalKey::operator=(const AssistantPersonalKey& other) {
    if (this != &other) {
        // Wiping comes before the assignment because a longer key may reallocate, which would
        // release the old buffer with its bytes still in it.
        wipe();
        secret_ = other.secret_;
    }
    return *this;
}

AssistantPersonalKey& AssistantPersonalKey::operator=(AssistantPersonalKey&& other) noexcept {
    if (this != &other) {
        wipe();
        try {
            secret_ = other.secret_;
        } catch (...) {
        }
        other.wipe();
    }
    return *this;
}

AssistantPersonalKey::~AssistantPersonalKey() { wipe(); }

void AssistantPersonalKey::wipe() noexcept { cleanse(secret_); }

bool operator==(const AssistantPersonalKey& a, const AssistantPersonalKey& b) noexcept {
    // Sizes are compared first because the comparison reads a's length from both buffers.
    return a.secret_.size() == b.secret_.size() &&
           crypto::constantTimeEqual(a.secret_.data(), b.secret_.data(), a.secret_.size());
}

namespace AssistantPersonalKeyPolicy {

bool hasValidForm(std::string_view key) noexcept {
    if (!key.starts_with(providerPrefix)) return false;
    // The prefix counts towards the length: "sk-" plus 13 characters makes 16 and passes, plus 12
    // makes 15 and fails.
    if (key.size() < minimumBytes || key.size() > maximumBytes) return false;
    // Reading bytes as unsigned puts every non-ASCII byte above 'z', so UTF-8 text is refused.
    for (unsigned char c : key) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '_';
        if (!allowed) return false;
    }
    return true;
}

void requireValidForm(std::string_view key) {
    if (!hasValidForm(key)) throw AssistantProviderFailure(AssistantFailureCode::authentication);
}

} // namespace AssistantPersonalKeyPolicy

} // namespace nimbra
