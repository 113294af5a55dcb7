#include "gui/modes/PlainTextUtf8Mirror.hpp"

#include <cstdlib>

#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>

namespace nimbra::gui {

namespace {

// How many bytes the UTF-8 character led by `lead` takes; the mirror holds
// only well-formed text it wrote itself.
std::size_t sequenceLength(unsigned char lead) noexcept {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// UTF-16 units of one UTF-8 character: two for one outside the BMP.
long long unitsOf(std::size_t length) noexcept { return length == 4 ? 2 : 1; }

bool isContinuation(char byte) noexcept { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

} // namespace

void PlainTextUtf8Mirror::putUtf8(std::string& out, QStringView text) {
    out.resize(static_cast<std::size_t>(text.size()) * 3);
    char* write = out.data();
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t code = text[i].unicode();
        if (code < 0x80) {
            *write++ = static_cast<char>(code);
            continue;
        }
        if (code == QChar::ParagraphSeparator || code == QChar::LineSeparator) {
            *write++ = '\n';
            continue;
        }
        if (QChar::isHighSurrogate(code) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            code = QChar::surrogateToUcs4(static_cast<char16_t>(code), text[i + 1].unicode());
            ++i;
        } else if (QChar::isSurrogate(code)) {
            code = QChar::ReplacementCharacter;
        }
        if (code < 0x800) {
            *write++ = static_cast<char>(0xC0 | (code >> 6));
        } else if (code < 0x10000) {
            *write++ = static_cast<char>(0xE0 | (code >> 12));
            *write++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        } else {
            *write++ = static_cast<char>(0xF0 | (code >> 18));
            *write++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            *write++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        }
        *write++ = static_cast<char>(0x80 | (code & 0x3F));
    }
    out.resize(static_cast<std::size_t>(write - out.data()));
}

void PlainTextUtf8Mirror::read(QTextDocument& document) {
    const QString raw = document.toRawText();
    putUtf8(text_, raw);
    units_ = raw.size();
    anchorUnits_ = 0;
    anchorBytes_ = 0;
    exact_ = true;
    ++wholeReads_;
}

void PlainTextUtf8Mirror::assume(std::string text) {
    text_ = std::move(text);
    exact_ = false;
}

bool PlainTextUtf8Mirror::byteAt(long long units, std::size_t& bytes) const {
    // Walked from the nearest known position: the start, the end, or where
    // the last change ended (the next key is usually there).
    long long at = 0;
    std::size_t offset = 0;
    long long best = units;
    if (std::llabs(units_ - units) < best) {
        best = std::llabs(units_ - units);
        at = units_;
        offset = text_.size();
    }
    if (std::llabs(anchorUnits_ - units) < best) {
        at = anchorUnits_;
        offset = anchorBytes_;
    }
    while (at < units) {
        const std::size_t length = sequenceLength(static_cast<unsigned char>(text_[offset]));
        at += unitsOf(length);
        offset += length;
    }
    while (at > units) {
        std::size_t lead = offset - 1;
        while (lead > 0 && isContinuation(text_[lead])) --lead;
        at -= unitsOf(offset - lead);
        offset = lead;
    }
    if (at != units) return false;
    bytes = offset;
    return true;
}

void PlainTextUtf8Mirror::change(QTextDocument& document, int from, int removed, int added) {
    const long long length = document.characterCount() - 1;
    // Qt may report a change wider than the text (a whole document replaced
    // counts its final block end); such reports are read in full.
    if (!exact_ || from < 0 || removed < 0 || added < 0 || from + removed > units_ || from + added > length ||
        units_ - removed + added != length) {
        read(document);
        return;
    }
    // A high surrogate before the change or a low one after it may now pair
    // (or no longer pair) with what the change put there.
    if ((from > 0 && document.characterAt(from - 1).isHighSurrogate()) ||
        (from + added < length && document.characterAt(from + added).isLowSurrogate())) {
        read(document);
        return;
    }
    std::size_t begin = 0;
    std::size_t end = 0;
    if (!byteAt(from, begin) || !byteAt(from + removed, end)) {
        read(document);
        return;
    }
    std::string inserted;
    if (added > 0) {
        QTextCursor cursor(&document);
        cursor.setPosition(from);
        cursor.setPosition(from + added, QTextCursor::KeepAnchor);
        putUtf8(inserted, cursor.selectedText());
    }
    text_.replace(begin, end - begin, inserted);
    units_ = length;
    anchorUnits_ = from + added;
    anchorBytes_ = begin + inserted.size();
}

} // namespace nimbra::gui
