#pragma once

#include <filesystem>
#include <string>

namespace nimbra::services {

// A certificate authority and a "localhost" server certificate it signed.
// Loopback HTTPS servers present the server certificate; a client trusts the
// authority through its certificate file.
//
// Two kinds:
// - `shared()` / the default constructor: made fresh for one process (a test
//   run). Its server certificate names DNS:localhost, DNS:idp.nimbra.test
//   (the test identity provider's origin, mapped to loopback) and
//   IP:127.0.0.1, is valid from one hour ago for two days; the file is a
//   temporary one, removed with the authority. Nothing else on the machine
//   trusts it, so a client that skips its own trust setting must fail.
// - `CertificateAuthority(directory)`: one authority per user, made on first
//   use and kept in `directory` ("ca.pem", and "ca-key.pem" with mode 0600).
//   It is name-constrained to localhost, 127.0.0.0/8 and ::1, so it cannot
//   vouch for another host even where it is trusted. Each construction signs
//   a fresh server certificate for DNS:localhost, IP:127.0.0.1 and IP:::1.
//
//     const auto& ca = CertificateAuthority::shared();
//     seam.extraCertificateAuthorityFile = ca.certificateFile().string();
//
// Keys are P-256 (quick to make).
//
// Thread-safety: immutable after construction; every const member may be
// called from any thread. `shared()` is safe to call concurrently.
class CertificateAuthority {
public:
    static constexpr const char* certificateFileName = "ca.pem";
    static constexpr const char* keyFileName = "ca-key.pem";

    // Makes a process-lifetime authority. Throws std::runtime_error when
    // OpenSSL or the file system fails.
    CertificateAuthority();
    // Loads the user's authority from `directory`, making it when either file
    // is missing. Throws std::runtime_error (or std::system_error) when the
    // files cannot be read or written, or the key does not match.
    explicit CertificateAuthority(const std::filesystem::path& directory);
    // Removes a process-lifetime authority's file; a kept one stays.
    ~CertificateAuthority();

    CertificateAuthority(const CertificateAuthority&) = delete;
    CertificateAuthority& operator=(const CertificateAuthority&) = delete;

    // One process-lifetime authority for the whole process, made on first
    // use. Its file is removed when the process exits normally.
    static const CertificateAuthority& shared();

    // PEM file holding only the CA certificate, for a client's trust store.
    const std::filesystem::path& certificateFile() const { return certificateFile_; }

    const std::string& certificatePem() const { return caCertificatePem_; }
    const std::string& serverCertificatePem() const { return serverCertificatePem_; }
    // Unencrypted PKCS#8 PEM.
    const std::string& serverPrivateKeyPem() const { return serverPrivateKeyPem_; }

private:
    std::string caCertificatePem_;
    std::string serverCertificatePem_;
    std::string serverPrivateKeyPem_;
    std::filesystem::path certificateFile_;
    bool removesFile_ = false;
};

} // namespace nimbra::services
