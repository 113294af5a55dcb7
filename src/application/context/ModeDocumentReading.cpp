/*
 * Turns the code given at construction into the sentence shown to the user. The text depends on
 * nothing else, so details such as the file's path never appear in it, and the caller gets its own
 * string.
 */
#include "application/context/ModeDocumentReading.hpp"

namespace nimbra {

std::string ModeDocumentReadFailure::description() const {
    switch (code_) {
    case Code::unsupportedFormat:
        return "Choose a UTF-8 text file or a PDF with selectable text.";
    case Code::unreadable:
        return "The selected file could not be read.";
    case Code::sourceChanged:
        return "The selected file changed while it was being read. Choose it again.";
    case Code::invalidText:
        return "The extracted text contains unsupported characters or is not valid UTF-8.";
    case Code::invalidPDF:
        return "The selected PDF could not be parsed.";
    case Code::encryptedPDF:
        return "Encrypted PDFs are not supported. Export an unlocked text copy first.";
    case Code::noExtractableText:
        return "The file has no extractable text. Scanned PDF images require a text copy.";
    case Code::limitExceeded:
        return "The selected file exceeds the supported import limits.";
    case Code::busy:
        return "Wait for the current document import to finish.";
    }
    // Reached only if code_ holds a value outside the enumerators, since each listed case returns;
    // it then reads like unreadable.
    return "The selected file could not be read.";
}

} // namespace nimbra
