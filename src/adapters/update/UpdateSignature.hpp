#pragma once

// Ed25519 checks of what the update host serves: the feed's detached
// signature and each archive's signature, always over the exact bytes, before
// anything reads them.
//
//     if (!verifyUpdateSignature(publicKey, feedBytes, signatureText)) refuse();
//
// Thread-safety: reentrant.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace nimbra {

// `publicKey`: the 32 raw key bytes; `signatureBase64`: 64 signature bytes in
// strict base64 (surrounding white space allowed). False for any malformed
// key or signature.
bool verifyUpdateSignature(std::span<const std::uint8_t> publicKey, std::string_view message,
                           std::string_view signatureBase64);

// The same over a file's bytes, read whole; false when the file cannot be read
// or is larger than `maximumBytes`.
bool verifyUpdateFileSignature(std::span<const std::uint8_t> publicKey, const std::filesystem::path& file,
                               std::uint64_t maximumBytes, std::string_view signatureBase64);

} // namespace nimbra
