/*
 * Turns styled text and parsed reply blocks into short strings, so that a test can compare them by
 * plain string equality and a failure prints something readable. The block overload writes one
 * block by its kind, and the list overload calls it for each block in order. Block text is copied
 * without escaping, so a text holding brackets or bars can look like the notation around it.
 */
#pragma once

// Readable forms of reply values for table-driven tests.

#include <sstream>
#include <string>
#include <vector>

#include "appcore/reply/AssistantResponseBlock.hpp"
#include "appcore/reply/StyledText.hpp"

namespace nimbra::replytest {

// Styled text with each run in braces: "{e:…}" emphasis, "s" strong, "x"
// strikethrough, "c" code, "k=keyword" a code token.
inline std::string described(const StyledText& styled) {
    std::string out;
    std::size_t at = 0;
    for (const StyledRun& run : styled.runs) {
        // Runs must be in order and must not overlap, because the text before a run is measured
        // from the end of the previous one. The text "a bold" with a strong run from 2 to 6 gives
        // "a {s:bold}".
        out += styled.text.substr(at, run.begin - at);
        out += '{';
        if (run.styles.emphasis) out += 'e';
        if (run.styles.strong) out += 's';
        if (run.styles.strikethrough) out += 'x';
        if (run.styles.code) out += 'c';
        if (run.token) out += "k=" + std::string(rawValue(*run.token));
        out += ':' + styled.text.substr(run.begin, run.end - run.begin) + '}';
        at = run.end;
    }
    return out + styled.text.substr(at);
}

inline std::string described(const AssistantResponseBlock& block) {
    std::ostringstream out;
    switch (block.kind) {
    case AssistantResponseBlock::Kind::text: out << "text(" << block.text << ")"; break;
    case AssistantResponseBlock::Kind::heading: out << "h" << block.level << "(" << block.text << ")"; break;
    case AssistantResponseBlock::Kind::code:
        out << "code[" << block.language.value_or("-") << "](" << block.text << ")";
        break;
    case AssistantResponseBlock::Kind::table: {
        out << "table[";
        // Two leading columns a and b with one row 1, 2 print as "table[LL](a|b/1|2)"; T stands
        // for an alignment that is neither leading nor center.
        for (AssistantTableAlignment a : block.table.alignments)
            out << (a == AssistantTableAlignment::leading ? 'L' : a == AssistantTableAlignment::center ? 'C' : 'T');
        out << "](";
        for (std::size_t c = 0; c < block.table.headers.size(); ++c) out << (c ? "|" : "") << block.table.headers[c];
        for (const auto& row : block.table.rows) {
            out << "/";
            for (std::size_t c = 0; c < row.size(); ++c) out << (c ? "|" : "") << row[c];
        }
        out << ")";
        break;
    }
    }
    return out.str();
}

inline std::vector<std::string> described(const std::vector<AssistantResponseBlock>& blocks) {
    std::vector<std::string> out;
    for (const auto& block : blocks) out.push_back(described(block));
    return out;
}

} // namespace nimbra::replytest
