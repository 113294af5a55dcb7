// The code tokenizer: one forward pass over the Unicode scalars of a code
// block, driven by one language's rules. It starts in the state that holds
// right after a line break, which is what lets the highlighter resume a block
// at a line boundary.

#include <algorithm>

#include <unicode/uchar.h>

#include "appcore/reply/CodeSyntaxHighlighter.hpp"
#include "appcore/reply/LanguageSpec.hpp"

namespace nimbra::CodeSyntaxHighlighter {

namespace {

using Scalars = std::span<const char32_t>;

// An empty set matches nothing, so a language turns a feature off by leaving its set empty.
bool contains(std::u32string_view set, char32_t c) noexcept { return set.find(c) != std::u32string_view::npos; }

bool isAsciiLetter(char32_t c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char32_t c) noexcept { return c >= '0' && c <= '9'; }
bool isBlank(char32_t c) noexcept { return c == ' ' || c == '\t'; }

bool isAlphabetic(char32_t c) noexcept { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }
bool hasNumericType(char32_t c) noexcept {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Scalars below 0x80 are settled by range checks, and only the others need the Unicode property
// lookup.
bool isIdentifierStart(char32_t c, const LanguageSpec& rules) noexcept {
    if (c == '_') return true;
    if (c == '$') return rules.dollarInIdentifiers;
    if (c < 0x80) return isAsciiLetter(c);
    return isAlphabetic(c);
}

bool isIdentifierPart(char32_t c, const LanguageSpec& rules) noexcept {
    if (c == '_') return true;
    if (c == '$') return rules.dollarInIdentifiers;
    if (c < 0x80) return isAsciiLetter(c) || isDigit(c);
    return isAlphabetic(c) || hasNumericType(c);
}

// Returns the offset after the identifier, or `start` itself if none begins there. A digit is
// accepted at `start`, so callers test isIdentifierStart first. A dash joins only between
// identifier scalars: with dashInIdentifiers "a-b" is one word, while "a-" and "a--b" both end
// after "a".
std::size_t identifierEnd(Scalars s, std::size_t start, const LanguageSpec& rules) noexcept {
    std::size_t k = start;
    while (k < s.size()) {
        if (isIdentifierPart(s[k], rules)) {
            ++k;
        } else if (s[k] == '-' && rules.dashInIdentifiers && k != start && k + 1 < s.size() &&
                   isIdentifierPart(s[k + 1], rules)) {
            ++k;
        } else {
            break;
        }
    }
    return k;
}

// The first scalar at p, p+1, … that is not a blank, looking past at most
// eight blanks.
std::optional<char32_t> nextSignificant(Scalars s, std::size_t p) noexcept {
    // After eight blanks the ninth scalar is returned whatever it is, even a blank, which keeps
    // the look-ahead constant on long runs of spaces. A line break is not a blank, so it is
    // returned and the search never reaches the next line.
    for (std::size_t k = 0; k <= 8; ++k) {
        if (p + k >= s.size()) return std::nullopt;
        if (k == 8 || !isBlank(s[p + k])) return s[p + k];
    }
    return std::nullopt;
}

// Needs an uppercase first scalar and a lowercase one somewhere: "Foo" passes, while "MAX_SIZE"
// and "T" do not.
bool isTypeLike(Scalars s, std::size_t start, std::size_t end) noexcept {
    if (start >= end || u_hasBinaryProperty(static_cast<UChar32>(s[start]), UCHAR_UPPERCASE) == 0) return false;
    for (std::size_t k = start; k < end; ++k)
        if (u_hasBinaryProperty(static_cast<UChar32>(s[k]), UCHAR_LOWERCASE) != 0) return true;
    return false;
}

struct Range {
    std::size_t start;
    std::size_t end;
};

// Matches a whole string literal at `start`, prefix letters included, or returns nothing so that
// the caller tries its other rules. Unless the lifetime rule applies, an unterminated literal
// still gives a range, which ends at the line break or at the end of the text.
std::optional<Range> stringToken(Scalars s, std::size_t start, const LanguageSpec& rules) noexcept {
    const std::size_t n = s.size();
    std::size_t q = start;
    if (!rules.stringPrefixes.empty() && !contains(rules.quotes, s[start])) {
        while (q < n && q - start < 3 && contains(rules.stringPrefixes, s[q])) ++q;
        // Up to three prefix letters count only if a quote follows directly; otherwise they are
        // the beginning of an ordinary word and are left to the identifier rule.
        if (q == start || q >= n || !contains(rules.quotes, s[q])) return std::nullopt;
        if (start > 0 && isIdentifierPart(s[start - 1], rules)) return std::nullopt;
    }
    const char32_t ch = s[q];
    if (!contains(rules.quotes, ch)) return std::nullopt;

    if (ch == '\'' && rules.lifetimes) {
        // A character literal only; a lone apostrophe is a lifetime mark.
        if (q + 1 < n && s[q + 1] == '\\') {
            for (std::size_t k = q + 2; k <= q + 13; ++k) {
                if (k >= n || s[k] == '\n') return std::nullopt;
                if (s[k] == '\'') return Range{start, k + 1};
            }
            return std::nullopt;
        }
        // 'a' gives three scalars. For 'a without a closing quote nothing is returned, so the
        // apostrophe becomes punctuation and the name after it an identifier.
        if (q + 2 < n && s[q + 2] == '\'' && s[q + 1] != '\n') return Range{start, q + 3};
        return std::nullopt;
    }

    bool raw = false;
    // One raw letter anywhere in the prefix is enough, so combined prefixes work in either order.
    for (std::size_t k = start; k < q; ++k) raw = raw || contains(rules.rawPrefixes, s[k]);

    // Must be tested before the single-quote-mark case, which would read the first two marks of an
    // opening triple as an empty string.
    if (rules.tripleQuotes && q + 2 < n && s[q + 1] == ch && s[q + 2] == ch) {
        std::size_t k = q + 3;
        while (k < n) {
            if (s[k] == '\\' && !raw) {
                k += 2;
            } else if (k + 2 < n && s[k] == ch && s[k + 1] == ch && s[k + 2] == ch) {
                return Range{start, k + 3};
            } else {
                ++k;
            }
        }
        // Unterminated: to the end of the text (a backslash as the last
        // scalar must not carry the range past it).
        return Range{start, n};
    }

    // Where a backslash is literal it cannot protect the quote: with singleQuoteIsLiteral, 'a\'
    // ends at its second apostrophe.
    const bool escapes = !raw && !(ch == '\'' && rules.singleQuoteIsLiteral);
    const bool spansLines = contains(rules.multilineQuotes, ch) || (raw && rules.rawStringsSpanLines);
    std::size_t k = q + 1;
    while (k < n) {
        const char32_t c = s[k];
        if (c == '\\' && escapes) {
            // Skips the escaped scalar unseen, even a line break, so a backslash at the end of a
            // line carries the string on to the next one. It can also leave k at n + 1, which is
            // why the final return uses n.
            k += 2;
        } else if (c == ch && rules.doubledQuoteEscape && k + 1 < n && s[k + 1] == ch) {
            // A doubled quote stays inside the string: 'it''s' is one token of seven scalars, not
            // two strings.
            k += 2;
        } else if (c == ch) {
            return Range{start, k + 1};
        } else if (c == '\n' && !spansLines) {
            // The line break is left out of the range so that run() sees it and resets its line
            // state. One missing quote therefore colours only the rest of its line.
            return Range{start, k};
        } else {
            ++k;
        }
    }
    return Range{start, n};
}

// An empty opener never matches; otherwise it would match everywhere without moving the scan
// forward.
bool startsWith(Scalars s, std::size_t at, std::u32string_view opener) noexcept {
    if (opener.empty() || at + opener.size() > s.size()) return false;
    return std::equal(opener.begin(), opener.end(), s.begin() + static_cast<std::ptrdiff_t>(at));
}

// Scans one text and is used once, since run() moves the token list out. It borrows the scalars
// and the rules, so both must outlive it. Between tokens it remembers only the last significant
// scalar, whether the line is still blank, and whether the previous word announces a function or
// type name.
class Tokenizer {
public:
    Tokenizer(Scalars s, const LanguageSpec& rules) : s_(s), rules_(rules) {}

    // Tries the rules in a fixed order at each offset, and the first match wins. Comments come
    // before strings, so quotes inside a comment open nothing; strings come before identifiers, so
    // a prefix letter stays with its literal. A branch that consumes text must also leave prev_,
    // atLineStart_ and the word flags right for the next token.
    std::vector<CodeToken> run() {
        const std::size_t n = s_.size();
        std::size_t i = 0;
        while (i < n) {
            const char32_t c = s_[i];
            // Blanks.
            if (c == ' ' || c == '\t' || c == '\r') {
                // Blanks change no state: an indented '#' still counts as first on its line, and a
                // definition keyword still reaches its name across spaces.
                ++i;
                continue;
            }
            // Line breaks.
            if (c == '\n') {
                // Restores exactly the initial values of the members. Any state added to this
                // class must be reset here too, or a block resumed at a line break would be
                // coloured differently from one tokenized whole.
                clearPrevWord();
                prev_ = '\n';
                atLineStart_ = true;
                ++i;
                continue;
            }
            // Line comments.
            if (const auto end = lineComment(i)) {
                // prev_ and the word flags can stay as they are, because only a line break or the
                // end of the text can follow.
                emit(CodeTokenKind::comment, i, *end);
                atLineStart_ = false;
                i = *end;
                continue;
            }
            // Block comments.
            if (rules_.blockComment && startsWith(s_, i, rules_.blockComment->first)) {
                const auto& [opener, closer] = *rules_.blockComment;
                std::size_t depth = 1;
                std::size_t k = i + opener.size();
                while (k < n) {
                    if (startsWith(s_, k, closer)) {
                        k += closer.size();
                        if (--depth == 0) break;
                    } else if (rules_.nestedBlockComments && startsWith(s_, k, opener)) {
                        ++depth;
                        k += opener.size();
                    } else {
                        ++k;
                    }
                }
                emit(CodeTokenKind::comment, i, k);
                prev_ = ' ';
                atLineStart_ = false;
                i = k;
                continue;
            }
            // Preprocessor directives.
            if (rules_.preprocessor && c == '#' && atLineStart_) {
                i = directive(i);
                continue;
            }
            // Attributes.
            if (rules_.hashAttributes && c == '#' &&
                ((i + 1 < n && s_[i + 1] == '[') || (i + 2 < n && s_[i + 1] == '!' && s_[i + 2] == '['))) {
                // Brackets are counted so that "#[a(b[0])]" ends at its last bracket. The '!' of
                // "#![" passes at depth 0, and an attribute left open stops at the line break.
                std::size_t depth = 0;
                std::size_t k = i + 1;
                while (k < n && s_[k] != '\n') {
                    const char32_t a = s_[k++];
                    if (a == '[') {
                        ++depth;
                    } else if (a == ']' && depth > 0 && --depth == 0) {
                        break;
                    }
                }
                emit(CodeTokenKind::decorator, i, k);
                prev_ = ']';
                atLineStart_ = false;
                i = k;
                continue;
            }
            // Strings.
            if (const auto string = stringToken(s_, i, rules_)) {
                // A string is a key only by the colon after it, with up to eight blanks between
                // them on the same line.
                const bool key = rules_.propertyKeys && nextSignificant(s_, string->end) == U':';
                emit(key ? CodeTokenKind::property : CodeTokenKind::string, string->start, string->end);
                prev_ = '"';
                clearPrevWord();
                atLineStart_ = false;
                i = string->end;
                continue;
            }
            // Numbers.
            if (isDigit(c) || (c == '.' && i + 1 < n && isDigit(s_[i + 1]) && !isIdentifierPart(prev_, rules_))) {
                i = number(i);
                continue;
            }
            // Decorators.
            if (rules_.atDecorators && c == '@' && i + 1 < n && isIdentifierStart(s_[i + 1], rules_)) {
                // Follows dotted names, so "@app.route(x)" is coloured up to the parenthesis.
                std::size_t k = identifierEnd(s_, i + 1, rules_);
                while (k + 1 < n && s_[k] == '.' && isIdentifierStart(s_[k + 1], rules_)) k = identifierEnd(s_, k + 1, rules_);
                emit(CodeTokenKind::decorator, i, k);
                prev_ = 'a';
                clearPrevWord();
                atLineStart_ = false;
                i = k;
                continue;
            }
            // Shell variables.
            if (rules_.shellVariables && c == '$' && i + 1 < n) {
                // Without a match, as for "$(", control falls through to the identifier and
                // punctuation rules.
                if (const auto end = shellVariable(i)) {
                    emit(CodeTokenKind::builtin, i, *end);
                    prev_ = 'a';
                    clearPrevWord();
                    atLineStart_ = false;
                    i = *end;
                    continue;
                }
            }
            // Identifiers.
            if (isIdentifierStart(c, rules_)) {
                i = identifier(i);
                continue;
            }
            // Punctuation.
            prev_ = c;
            // Punctuation breaks the link between a definition keyword and its name, so in "func
            // (r T) Name" the keyword does not decide the kind of "Name".
            clearPrevWord();
            atLineStart_ = false;
            ++i;
        }
        return std::move(tokens_);
    }

private:
    // Clamps the end and drops plain or empty ranges, which upholds what CodeToken promises. Order
    // and disjointness follow from the scan only moving forward.
    void emit(CodeTokenKind kind, std::size_t start, std::size_t end) {
        end = std::min(end, s_.size());
        if (kind == CodeTokenKind::plain || start >= end) return;
        tokens_.push_back(CodeToken{kind, start, end});
    }

    void clearPrevWord() noexcept {
        prevWordDefinesFunction_ = false;
        prevWordDefinesType_ = false;
    }

    // Returns the end of the comment, just before the line break. Under hashCommentNeedsWordStart,
    // "a#b" holds no comment while "a #b" does.
    std::optional<std::size_t> lineComment(std::size_t i) const {
        for (const auto& opener : rules_.lineComments) {
            if (!startsWith(s_, i, opener)) continue;
            if (opener == U"#" && rules_.hashCommentNeedsWordStart && i > 0) {
                const char32_t before = s_[i - 1];
                if (before != ' ' && before != '\t' && before != '\n' && before != '\r' && before != ';') return std::nullopt;
            }
            std::size_t k = i;
            while (k < s_.size() && s_[k] != '\n') ++k;
            return k;
        }
        return std::nullopt;
    }

    // Colours '#' and its word as one token, blanks between them included, and returns where
    // scanning goes on. The rest of the line is tokenized as ordinary code, so the 10 in "#define
    // N 10" is still a number.
    std::size_t directive(std::size_t i) {
        const std::size_t n = s_.size();
        std::size_t k = i + 1;
        while (k < n && isBlank(s_[k])) ++k;
        std::size_t end = i + 1;
        std::u32string_view word;
        if (k < n && isIdentifierStart(s_[k], rules_)) {
            end = identifierEnd(s_, k, rules_);
            word = std::u32string_view(s_.data() + k, end - k);
        }
        emit(CodeTokenKind::decorator, i, end);
        std::size_t next = end;
        std::size_t j = end;
        while (j < n && isBlank(s_[j])) ++j;
        // "#include <vector>" gives a decorator at 0 to 8 and a string at 9 to 17. Without this
        // step the angle brackets would be read as operators.
        if (j < n && s_[j] == '<' && word == U"include") {
            std::size_t close = j + 1;
            while (close < n && s_[close] != '>' && s_[close] != '\n') ++close;
            const std::size_t stop = close < n && s_[close] == '>' ? close + 1 : close;
            emit(CodeTokenKind::string, j, stop);
            next = stop;
        }
        prev_ = ' ';
        clearPrevWord();
        atLineStart_ = false;
        return next;
    }

    std::size_t number(std::size_t i) {
        const std::size_t n = s_.size();
        // In hexadecimal 'e' is a digit, not an exponent: "0xE+1" stops after "0xE", while "1e-5"
        // is one number.
        const bool hex = s_[i] == '0' && i + 1 < n && (s_[i + 1] == 'x' || s_[i + 1] == 'X');
        std::size_t k = i + 1;
        while (k < n) {
            const char32_t c = s_[k];
            if (c == '_' || isDigit(c) || isAsciiLetter(c) || (c >= 0x80 && (isAlphabetic(c) || hasNumericType(c)))) {
                ++k;
            } else if ((c == '+' || c == '-') && !hex && (s_[k - 1] == 'e' || s_[k - 1] == 'E')) {
                ++k;
            } else if (c == '.' && k + 1 < n && isDigit(s_[k + 1])) {
                // A dot needs a digit after it, so "1..5" stops after "1" and a method call on a
                // number keeps its dot.
                ++k;
            } else {
                break;
            }
        }
        emit(CodeTokenKind::number, i, k);
        prev_ = '0';
        clearPrevWord();
        atLineStart_ = false;
        return k;
    }

    // The caller guarantees a scalar after '$'. The braced form stops at the line break if it is
    // not closed.
    std::optional<std::size_t> shellVariable(std::size_t i) const {
        const std::size_t n = s_.size();
        const char32_t next = s_[i + 1];
        if (next == '{') {
            std::size_t k = i + 2;
            while (k < n && s_[k] != '}' && s_[k] != '\n') ++k;
            return k < n && s_[k] == '}' ? k + 1 : k;
        }
        if (isIdentifierStart(next, rules_)) return identifierEnd(s_, i + 1, rules_);
        // These names are one scalar long: "$10" is "$1" followed by the number 0.
        if (isDigit(next) || contains(U"@*#?$!-", next)) return i + 2;
        return std::nullopt;
    }

    // Picks the kind by the first matching rule, so the order is the precedence: a keyword beats a
    // name being defined, which beats builtins, known types, calls and finally capitalization. A
    // word that matches nothing gets no token.
    std::size_t identifier(std::size_t i) {
        const std::size_t e = identifierEnd(s_, i, rules_);
        const std::u32string_view raw(s_.data() + i, e - i);
        std::u32string_view word = raw;
        if (rules_.caseInsensitive) {
            // `word` becomes a view of this member, so the buffer must stay unchanged until the
            // last lookup below. Offsets still come from the source text.
            lowered_.assign(raw);
            for (char32_t& c : lowered_) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
            word = lowered_;
        }
        // After "." or "->" a word is a member name, so "p->for" is not coloured as a keyword. For
        // the arrow the word must follow directly.
        const bool member = prev_ == '.' || (prev_ == '>' && i >= 2 && s_[i - 2] == '-');
        const bool isKeyword = rules_.keywords.find(word) != rules_.keywords.end();
        CodeTokenKind kind = CodeTokenKind::plain;
        // The '!' is not part of the token, and "a!=b" is excluded because it is a comparison.
        if (rules_.macroBang && e < s_.size() && s_[e] == '!' && !(e + 1 < s_.size() && s_[e + 1] == '=')) {
            kind = CodeTokenKind::function;
        } else if (!member && isKeyword) {
            kind = CodeTokenKind::keyword;
        } else if (prevWordDefinesFunction_) {
            kind = CodeTokenKind::function;
        } else if (prevWordDefinesType_) {
            kind = CodeTokenKind::type;
        } else if (!member && rules_.builtins.find(word) != rules_.builtins.end()) {
            kind = CodeTokenKind::builtin;
        } else if (rules_.types.find(word) != rules_.types.end()) {
            kind = CodeTokenKind::type;
        } else if (nextSignificant(s_, e) == U'(') {
            kind = CodeTokenKind::function;
        } else if (rules_.capitalizedTypes && isTypeLike(s_, i, e)) {
            kind = CodeTokenKind::type;
        }
        emit(kind, i, e);
        // Set only after the kind is chosen, since that choice reads the flags left by the
        // previous word.
        prevWordDefinesFunction_ =
            isKeyword && rules_.functionDefinitionKeywords.find(word) != rules_.functionDefinitionKeywords.end();
        prevWordDefinesType_ = isKeyword && rules_.typeDefinitionKeywords.find(word) != rules_.typeDefinitionKeywords.end();
        prev_ = 'a';
        atLineStart_ = false;
        return e;
    }

    Scalars s_;
    const LanguageSpec& rules_;
    std::vector<CodeToken> tokens_;
    char32_t prev_ = '\n';
    bool atLineStart_ = true;
    // Whether the last identifier was a keyword that names a function or a
    // type next.
    bool prevWordDefinesFunction_ = false;
    bool prevWordDefinesType_ = false;
    std::u32string lowered_;
};

} // namespace

std::vector<CodeToken> tokenize(std::span<const char32_t> scalars, CodeSyntaxLanguage language) {
    return Tokenizer(scalars, LanguageSpec::of(language)).run();
}

} // namespace nimbra::CodeSyntaxHighlighter
