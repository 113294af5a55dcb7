#pragma once

// The wire format between the PDF text program and the reader: what the
// program writes on its standard output. Every frame is one kind byte, a
// 32-bit little-endian payload length, then the payload:
//
//     'H'  5 bytes: flags (bit 0 encrypted, bit 1 locked), page count (u32 LE)
//     'P'  the UTF-8 text of the next page, in page order from page 0
//     'E'  nothing: the program finished every page it was asked for
//
// The program writes one header, then pages 0… up to the page cap, then the
// end frame. The reader trusts none of it: `PdfTextFrameReader` refuses an
// unknown kind, a header of the wrong size, and a page longer than the page
// limit as soon as its length is known, before its text arrives.
//
// Plain functions and a value type; no threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::pdftext {

// Pages the program reads at most, and the most text one page may have.
inline constexpr std::uint32_t maximumPages = 50;
inline constexpr std::uint32_t maximumPageTextBytes = 8 * 1024 * 1024;

enum class FrameKind : char { header = 'H', page = 'P', end = 'E' };

struct Header {
    bool encrypted = false;
    bool locked = false;
    std::uint32_t pageCount = 0;
};

struct Frame {
    FrameKind kind = FrameKind::end;
    std::string payload;
};

// The bytes of one frame, as the program writes them.
std::string encodeFrame(FrameKind kind, std::string_view payload);
std::string encodeHeader(const Header& header);

// The header in a header frame's payload; nothing when it is malformed.
std::optional<Header> decodeHeader(std::string_view payload);

// Cuts frames out of a growing byte stream.
class FrameReader {
public:
    enum class Problem { none, badFrame, pageTooLarge };

    // Appends bytes the program wrote.
    void append(std::string_view bytes) { buffer_.append(bytes); }

    // The next whole frame, or nothing when more bytes are needed or the
    // stream is refused (see `problem`).
    std::optional<Frame> next();

    // Why the stream is refused, once it is; it stays refused.
    Problem problem() const noexcept { return problem_; }

    // Bytes received but not yet cut into frames.
    std::size_t pendingBytes() const noexcept { return buffer_.size() - consumed_; }

private:
    std::string buffer_;
    std::size_t consumed_ = 0;
    Problem problem_ = Problem::none;
};

} // namespace nimbra::pdftext
