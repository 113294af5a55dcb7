// libFuzzer target: arbitrary text as a streaming assistant reply.
//
// Input: one byte that seeds the piece sizes, one byte that picks a code
// language, then the reply.
//
// - No crash and no sanitizer report, whatever the bytes.
// - The reply fed to one render cache in pieces ends with the blocks, styled
//   text and colours a fresh cache gives for the whole text.
// - Every code block's resumed colouring equals a fresh one, and every token
//   is ordered, disjoint, non-empty and inside the text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "appcore/reply/AssistantResponseParser.hpp"
#include "appcore/reply/AssistantResponseRenderCache.hpp"
#include "appcore/reply/CodeSyntaxHighlighter.hpp"

namespace {

using namespace nimbra;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void checkRuns(const StyledText& styled) {
    std::size_t end = 0;
    for (const StyledRun& run : styled.runs) {
        if (run.begin < end || run.begin >= run.end || run.end > styled.text.size()) fail("runs out of order or range");
        end = run.end;
    }
}

void checkTokens(std::u32string_view scalars, CodeSyntaxLanguage language) {
    std::size_t end = 0;
    for (const CodeToken& token : CodeSyntaxHighlighter::tokenize(scalars, language)) {
        if (token.kind == CodeTokenKind::plain) fail("a plain token");
        if (token.start < end || token.start >= token.end || token.end > scalars.size()) fail("token out of order or range");
        end = token.end;
    }
}

std::u32string scalarsOf(std::string_view bytes) {
    // Any value is a scalar to the tokenizer; take bytes and pairs of bytes.
    std::u32string out;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        const auto b = static_cast<unsigned char>(bytes[k]);
        if (b >= 0xC0 && k + 1 < bytes.size()) out += static_cast<char32_t>(0x80 + ((b & 0x3F) << 8) + static_cast<unsigned char>(bytes[++k]));
        else out += static_cast<char32_t>(b);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    unsigned seed = data[0];
    const CodeSyntaxLanguage language = allCodeSyntaxLanguages[data[1] % std::size(allCodeSyntaxLanguages)];
    const std::string_view reply(reinterpret_cast<const char*>(data + 2), size - 2);
    const auto nextPiece = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return 1 + (seed >> 16) % 97;
    };

    // The cache fed in pieces against a fresh cache.
    AssistantResponseRenderCache streamed;
    std::size_t at = 0;
    while (at < reply.size()) {
        at = std::min(reply.size(), at + nextPiece());
        streamed.blocks(reply.substr(0, at));
    }
    const auto& got = streamed.blocks(reply).blocks;
    AssistantResponseRenderCache fresh;
    const auto& expected = fresh.blocks(reply).blocks;
    if (got.size() != expected.size()) fail("streamed and fresh block counts differ");
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (!(got[i]->source == expected[i]->source)) fail("streamed and fresh blocks differ");
        if (!(got[i]->styled == expected[i]->styled)) fail("streamed and fresh styled text differ");
        if (got[i]->styled) checkRuns(got[i]->styled->flattened());
    }

    // The whole input as one code block, coloured as it grows.
    const std::string_view code = reply.substr(0, CodeSyntaxHighlighter::maxHighlightedUTF8Bytes);
    const std::optional<std::string> info = std::string(rawValue(language));
    std::optional<CodeSyntaxHighlighter::Checkpoint> checkpoint;
    for (at = 0; at < code.size();) {
        at = std::min(code.size(), at + nextPiece());
        const auto resumed = CodeSyntaxHighlighter::highlighted(code.substr(0, at), info, checkpoint);
        if (!resumed) fail("a non-empty block was not coloured");
        if (resumed->text.size() != at) fail("coloured text is not the code");
        checkpoint = resumed->checkpoint;
        if (at == code.size()) {
            const auto whole = CodeSyntaxHighlighter::highlighted(code, info, std::nullopt);
            if (!(whole->text == resumed->text)) fail("resumed and fresh colours differ");
            checkRuns(whole->text.flattened());
        }
    }
    checkTokens(scalarsOf(reply.substr(0, 4096)), language);
    checkRuns(AssistantResponseParser::inlineText(reply));
    return 0;
}
