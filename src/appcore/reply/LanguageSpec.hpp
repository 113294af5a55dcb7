#pragma once

// The lexical rules of one code language, as the tokenizer reads them: word
// sets, comment and string syntax, and switches. One record per language,
// built once on first use and never changed.
//
//     const LanguageSpec& rules = LanguageSpec::of(CodeSyntaxLanguage::python);
//     if (rules.keywords.contains(U"def")) …
//
// Thread-safety: the table is built once (a function-local static) and only
// read afterwards, from any thread.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "appcore/reply/CodeSyntaxHighlighter.hpp"

namespace nimbra {

struct LanguageSpec {
    using Word = std::u32string;
    // Looked up by view, without building a string per identifier.
    struct WordHash {
        using is_transparent = void;
        std::size_t operator()(std::u32string_view word) const noexcept { return std::hash<std::u32string_view>{}(word); }
    };
    using Words = std::unordered_set<Word, WordHash, std::equal_to<>>;
    using Scalars = std::u32string;

    Words keywords;
    Words builtins;
    Words types;
    std::vector<Scalars> lineComments;
    std::optional<std::pair<Scalars, Scalars>> blockComment;
    bool nestedBlockComments = false;
    bool hashCommentNeedsWordStart = false;
    Scalars quotes = U"\"'";
    Scalars multilineQuotes;
    bool tripleQuotes = false;
    Scalars stringPrefixes;
    Scalars rawPrefixes;
    bool rawStringsSpanLines = false;
    bool singleQuoteIsLiteral = false;
    bool doubledQuoteEscape = false;
    bool lifetimes = false;
    bool caseInsensitive = false;
    bool capitalizedTypes = true;
    bool atDecorators = false;
    bool hashAttributes = false;
    bool preprocessor = false;
    bool shellVariables = false;
    bool dollarInIdentifiers = false;
    bool dashInIdentifiers = false;
    bool macroBang = false;
    bool propertyKeys = false;
    Words functionDefinitionKeywords;
    Words typeDefinitionKeywords;

    // The words of a space-separated list (empty pieces dropped).
    static Words words(std::u32string_view list);

    // The rules of `language` (the generic rules when the table has none).
    static const LanguageSpec& of(CodeSyntaxLanguage language);
    // Every language's rules, built once in case order.
    static const std::map<CodeSyntaxLanguage, LanguageSpec>& table();
    static const LanguageSpec& generic();
    static LanguageSpec make(CodeSyntaxLanguage language);
};

} // namespace nimbra
