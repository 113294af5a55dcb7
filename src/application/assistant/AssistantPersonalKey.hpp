#pragma once

// The user's personal AI provider key while it travels through the app: a
// secret value that is never printed, never part of an error text or a log
// line, and whose bytes are wiped when it is released.
//
//     AssistantPersonalKeyPolicy::requireValidForm(text);      // AssistantProviderFailure(authentication)
//     AssistantPersonalKey key(std::move(text));
//     keyring.store(key.reveal());                              // the one place the bytes are read
//
// There is deliberately no stream operator and no conversion to a string: the
// bytes come out only through reveal(), at the point where they are used.
//
// Thread-safety: a plain value; a key is used by one thread at a time.

#include <string>
#include <string_view>

namespace nimbra {

class AssistantPersonalKey {
public:
    using NeverLogged = void; // no log field can be built from it

    AssistantPersonalKey() = default;
    // Takes the text over and wipes what the moved-from string held.
    explicit AssistantPersonalKey(std::string&& text);
    AssistantPersonalKey(const AssistantPersonalKey& other);
    AssistantPersonalKey(AssistantPersonalKey&& other) noexcept;
    AssistantPersonalKey& operator=(const AssistantPersonalKey& other);
    AssistantPersonalKey& operator=(AssistantPersonalKey&& other) noexcept;
    ~AssistantPersonalKey();

    // The key's bytes, valid while this object lives unchanged.
    std::string_view reveal() const noexcept { return secret_; }
    std::size_t byteCount() const noexcept { return secret_.size(); }
    bool empty() const noexcept { return secret_.empty(); }

    // Overwrites the bytes and empties the key.
    void wipe() noexcept;

    // Constant-time comparison of equal-length keys.
    friend bool operator==(const AssistantPersonalKey& a, const AssistantPersonalKey& b) noexcept;

private:
    std::string secret_;
};

namespace AssistantPersonalKeyPolicy {

// The prefix the AI provider puts in front of its secret keys.
inline constexpr std::string_view providerPrefix = "sk-";
inline constexpr std::size_t minimumBytes = 16;
inline constexpr std::size_t maximumBytes = 512;

// The key exactly as given (nothing trimmed or folded): the provider prefix,
// 16…512 bytes, and only ASCII letters, digits, "-" and "_".
bool hasValidForm(std::string_view key) noexcept;
// Throws AssistantProviderFailure(authentication) when the form is wrong. The
// error carries nothing of the key.
void requireValidForm(std::string_view key);

} // namespace AssistantPersonalKeyPolicy

} // namespace nimbra
