/*
 * Makes P-256 keys and X.509 certificates with OpenSSL: an authority, and a localhost server
 * certificate signed by it, both kept as PEM text. The default constructor makes a new authority
 * and writes its certificate to a temporary file, while the directory constructor loads a stored
 * authority or creates and stores one. Both paths build a certificate in the same order, which has
 * to be kept: fields and public key first, then extensions, then the signature. Failures surface
 * as exceptions from `require`, `fail` or the file helpers, and the smart pointers release the
 * OpenSSL objects on the way out.
 */
#include "services/http/CertificateAuthority.hpp"

#include "services/storage/AtomicFile.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbra::services {
namespace {

// The release function is part of the type, so the deleter holds no data and one template serves
// every OpenSSL type below. `unique_ptr` does not call it for a null pointer.
template <auto release>
struct OpenSslDeleter {
    template <class T>
    void operator()(T* p) const { release(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using CertificatePtr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSslDeleter<X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BN_free>>;

// Lifetimes are in seconds, the unit `X509_gmtime_adj` takes. Two days are 172,800, and the 3650
// days below are 315,360,000, which still fits a 32-bit `long`.
constexpr long oneHour = 60L * 60L;
constexpr long oneDay = 24L * oneHour;
constexpr long twoDays = 2L * oneDay;
// A kept authority outlives many runs; the server certificate it signs is
// made afresh at every start.
constexpr long keptAuthorityLifetime = 3650L * oneDay;
// The server certificate is made once per construction and not renewed while the object lives, so
// this has to outlast the longest run of a process.
constexpr long keptServerLifetime = 397L * oneDay;

// Throws with OpenSSL's own reason for the first queued error.
[[noreturn]] void fail(const char* step) {
    // Stays in place when OpenSSL has queued no error, so the message still reads as a full
    // sentence.
    char reason[256] = "no reason queued";
    if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof reason);
    // Drops whatever else is queued, so that a later failure does not report a reason left over
    // from this one.
    ERR_clear_error();
    throw std::runtime_error(std::string("certificate authority: ") + step + " failed: " + reason);
}

// Callers compare with the exact success value of each function instead of passing the result
// straight in: a negative result would convert to true.
void require(bool ok, const char* step) {
    if (!ok) fail(step);
}

KeyPtr makeKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    require(key != nullptr, "making a P-256 key");
    return key;
}

// `issuer` may be `cert` itself (self-signed); extensions such as the
// authority key identifier read the issuer's fields.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    // Gives the extension code the two certificates to read from: "hash" takes the subject's
    // public key and "keyid" the issuer's key identifier. Both must be set before the extension
    // that needs them is added.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    // The extension's text doubles as the step name, so a failure shows which value was rejected.
    require(extension != nullptr, value);
    // The certificate takes a copy, so `extension` still frees its own object. Position -1
    // appends.
    require(X509_add_ext(cert, extension.get(), -1) == 1, "adding an extension");
}

// A certificate with the subject's fields filled in, not yet signed. The
// serial number is random so that two runs never present the same issuer and
// serial with different keys.
CertificatePtr makeUnsignedCertificate(const char* organisation, const char* commonName, EVP_PKEY* subjectKey,
                                       long lifetime) {
    CertificatePtr cert(X509_new());
    require(cert != nullptr, "X509_new");
    // Extensions exist only in version 3 certificates.
    require(X509_set_version(cert.get(), X509_VERSION_3) == 1, "setting the version");

    BignumPtr serial(BN_new());
    require(serial != nullptr, "BN_new");
    // With at most 63 bits the number is positive and fits in eight bytes, without an extra
    // leading zero byte in its DER form.
    require(BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "making a serial number");
    require(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr, "setting the serial number");

    // Starting an hour back lets a client whose clock runs slightly behind accept the certificate.
    // Both times are offsets from now, so a lifetime of two days gives a span of 49 hours in all.
    require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -oneHour) != nullptr, "setting notBefore");
    require(X509_gmtime_adj(X509_getm_notAfter(cert.get()), lifetime) != nullptr, "setting notAfter");

    // Points into the certificate, which keeps ownership: the entries are added in place, and the
    // name must not be freed here.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    const auto text = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
    require(X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, text(organisation), -1, -1, 0) == 1,
            "naming the organisation");
    require(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, text(commonName), -1, -1, 0) == 1,
            "naming the subject");
    // Only the public half goes into the certificate. The caller still owns `subjectKey` and needs
    // it to export the private key.
    require(X509_set_pubkey(cert.get(), subjectKey) == 1, "setting the public key");
    return cert;
}

// Has to be the last change to `cert`, since the signature covers all the fields and extensions.
// The issuer's subject must already be filled in; for a self-signed certificate both names come
// out equal.
void sign(X509* cert, X509* issuer, EVP_PKEY* issuerKey) {
    require(X509_set_issuer_name(cert, X509_get_subject_name(issuer)) == 1, "setting the issuer");
    // Returns the size of the signature on success and 0 on failure, hence the comparison with
    // zero and not with 1.
    require(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "signing");
}

std::string takeBio(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    require(size > 0 && data != nullptr, "reading PEM output");
    // `data` points into the BIO's own buffer and is not zero-terminated, so the text is copied by
    // size before the caller frees the BIO.
    return std::string(data, static_cast<std::size_t>(size));
}

std::string certificateToPem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    require(bio != nullptr, "BIO_new");
    require(PEM_write_bio_X509(bio.get(), cert) == 1, "writing a certificate");
    return takeBio(bio.get());
}

std::string privateKeyToPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    require(bio != nullptr, "BIO_new");
    // The null cipher and passphrase leave the PEM unencrypted, so a stored key depends on its
    // file mode.
    require(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "writing a private key");
    return takeBio(bio.get());
}

// Writes `contents` to a new file with a unique name in the temporary
// directory (mode 0600, as mkstemps creates it) and returns its path.
std::filesystem::path writeTemporaryFile(const std::string& contents) {
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-test-ca-XXXXXX.pem").string();
    // `mkstemps` writes the chosen name over the six X's, so it needs a writable, zero-terminated
    // buffer. The 4 is the length of the ".pem" suffix it has to leave alone.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemps(name.data(), 4);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "certificate authority: mkstemps");
    const std::filesystem::path path(name.data());

    std::size_t written = 0;
    // `write` may take only part of the data, so the loop goes on from where it stopped. An
    // interrupted call is repeated, not treated as a failure.
    while (written < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, because `close` and `remove` may overwrite `errno` before the exception
            // is built.
            const int error = errno;
            ::close(fd);
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            throw std::system_error(error, std::generic_category(), "certificate authority: writing the CA file");
        }
        written += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on closing, so the file is not handed out until
    // this has succeeded.
    if (::close(fd) != 0) {
        const int error = errno;
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        throw std::system_error(error, std::generic_category(), "certificate authority: closing the CA file");
    }
    return path;
}

// The leaf every server of this process presents: the loopback names,
// signed by the authority. Clients check the subjectAltName, never the
// common name.
CertificatePtr makeServerCertificate(X509* ca, EVP_PKEY* caKey, EVP_PKEY* serverKey, const char* organisation,
                                     const char* names, long lifetime) {
    CertificatePtr server = makeUnsignedCertificate(organisation, "localhost", serverKey, lifetime);
    addExtension(server.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), ca, NID_key_usage, "critical,digitalSignature");
    addExtension(server.get(), ca, NID_ext_key_usage, "serverAuth");
    addExtension(server.get(), ca, NID_subject_alt_name, names);
    addExtension(server.get(), ca, NID_subject_key_identifier, "hash");
    // Copies the key identifier from the authority's certificate, and "always" makes its absence
    // an error. The authority must therefore have its own subject key identifier before it signs a
    // server certificate.
    addExtension(server.get(), ca, NID_authority_key_identifier, "keyid:always");
    sign(server.get(), ca, caKey);
    return server;
}

std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("certificate authority: cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    // Catches a read error after a successful open. An empty file is not an error here; it gives
    // an empty string, which the PEM readers then reject.
    if (in.bad()) throw std::runtime_error("certificate authority: cannot read " + path.string());
    return text.str();
}

KeyPtr readPrivateKey(const std::string& pem) {
    // The BIO reads directly from `pem` without copying it, so the string has to outlive the BIO.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    require(bio != nullptr, "BIO_new_mem_buf");
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    require(key != nullptr, "reading the authority's key");
    return key;
}

CertificatePtr readCertificate(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    require(bio != nullptr, "BIO_new_mem_buf");
    CertificatePtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    require(cert != nullptr, "reading the authority's certificate");
    return cert;
}

} // namespace

// The authority's key lives only in this scope and is not stored in a member, so nothing more can
// be signed with it once the constructor returns. With `pathlen:0` the authority may sign server
// certificates but no further authority below it.
CertificateAuthority::CertificateAuthority() {
    // 1. The authority: self-signed, allowed to sign certificates only.
    const KeyPtr caKey = makeKey();
    const CertificatePtr ca = makeUnsignedCertificate("Nimbra tests", "Nimbra Test CA", caKey.get(), twoDays);
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    sign(ca.get(), ca.get(), caKey.get());

    // 2. The server certificate.
    const KeyPtr serverKey = makeKey();
    const CertificatePtr server = makeServerCertificate(ca.get(), caKey.get(), serverKey.get(), "Nimbra tests",
                                                       "DNS:localhost,DNS:idp.nimbra.test,IP:127.0.0.1", twoDays);

    caCertificatePem_ = certificateToPem(ca.get());
    serverCertificatePem_ = certificateToPem(server.get());
    serverPrivateKeyPem_ = privateKeyToPem(serverKey.get());

    // 3. The file a client loads into its trust store.
    certificateFile_ = writeTemporaryFile(caCertificatePem_);
    // Set once the file exists. If an earlier step throws, the destructor does not run, and
    // `writeTemporaryFile` has already removed its own partial file.
    removesFile_ = true;
}

CertificateAuthority::CertificateAuthority(const std::filesystem::path& directory) {
    const std::filesystem::path keyFile = directory / keyFileName;
    const std::filesystem::path certificateFile = directory / certificateFileName;
    // Has to come before the files are written. The owner-only mode is applied on each
    // construction, so it also covers a directory that already existed.
    std::filesystem::create_directories(directory);
    ::chmod(directory.c_str(), 0700);

    KeyPtr caKey;
    CertificatePtr ca;
    // Both files are needed. If only one is there, a new pair is made, which takes the place of,
    // say, a key left alone by an interrupted first run.
    if (std::filesystem::exists(keyFile) && std::filesystem::exists(certificateFile)) {
        caKey = readPrivateKey(readWholeFile(keyFile));
        ca = readCertificate(readWholeFile(certificateFile));
        // A pair that does not match throws and is not replaced, so an authority that clients may
        // already trust is not swapped unnoticed.
        require(X509_check_private_key(ca.get(), caKey.get()) == 1, "matching the authority's key");
        // A key others may read is no longer this user's alone.
        ::chmod(keyFile.c_str(), 0600);
    } else {
        // Made once for this user. The name constraints keep it from
        // vouching for anything but loopback, whoever trusts it.
        caKey = makeKey();
        ca = makeUnsignedCertificate("Nimbra local services", "Nimbra Local Services CA", caKey.get(),
                                     keptAuthorityLifetime);
        addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
        addExtension(ca.get(), ca.get(), NID_name_constraints,
                     "critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0,"
                     "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
        sign(ca.get(), ca.get(), caKey.get());
        // The key first: a certificate without its key is never left behind.
        writeFileAtomically(keyFile, privateKeyToPem(caKey.get()), 0600);
        writeFileAtomically(certificateFile, certificateToPem(ca.get()), 0644);
    }

    // Made anew whether the authority was loaded or created. A client that trusts the stored
    // certificate accepts the new server certificate without any change.
    const KeyPtr serverKey = makeKey();
    const CertificatePtr server =
        makeServerCertificate(ca.get(), caKey.get(), serverKey.get(), "Nimbra local services",
                              "DNS:localhost,IP:127.0.0.1,IP:::1", keptServerLifetime);
    caCertificatePem_ = certificateToPem(ca.get());
    serverCertificatePem_ = certificateToPem(server.get());
    serverPrivateKeyPem_ = privateKeyToPem(serverKey.get());
    // `removesFile_` keeps its default of false, so the destructor leaves the stored authority for
    // the next run.
    certificateFile_ = certificateFile;
}

CertificateAuthority::~CertificateAuthority() {
    if (!removesFile_) return;
    std::error_code ignored;
    // The overload with an error code does not throw on a file system error, for instance in a
    // destructor running at process exit.
    std::filesystem::remove(certificateFile_, ignored);
}

const CertificateAuthority& CertificateAuthority::shared() {
    // Initialised by the first call, with concurrent callers waiting for it to finish. If the
    // constructor throws, the next call tries again.
    static const CertificateAuthority authority;
    return authority;
}

} // namespace nimbra::services
