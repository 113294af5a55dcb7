#include "adapters/documents/ModeDocumentImport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <optional>
#include <utility>

#include "adapters/documents/ModeDocumentImportInternal.hpp"
#include "application/context/ModeDocumentReading.hpp"
#include "foundation/Crypto.hpp"
#include "foundation/Text.hpp"

namespace nimbra {

using Failure = ModeDocumentReadFailure;

namespace {

[[noreturn]] void fail(Failure::Code code) { throw Failure(code); }

// The identity and state of the open file as one status call reports them.
struct FileSnapshot {
    dev_t device;
    ino_t inode;
    mode_t mode;
    nlink_t links;
    off_t size;
    timespec modified;
    timespec changed;

    explicit FileSnapshot(const struct stat& s)
        : device(s.st_dev), inode(s.st_ino), mode(s.st_mode), links(s.st_nlink), size(s.st_size),
          modified(s.st_mtim), changed(s.st_ctim) {}

    bool operator==(const FileSnapshot& o) const {
        return device == o.device && inode == o.inode && mode == o.mode && links == o.links && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

// Closes the descriptor, then stops the access, on every way out.
class OpenSource {
public:
    OpenSource(const URL& url, const ModeDocumentReaderHooks& hooks) : url_(url), hooks_(hooks) {
        started_ = hooks_.startAccess && hooks_.startAccess(url_);
    }
    ~OpenSource() {
        if (fd_ >= 0) ::close(fd_);
        if (started_ && hooks_.stopAccess) hooks_.stopAccess(url_);
    }
    OpenSource(const OpenSource&) = delete;
    OpenSource& operator=(const OpenSource&) = delete;

    int fd_ = -1;

private:
    const URL& url_;
    const ModeDocumentReaderHooks& hooks_;
    bool started_ = false;
};

// read(2) repeated on EINTR.
ssize_t readSome(int fd, std::uint8_t* into, std::size_t count, const CancellationToken& cancellation) {
    for (;;) {
        cancellation.throwIfCancelled();
        const ssize_t n = ::read(fd, into, count);
        if (n >= 0 || errno != EINTR) return n;
    }
}

std::vector<std::uint8_t> sourceBytes(const URL& url, const std::string& path, const ModeDocumentReaderHooks& hooks,
                                      const CancellationToken& cancellation) {
    // Access first; an access that does not start is no error.
    OpenSource source(url, hooks);
    cancellation.throwIfCancelled();
    // A final symbolic link fails the open; a special file cannot block it.
    source.fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (source.fd_ < 0) fail(Failure::Code::unreadable);
    // A regular, linked file of 1 byte to 4 MiB.
    struct stat status {};
    if (::fstat(source.fd_, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink == 0) {
        fail(Failure::Code::unreadable);
    }
    if (status.st_size < 1) fail(Failure::Code::noExtractableText);
    if (status.st_size > AssistantModeLimits::maximumSourceBytes) fail(Failure::Code::limitExceeded);
    const FileSnapshot opened(status);
    if (hooks.afterOpen) hooks.afterOpen();
    cancellation.throwIfCancelled();

    // Exactly the size the status reported, then a one-byte probe for growth.
    const auto size = static_cast<std::size_t>(status.st_size);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(size);
    std::array<std::uint8_t, ModeDocumentImport::chunkBytes> chunk{};
    while (bytes.size() < size) {
        const ssize_t n = readSome(source.fd_, chunk.data(), std::min(size - bytes.size(), chunk.size()), cancellation);
        if (n < 0) fail(Failure::Code::unreadable);
        if (n == 0) fail(Failure::Code::sourceChanged);
        bytes.insert(bytes.end(), chunk.data(), chunk.data() + n);
    }
    const ssize_t probe = readSome(source.fd_, chunk.data(), 1, cancellation);
    if (probe < 0) fail(Failure::Code::unreadable);
    if (probe > 0) fail(Failure::Code::sourceChanged);
    if (hooks.afterRead) hooks.afterRead();
    cancellation.throwIfCancelled();

    // The descriptor and the path must still name the very file read.
    struct stat again {};
    if (::fstat(source.fd_, &again) != 0 || !(FileSnapshot(again) == opened)) fail(Failure::Code::sourceChanged);
    if (::lstat(path.c_str(), &again) != 0 || !(FileSnapshot(again) == opened)) fail(Failure::Code::sourceChanged);
    return bytes;
}

// The last path component, when the URL names a plain local file.
std::string admittedFileName(const URL& url, std::string& path) {
    constexpr Failure::Code bad = Failure::Code::unreadable;
    std::string scheme = url.scheme();
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "file") fail(bad);
    const std::optional<std::string> host = url.host();
    if (host && !host->empty() && *host != "localhost") fail(bad);
    if (url.query() || url.fragment()) fail(bad);
    path = url.path();
    if (path.find('\0') != std::string::npos) fail(bad);
    const std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") fail(bad);
    if (name.size() > AssistantModeLimits::maximumFileNameBytes) fail(bad);
    if (name.find_first_of("/\\") != std::string::npos) fail(bad);
    // Tab and line breaks are refused too: a file name is one line.
    if (!text::isValidUTF8(name) || text::containsControlCharacter(name)) fail(bad);
    return name;
}

AssistantModeDocumentFormat formatOf(std::string_view fileName) {
    const std::size_t dot = fileName.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot == std::string_view::npos || dot == 0) fail(Failure::Code::unsupportedFormat);
    std::string extension(fileName.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (extension == "txt" || extension == "md") return AssistantModeDocumentFormat::utf8Text;
    if (extension == "pdf") return AssistantModeDocumentFormat::pdfText;
    fail(Failure::Code::unsupportedFormat);
}

bool isBlank(std::string_view s) { return text::trimmedWhitespace(s).empty(); }

} // namespace

namespace ModeDocumentImport {

namespace internal {

void validateText(std::string_view text, const CancellationToken& cancellation) {
    // In runs of 1,024 scalars, so a long text can be abandoned quickly.
    constexpr std::size_t scalarsPerRun = 1'024;
    while (!text.empty()) {
        cancellation.throwIfCancelled();
        std::size_t end = 0;
        for (std::size_t n = 0; n < scalarsPerRun && end < text.size(); ++n) {
            ++end;
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        }
        if (text::containsControlCharacter(text.substr(0, end), U"\t\n\r")) fail(Failure::Code::invalidText);
        text.remove_prefix(end);
    }
}

std::string_view prefix(std::string_view text, std::size_t byteLimit, const CancellationToken& cancellation) {
    // The cut looks at no more than the budget plus one scalar.
    cancellation.throwIfCancelled();
    return text::prefixWithinBytes(text, byteLimit);
}

} // namespace internal

ModeDocumentExtraction extractText(std::span<const std::uint8_t> bytes, const CancellationToken& cancellation) {
    // UTF-8, without a leading byte-order mark.
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!text::isValidUTF8(text)) fail(Failure::Code::invalidText);
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    // The whole text, also beyond the budget.
    internal::validateText(text, cancellation);
    // Cut; readable text only beyond the budget is over the limit.
    const std::string_view cut = internal::prefix(text, AssistantModeLimits::maximumExtractedTextBytes, cancellation);
    if (isBlank(cut) && !isBlank(text)) fail(Failure::Code::limitExceeded);
    ModeDocumentExtraction extraction;
    extraction.text = std::string(cut);
    extraction.provenance.extractor = std::string(textExtractor);
    extraction.provenance.truncated = cut.size() < text.size();
    return extraction;
}

AssistantModeDocument read(const URL& url, const UUID& modeID, const ModeDocumentReaderHooks& hooks,
                           const CancellationToken& cancellation) {
    // A plain local file of a known kind, decided before it is opened.
    cancellation.throwIfCancelled();
    std::string path;
    const std::string fileName = admittedFileName(url, path);
    const AssistantModeDocumentFormat format = formatOf(fileName);
    // The bytes, then the text of the document's kind.
    const std::vector<std::uint8_t> bytes = sourceBytes(url, path, hooks, cancellation);
    cancellation.throwIfCancelled();
    ModeDocumentExtraction extraction;
    if (format == AssistantModeDocumentFormat::pdfText) {
        if (!hooks.extractPDF) fail(Failure::Code::invalidPDF);
        extraction = hooks.extractPDF(bytes, cancellation);
    } else {
        extraction = extractText(bytes, cancellation);
    }
    cancellation.throwIfCancelled();
    // A document without readable text is refused.
    if (isBlank(extraction.text)) fail(Failure::Code::noExtractableText);
    AssistantModeDocument document;
    document.id = UUID::random();
    document.modeID = modeID;
    document.fileName = fileName;
    document.format = format;
    document.sourceByteCount = static_cast<std::int64_t>(bytes.size());
    document.sourceSHA256 = crypto::sha256Hex(bytes);
    document.extractedText = std::move(extraction.text);
    document.included = false;
    document.extraction = std::move(extraction.provenance);
    return document;
}

} // namespace ModeDocumentImport

ModeDocumentReaderHooks ModeDocumentReaderHooks::withPdfProgram(PdfTextProgramOptions options) {
    ModeDocumentReaderHooks hooks;
    hooks.startAccess = [](const URL&) { return false; };
    hooks.stopAccess = [](const URL&) {};
    hooks.afterOpen = [] {};
    hooks.afterRead = [] {};
    hooks.extractPDF = [options = std::move(options)](std::span<const std::uint8_t> bytes,
                                                      const CancellationToken& cancellation) {
        return ModeDocumentImport::extractPDF(bytes, options, cancellation);
    };
    return hooks;
}

ModeDocumentReaderHooks ModeDocumentReaderHooks::native() {
    return withPdfProgram(PdfTextProgramOptions::standard());
}

} // namespace nimbra
