/*
 * Checks Ed25519 signatures with OpenSSL, over bytes in memory or over a file, which is mapped and
 * handed to the same in-memory check. A malformed key, an undecodable signature, an unreadable
 * file and a plain mismatch all come back as false, so a caller cannot tell them apart.
 */
#include "adapters/update/UpdateSignature.hpp"

#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "foundation/Crypto.hpp"
#include "foundation/Text.hpp"

namespace nimbra {


bool verifyUpdateSignature(std::span<const std::uint8_t> publicKey, std::string_view message,
                           std::string_view signatureBase64) {
    if (publicKey.size() != 32) return false;
    const std::optional<crypto::Bytes> signature = crypto::base64Decode(nimbra::text::trimmedWhitespace(signatureBase64));
    if (!signature || signature->size() != 64) return false;
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), &EVP_PKEY_free);
    if (!key) return false;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; OpenSSL then takes the message in
    // one call, not piece by piece.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool verifyUpdateFileSignature(std::span<const std::uint8_t> publicKey, const std::filesystem::path& file,
                               std::uint64_t maximumBytes, std::string_view signatureBase64) {
    // Mapped, not copied: an archive may be large, and Ed25519 signs the
    // message whole.
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) return false;
    struct stat status {};
    // The checks use the open descriptor, so they concern the very file that gets mapped, even if
    // the path is replaced meanwhile.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) > maximumBytes) {
        ::close(descriptor);
        return false;
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    // mmap refuses a length of zero, so an empty file is checked as an empty message.
    if (size == 0) {
        ::close(descriptor);
        return verifyUpdateSignature(publicKey, std::string_view{}, signatureBase64);
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    ::close(descriptor);
    if (mapped == MAP_FAILED) return false;
    // The view points into the mapping, which outlives the closed descriptor but must stay until
    // the check has returned.
    const bool valid = verifyUpdateSignature(publicKey, std::string_view(static_cast<const char*>(mapped), size),
                                             signatureBase64);
    ::munmap(mapped, size);
    return valid;
}

} // namespace nimbra
