/*
 * Builds and parses the frames that carry page text between two processes. The encoding side puts
 * a kind byte and a length before each payload. The decoding side buffers whatever bytes arrive
 * and cuts a frame only once all of it is there. A refused head is remembered, so bytes appended
 * later yield no more frames.
 */
#include "adapters/documents/PdfTextFrames.hpp"

namespace nimbra::pdftext {

namespace {

constexpr std::size_t frameHeadBytes = 5;
constexpr std::size_t headerPayloadBytes = 5;

void appendU32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint32_t readU32(std::string_view bytes) {
    std::uint32_t value = 0;
    // The unsigned cast stops bytes from 0x80 up from sign-extending over the higher bits. Bytes
    // 00 00 10 00 give 0x100000, or 1,048,576.
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    return value;
}

} // namespace

std::string encodeFrame(FrameKind kind, std::string_view payload) {
    std::string out;
    out.reserve(frameHeadBytes + payload.size());
    out.push_back(static_cast<char>(kind));
    appendU32(out, static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

std::string encodeHeader(const Header& header) {
    std::string payload;
    payload.push_back(static_cast<char>((header.encrypted ? 1 : 0) | (header.locked ? 2 : 0)));
    appendU32(payload, header.pageCount);
    return encodeFrame(FrameKind::header, payload);
}

std::optional<Header> decodeHeader(std::string_view payload) {
    if (payload.size() != headerPayloadBytes) return std::nullopt;
    const auto flags = static_cast<unsigned char>(payload[0]);
    // A set bit other than the lowest two makes the header malformed: 3 passes, 4 does not.
    if ((flags & ~3u) != 0) return std::nullopt;
    return Header{(flags & 1u) != 0, (flags & 2u) != 0, readU32(payload.substr(1))};
}

std::optional<Frame> FrameReader::next() {
    if (problem_ != Problem::none) return std::nullopt;
    const std::string_view pending = std::string_view(buffer_).substr(consumed_);
    // readU32 indexes four bytes unchecked, so a partial head must wait here.
    if (pending.size() < frameHeadBytes) return std::nullopt;
    const char kind = pending[0];
    const std::uint32_t length = readU32(pending.substr(1, 4));
    // Judge the frame by its head, before its payload is waited for.
    switch (kind) {
    case static_cast<char>(FrameKind::header):
        if (length != headerPayloadBytes) problem_ = Problem::badFrame;
        break;
    case static_cast<char>(FrameKind::page):
        if (length > maximumPageTextBytes) problem_ = Problem::pageTooLarge;
        break;
    case static_cast<char>(FrameKind::end):
        if (length != 0) problem_ = Problem::badFrame;
        break;
    default:
        problem_ = Problem::badFrame;
    }
    if (problem_ != Problem::none) return std::nullopt;
    // consumed_ has not moved, so the next call judges the same head again with more bytes behind
    // it.
    if (pending.size() - frameHeadBytes < length) return std::nullopt;
    // Copies the payload, because pending views buffer_ and the erase below would invalidate it.
    Frame frame{static_cast<FrameKind>(kind), std::string(pending.substr(frameHeadBytes, length))};
    consumed_ += frameHeadBytes + length;
    // Drop what was consumed once it is most of the buffer, so a long stream
    // does not keep every page it ever carried.
    if (consumed_ > buffer_.size() / 2) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
    return frame;
}

} // namespace nimbra::pdftext
