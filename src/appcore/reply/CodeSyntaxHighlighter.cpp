/*
 * Colours a block of source code and lets a later call on a longer version of the same code
 * continue where the settled part ended. A fence's info string is first resolved to a language;
 * the bytes past the checkpoint are then decoded to scalars, tokenized and turned into styled
 * runs. Tokens count in scalars while runs count in bytes, so a table of offsets links the two.
 * The result is split after the last line break outside every token: what precedes it goes into
 * the new checkpoint, and what follows is coloured again next time.
 */
#include "appcore/reply/CodeSyntaxHighlighter.hpp"

#include <array>
#include <utility>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "appcore/reply/ReplyCharacters.hpp"

namespace nimbra {

namespace {

// Indexed by the enumerator's numeric value in rawValue, so the order here must match the enum's,
// and a new language needs its name at the same position.
constexpr std::array<std::string_view, 15> languageNames = {
    "python", "javascript", "typescript", "java", "c",     "cpp",  "csharp",  "go",
    "swift",  "kotlin",     "rust",       "sql",  "bash",  "json", "generic",
};

struct Alias {
    std::string_view word;
    CodeSyntaxLanguage language;
};

// Words must be in lower case, without a leading brace, dot or "language-", and free of '}', ','
// and ':', because resolve removes all of these before it compares. The first match wins.
constexpr Alias aliases[] = {
    {"python", CodeSyntaxLanguage::python},        {"py", CodeSyntaxLanguage::python},
    {"python3", CodeSyntaxLanguage::python},       {"py3", CodeSyntaxLanguage::python},
    {"ipython", CodeSyntaxLanguage::python},       {"pyi", CodeSyntaxLanguage::python},
    {"gyp", CodeSyntaxLanguage::python},           {"javascript", CodeSyntaxLanguage::javascript},
    {"js", CodeSyntaxLanguage::javascript},        {"jsx", CodeSyntaxLanguage::javascript},
    {"mjs", CodeSyntaxLanguage::javascript},       {"cjs", CodeSyntaxLanguage::javascript},
    {"node", CodeSyntaxLanguage::javascript},      {"nodejs", CodeSyntaxLanguage::javascript},
    {"typescript", CodeSyntaxLanguage::typescript}, {"ts", CodeSyntaxLanguage::typescript},
    {"tsx", CodeSyntaxLanguage::typescript},       {"mts", CodeSyntaxLanguage::typescript},
    {"cts", CodeSyntaxLanguage::typescript},       {"java", CodeSyntaxLanguage::java},
    {"c", CodeSyntaxLanguage::c},                  {"h", CodeSyntaxLanguage::c},
    {"cpp", CodeSyntaxLanguage::cpp},              {"c++", CodeSyntaxLanguage::cpp},
    {"cc", CodeSyntaxLanguage::cpp},               {"cxx", CodeSyntaxLanguage::cpp},
    {"hpp", CodeSyntaxLanguage::cpp},              {"hh", CodeSyntaxLanguage::cpp},
    {"hxx", CodeSyntaxLanguage::cpp},              {"objc", CodeSyntaxLanguage::cpp},
    {"objective-c", CodeSyntaxLanguage::cpp},      {"objectivec", CodeSyntaxLanguage::cpp},
    {"objc++", CodeSyntaxLanguage::cpp},           {"cuda", CodeSyntaxLanguage::cpp},
    {"arduino", CodeSyntaxLanguage::cpp},          {"csharp", CodeSyntaxLanguage::csharp},
    {"cs", CodeSyntaxLanguage::csharp},            {"c#", CodeSyntaxLanguage::csharp},
    {"go", CodeSyntaxLanguage::go},                {"golang", CodeSyntaxLanguage::go},
    {"swift", CodeSyntaxLanguage::swift},          {"kotlin", CodeSyntaxLanguage::kotlin},
    {"kt", CodeSyntaxLanguage::kotlin},            {"kts", CodeSyntaxLanguage::kotlin},
    {"rust", CodeSyntaxLanguage::rust},            {"rs", CodeSyntaxLanguage::rust},
    {"sql", CodeSyntaxLanguage::sql},              {"mysql", CodeSyntaxLanguage::sql},
    {"postgresql", CodeSyntaxLanguage::sql},       {"postgres", CodeSyntaxLanguage::sql},
    {"psql", CodeSyntaxLanguage::sql},             {"pgsql", CodeSyntaxLanguage::sql},
    {"sqlite", CodeSyntaxLanguage::sql},           {"plsql", CodeSyntaxLanguage::sql},
    {"tsql", CodeSyntaxLanguage::sql},             {"mssql", CodeSyntaxLanguage::sql},
    {"bash", CodeSyntaxLanguage::bash},            {"sh", CodeSyntaxLanguage::bash},
    {"shell", CodeSyntaxLanguage::bash},           {"zsh", CodeSyntaxLanguage::bash},
    {"console", CodeSyntaxLanguage::bash},         {"shellscript", CodeSyntaxLanguage::bash},
    {"shell-session", CodeSyntaxLanguage::bash},   {"fish", CodeSyntaxLanguage::bash},
    {"ksh", CodeSyntaxLanguage::bash},             {"terminal", CodeSyntaxLanguage::bash},
    {"json", CodeSyntaxLanguage::json},            {"jsonc", CodeSyntaxLanguage::json},
    {"json5", CodeSyntaxLanguage::json},           {"geojson", CodeSyntaxLanguage::json},
    {"jsonl", CodeSyntaxLanguage::json},           {"ndjson", CodeSyntaxLanguage::json},
};

// Pure ASCII, the usual case, is handled without ICU.
std::string lowerCased(std::string_view s) {
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

bool isContinuationByte(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The runs of the tokens that fall in scalars [from, to), as byte ranges
// relative to the byte offset of `from`.
StyledText chunkOf(std::string_view tail, const std::vector<std::size_t>& offsets, const std::vector<CodeToken>& tokens,
                   std::size_t& nextToken, std::size_t from, std::size_t to) {
    // Tokens must be sorted by start and must not overlap. `nextToken` carries the position from
    // one call to the next, so chunks have to be requested in ascending order.
    StyledText chunk;
    const std::size_t base = offsets[from];
    chunk.text.assign(tail.substr(base, offsets[to] - base));
    for (; nextToken < tokens.size() && tokens[nextToken].start < to; ++nextToken) {
        const CodeToken& token = tokens[nextToken];
        const std::size_t start = std::max(token.start, from);
        const std::size_t end = std::min(token.end, to);
        if (start < end) {
            chunk.runs.push_back(StyledRun{offsets[start] - base, offsets[end] - base, {}, token.kind});
        }
        // Leaving before the increment keeps this token current. With chunks [0, 5) and [5, 9) and
        // a token [3, 8), the first call emits 3 to 5, and the second starts at the same token and
        // emits 5 to 8.
        if (token.end > to) break; // the rest of it belongs to the next chunk
    }
    return chunk;
}

} // namespace

std::string_view rawValue(CodeSyntaxLanguage language) noexcept {
    return languageNames[static_cast<std::size_t>(language)];
}

// Exact and case-sensitive, with no aliases: "python" is found, "py" gives nullopt. Info strings
// go through resolve instead.
std::optional<CodeSyntaxLanguage> codeSyntaxLanguageFromRaw(std::string_view raw) noexcept {
    for (CodeSyntaxLanguage language : allCodeSyntaxLanguages)
        if (rawValue(language) == raw) return language;
    return std::nullopt;
}

namespace CodeSyntaxHighlighter {

CheckpointText::CheckpointText(std::string text)
    : buffer_(std::make_shared<std::string>(std::move(text))), length_(buffer_->size()) {}

CheckpointText CheckpointText::extended(std::string_view more) const {
    if (more.empty()) return *this;
    CheckpointText longer;
    // Appending in place avoids copying the whole prefix on each extension. It is allowed only to
    // a checkpoint that reaches the buffer's end. If A holds 2 bytes and was already extended by
    // 2, the buffer has 4, so extending A again takes the other branch and leaves the first
    // extension's bytes intact.
    if (buffer_ && buffer_->size() == length_) {
        // This checkpoint sees the whole buffer: the bytes past it are new,
        // and every other checkpoint over the buffer sees a shorter prefix.
        buffer_->append(more);
        longer.buffer_ = buffer_;
    } else {
        longer.buffer_ = std::make_shared<std::string>(view());
        longer.buffer_->append(more);
    }
    longer.length_ = length_ + more.size();
    return longer;
}

std::optional<SRGBColor> Palette::container(CodeTokenKind kind) noexcept {
    switch (kind) {
    case CodeTokenKind::plain: return std::nullopt;
    case CodeTokenKind::comment: return SRGBColor{0.5, 0.55, 0.6, 1};
    case CodeTokenKind::string: return SRGBColor{0.99, 0.47, 0.42, 1};
    case CodeTokenKind::number: return SRGBColor{0.85, 0.77, 0.47, 1};
    case CodeTokenKind::keyword: return SRGBColor{1.0, 0.48, 0.7, 1};
    case CodeTokenKind::type: return SRGBColor{0.42, 0.85, 0.98, 1};
    case CodeTokenKind::builtin: return SRGBColor{0.84, 0.73, 1.0, 1};
    case CodeTokenKind::function: return SRGBColor{0.47, 0.82, 0.7, 1};
    case CodeTokenKind::decorator: return SRGBColor{0.99, 0.62, 0.33, 1};
    case CodeTokenKind::property: return SRGBColor{0.62, 0.8, 1.0, 1};
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so
    // compilers that check enum switches can report a kind left out.
    return std::nullopt;
}

CodeSyntaxLanguage resolve(const std::optional<std::string>& info) {
    if (!info) return CodeSyntaxLanguage::generic;
    std::string word = lowerCased(reply::trimmedSpaces(*info));
    // `w` points into `word`, which must outlive it. The prefixes are removed in a fixed order:
    // "{.language-py}" becomes ".language-py", "language-py", "py}" and, after the cut, "py",
    // which gives python.
    std::string_view w = word;
    if (w.starts_with('{')) w.remove_prefix(1);
    if (w.starts_with('.')) w.remove_prefix(1);
    if (w.starts_with("language-")) w.remove_prefix(9);
    w = w.substr(0, w.find_first_of("},:"));
    if (w.empty()) return CodeSyntaxLanguage::generic;
    for (const Alias& alias : aliases)
        if (alias.word == w) return alias.language;
    return CodeSyntaxLanguage::generic;
}

std::optional<Highlighted> highlighted(std::string_view code, const std::optional<std::string>& language,
                                       const std::optional<Checkpoint>& resuming) {
    // Size gate.
    if (code.empty() || code.size() > maxHighlightedUTF8Bytes) return std::nullopt;

    // Resume only from a checkpoint of the same fence language whose text
    // this code still begins with, ending on a scalar boundary.
    const bool resume = resuming && resuming->language == language && !resuming->text.empty() &&
                        code.starts_with(resuming->text.view()) &&
                        (resuming->text.size() == code.size() || !isContinuationByte(code[resuming->text.size()]));
    // The tokenizer is given only the tail and knows nothing of the text before it. That suffices
    // because a checkpoint ends just after a line break outside every token, so no token reaches
    // across.
    const std::size_t reused = resume ? resuming->text.size() : 0;
    const std::string_view tail = code.substr(reused);

    // Tokenize the tail's scalars.
    std::vector<char32_t> scalars;
    std::vector<std::size_t> offsets; // byte offset of each scalar, and the tail's end
    scalars.reserve(tail.size());
    offsets.reserve(tail.size() + 1);
    for (std::size_t k = 0; k < tail.size();) {
        std::size_t length = 0;
        offsets.push_back(k);
        scalars.push_back(reply::decodeScalar(tail, k, length));
        k += length;
    }
    // The extra entry makes `offsets[scalars.size()]` valid, which the end of the last chunk
    // needs. For "é\n" the table is 0, 2, 3 with two scalars.
    offsets.push_back(tail.size());
    const std::vector<CodeToken> tokens = tokenize(scalars, resolve(language));

    // The safe boundary: after the last line break that no token covers.
    std::size_t boundary = 0;
    {
        // Scans backwards; `t` only falls, so the search stays linear. With line breaks at 3 and 6
        // and one token [4, 9), the break at 6 is covered, the one at 3 is not, and the boundary
        // is 4. If every break is covered, or there is none, it stays 0 and the whole tail remains
        // open.
        std::size_t t = tokens.size();
        for (std::size_t k = scalars.size(); k-- > 0;) {
            if (scalars[k] != '\n') continue;
            while (t > 0 && tokens[t - 1].start > k) --t;
            const bool covered = t > 0 && tokens[t - 1].end > k;
            if (!covered) {
                boundary = k + 1;
                break;
            }
        }
    }

    // The runs before and after the boundary, as two chunks.
    std::size_t nextToken = 0;
    // These two calls share `nextToken`, so the settled part must be built first.
    auto settled = std::make_shared<const StyledText>(chunkOf(tail, offsets, tokens, nextToken, 0, boundary));
    auto open = std::make_shared<const StyledText>(chunkOf(tail, offsets, tokens, nextToken, boundary, scalars.size()));

    Highlighted result;
    result.checkpoint.language = language;
    const std::string_view settledBytes = tail.substr(0, offsets[boundary]);
    if (resume) {
        result.checkpoint.text = resuming->text.extended(settledBytes);
        result.checkpoint.attributed = resuming->attributed;
    } else {
        result.checkpoint.text = CheckpointText(std::string(settledBytes));
    }
    // The checkpoint's text and its styled chunks must cover the same bytes, so both grow by the
    // settled part alone. The open part is appended only to the returned copy; in the checkpoint
    // it would appear twice after the next resume.
    result.checkpoint.attributed.append(std::move(settled));
    result.text = result.checkpoint.attributed;
    result.text.append(std::move(open));
    result.reusedUTF8Bytes = reused;
    return result;
}

} // namespace CodeSyntaxHighlighter

} // namespace nimbra
