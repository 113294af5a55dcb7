#pragma once

#include <filesystem>
#include <string>

namespace nimbra::testing {

// A certificate authority made fresh for one test run, and a "localhost"
// server certificate it signed. Loopback HTTPS servers present the server
// certificate; a client under test trusts the authority through the CA file
// (see adapters/http/CurlTestingSeam.hpp). Nothing else on the machine trusts
// it, so a client that skips the seam must fail verification.
//
//     const auto& ca = TestCertificateAuthority::shared();
//     seam.extraCertificateAuthorityFile = ca.certificateFile().string();
//
// The server certificate names DNS:localhost, DNS:idp.nimbra.test (the test
// identity provider's origin, mapped to loopback) and IP:127.0.0.1, is valid from
// one hour ago for two days, and uses P-256 keys (quick to make).
//
// Thread-safety: immutable after construction; every const member may be
// called from any thread. `shared()` is safe to call concurrently.
class TestCertificateAuthority {
public:
    // Makes the keys and certificates and writes the CA file. Throws
    // std::runtime_error when OpenSSL or the file system fails.
    TestCertificateAuthority();
    // Removes the CA file.
    ~TestCertificateAuthority();

    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    // One authority for the whole process, made on first use. Its file is
    // removed when the process exits normally.
    static const TestCertificateAuthority& shared();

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
};

} // namespace nimbra::testing
