/*
 * Builds reply blocks by kind: each factory starts from a default block and sets only the fields
 * its kind uses, which keeps the defaulted equality meaningful.
 */
#include "appcore/reply/AssistantResponseBlock.hpp"

#include <utility>

namespace nimbra {

AssistantResponseBlock AssistantResponseBlock::makeText(std::string text) {
    AssistantResponseBlock block;
    block.kind = Kind::text;
    block.text = std::move(text);
    return block;
}

// The level is stored unchecked, so the caller must keep it in range, as the parser's heading()
// does by rejecting other counts.
AssistantResponseBlock AssistantResponseBlock::makeHeading(int level, std::string text) {
    AssistantResponseBlock block;
    block.kind = Kind::heading;
    block.level = level;
    block.text = std::move(text);
    return block;
}

AssistantResponseBlock AssistantResponseBlock::makeCode(std::optional<std::string> language, std::string code) {
    AssistantResponseBlock block;
    block.kind = Kind::code;
    block.language = std::move(language);
    block.text = std::move(code);
    return block;
}

AssistantResponseBlock AssistantResponseBlock::makeTable(AssistantResponseTable table) {
    AssistantResponseBlock block;
    block.kind = Kind::table;
    block.table = std::move(table);
    return block;
}

} // namespace nimbra
