#pragma once

// The application's port to the reader that turns a file the user picked
// into a mode reference document with extracted text. The native document
// reader implements it; the mode-library model uses it.
//
//     AssistantModeDocument document = co_await reader->read(*URL::parse("file:///home/ana/cv.md"), mode.id, token);
//     mode.documents.push_back(document);   // then the library is validated again
//
// Only a plain local file URL is read (scheme file, no host but "localhost",
// no query or fragment). A returned document is new (fresh id, `included` false), owned by `modeID`,
// and meets the mode policy's document rules. Every refusal is a
// ModeDocumentReadFailure; a second read while one runs is `busy`; a cancelled
// read fails with CancellationError.
//
// Thread-safety: implementations may be awaited from any executor and serve
// one read at a time.

#include <array>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/AssistantModes.hpp"
#include "foundation/Error.hpp"
#include "foundation/URL.hpp"
#include "foundation/UUID.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

// Why a picked file could not become a reference document. A user-facing
// error with one fixed text per case; equal when the codes are.
class ModeDocumentReadFailure : public Error {
public:
    enum class Code {
        unsupportedFormat,
        unreadable,
        sourceChanged,
        invalidText,
        invalidPDF,
        encryptedPDF,
        noExtractableText,
        limitExceeded,
        busy,
    };

    static constexpr std::array allCodes{Code::unsupportedFormat, Code::unreadable,   Code::sourceChanged,
                                         Code::invalidText,       Code::invalidPDF,   Code::encryptedPDF,
                                         Code::noExtractableText, Code::limitExceeded, Code::busy};

    explicit ModeDocumentReadFailure(Code code) noexcept : code_(code) {}

    Code code() const noexcept { return code_; }
    std::string description() const override;

    bool operator==(const ModeDocumentReadFailure& other) const noexcept { return code_ == other.code_; }

private:
    Code code_;
};

class ModeDocumentReading {
public:
    virtual ~ModeDocumentReading() = default;

    virtual boost::asio::awaitable<AssistantModeDocument> read(URL url, UUID modeID,
                                                               CancellationToken cancellation) = 0;
};

} // namespace nimbra
