#pragma once

// The UTF-8 form of a plain text document's raw text, kept current from the
// document's change reports, so that a key converts only the characters it
// changed instead of the whole text. Lines are joined with "\n", and a line
// break typed inside a line (Shift+Enter) is one too, as in Qt's plain text;
// an unpaired surrogate becomes U+FFFD.
//
//     connect(document, &QTextDocument::contentsChange, [&](int from, int removed, int added) {
//         mirror.change(*document, from, removed, added);
//     });
//     send(mirror.text());
//
// A report that cannot be applied exactly (a count that does not add up, a
// change beside a surrogate, a mirror that was told a text instead of
// reading it) reads the whole text again.
//
// Thread-safety: GUI thread only, like its document.

#include <cstddef>
#include <string>

#include <QtCore/QStringView>

class QTextDocument;

namespace nimbra::gui {

class PlainTextUtf8Mirror {
public:
    const std::string& text() const noexcept { return text_; }

    // Converts the document's whole text again.
    void read(QTextDocument& document);
    // Takes `text` as the document's text though the document may not read
    // back to exactly these bytes; the next change reads the whole text.
    void assume(std::string text);
    // Applies one `QTextDocument::contentsChange` report of `document`.
    void change(QTextDocument& document, int from, int removed, int added);

#if defined(NIMBRA_TESTING_SEAMS)
    // How many times the whole text was converted (tests).
    int wholeReadsForTesting() const noexcept { return wholeReads_; }
#endif

    // `text` as UTF-8 into `out`, replacing its contents.
    static void putUtf8(std::string& out, QStringView text);

private:
    // The byte offset of the UTF-16 position `units`; false when it falls
    // inside a character of two units.
    bool byteAt(long long units, std::size_t& bytes) const;

    std::string text_;
    // The document's length in UTF-16 units, as last mirrored.
    long long units_ = 0;
    // A position known in both forms: where the last change ended.
    long long anchorUnits_ = 0;
    std::size_t anchorBytes_ = 0;
    // False after `assume`: `text_` may not be the document's conversion.
    bool exact_ = true;
    int wholeReads_ = 0;
};

} // namespace nimbra::gui
