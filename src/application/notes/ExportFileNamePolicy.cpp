#include "application/notes/ExportFileNamePolicy.hpp"

#include "foundation/Text.hpp"

namespace nimbra::ExportFileNamePolicy {
namespace {

// Every "/" (which would name a directory), ":" and control character
// becomes "-": C0 controls, DEL and C1 controls are invisible in a file
// chooser, and a line feed or an escape in a name breaks the tools that list
// it. `title` must be valid UTF-8, so a 0xC2 byte always leads a two-byte
// character, and 0xC2 0x80 to 0xC2 0x9F are exactly U+0080 to U+009F.
std::string replacedSeparators(std::string_view title) {
    std::string out;
    out.reserve(title.size());
    for (std::size_t i = 0; i < title.size(); ++i) {
        const auto byte = static_cast<unsigned char>(title[i]);
        if (byte == '/' || byte == ':' || byte < 0x20 || byte == 0x7F) {
            out.push_back('-');
        } else if (byte == 0xC2 && i + 1 < title.size() && static_cast<unsigned char>(title[i + 1]) <= 0x9F) {
            out.push_back('-');
            ++i;
        } else {
            out.push_back(title[i]);
        }
    }
    return out;
}

} // namespace

std::string_view extension(bool markdown) noexcept { return markdown ? ".md" : ".txt"; }

std::string fileName(std::string_view title, std::string_view suffix, bool markdown) {
    const std::string_view ext = extension(markdown);
    const std::size_t fixedBytes = suffix.size() + ext.size();
    const std::size_t budget = fixedBytes < maximumFileNameBytes ? maximumFileNameBytes - fixedBytes : 0;

    const std::string safe = replacedSeparators(text::repairedUTF8(title));
    std::string name(text::prefixGraphemeClustersWithinBytes(safe, budget));
    if (name.empty()) name = fallbackBaseName;
    name += suffix;
    name += ext;
    return name;
}

std::string meetingFileName(std::string_view meetingTitle, bool markdown) {
    return fileName(meetingTitle, {}, markdown);
}

std::string generatedNotesFileName(const std::optional<std::string>& contextTitle, bool markdown) {
    return fileName(contextTitle.value_or(std::string()), generatedNotesSuffix, markdown);
}

} // namespace nimbra::ExportFileNamePolicy
