/*
 * Checks which tokens are found in each language and how the word lists behind the rules are put
 * together. The tokenizer works on Unicode scalars and reports positions in them, so the helpers
 * decode the UTF-8 of a test, run the tokenizer and encode each token's slice again as readable
 * text. Plain text yields no token, so an expected list also tells what must stay uncoloured. The
 * second test looks at LanguageSpec directly, at its words and at the table its entries come from.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appcore/reply/CodeSyntaxHighlighter.hpp"
#include "appcore/reply/LanguageSpec.hpp"

namespace nimbra {
namespace {

using Lang = CodeSyntaxLanguage;

// Decodes UTF-8, taking the length of each sequence from its lead byte: for C3 A9, n is 2 and the
// result is (0xC3 & 0x1F) << 6 | 0x29 = 0xE9. The bytes are not validated, so callers must pass
// complete, well-formed UTF-8.
std::u32string scalarsOf(std::string_view utf8) {
    std::u32string out;
    for (std::size_t k = 0; k < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[k]);
        const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t j = 1; j < n; ++j) c = (c << 6) | (static_cast<unsigned char>(utf8[k + j]) & 0x3F);
        out += c;
        k += n;
    }
    return out;
}

// Writes one, two or three bytes per scalar, so the input must stay at or below 0xFFFF; the rows
// below are plain ASCII. U+00E9 takes the second branch and becomes 0xC0 | 3 and 0x80 | 0x29,
// which is C3 A9.
std::string utf8Of(std::u32string_view scalars) {
    std::string out;
    for (char32_t c : scalars) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// "kind:text" per token.
std::vector<std::string> tokensOf(std::string_view code, Lang language) {
    const std::u32string scalars = scalarsOf(code);
    std::vector<std::string> out;
    // Token positions are scalar offsets with the end excluded, hence the length end - start. The
    // slice has to come from the decoded scalars, because the same offsets in code would be off
    // after the first non-ASCII character.
    for (const CodeToken& token : CodeSyntaxHighlighter::tokenize(scalars, language)) {
        out.push_back(std::string(rawValue(token.kind)) + ":" +
                      utf8Of(std::u32string_view(scalars).substr(token.start, token.end - token.start)));
    }
    return out;
}

using Tokens = std::vector<std::string>;

TEST(CodeTokenizerTest, TokensPerLanguage) {
    // In the "numbers" row a sign belongs to a number only after a decimal exponent: 1e+5 is one
    // token, but 0x1e+5 splits into 0x1e and 5, because e is a hex digit there. 1..2 gives 1 and
    // .2, while x.5 gives a bare 5, since that dot follows a name.
    const struct {
        const char* name;
        Lang language;
        // Layout decides several rows. A C directive needs # as the first non-blank of its line, a
        // name before ( is a function across at most eight blanks, and a JSON string is a property
        // only when its colon is on the same line. An ordinary quoted string left open stops
        // before the line break, whereas triple-quoted strings and block comments run to the end
        // of the text.
        std::string code;
        // Tokens are compared in the order they occur. A word after a dot or arrow loses its
        // keyword or builtin meaning: in x.print(1).if, print is a function because of its
        // parenthesis and if stays plain. In Bash apostrophes and C# @ strings a backslash is an
        // ordinary character, so the quote after it closes the string.
        Tokens expected;
    } rows[] = {
        {"nothing in nothing", Lang::cpp, "", {}},
        {"blanks and line breaks only", Lang::python, " \t\r\n\n  ", {}},
        // c
        {"include", Lang::c, "#include <stdio.h>\nint x;", {"decorator:#include", "string:<stdio.h>", "type:int"}},
        {"indented directive", Lang::c, "  #  define X 1", {"decorator:#  define", "number:1"}},
        {"number sign after a token", Lang::c, "x = 1; #define", {"number:1"}},
        {"number sign alone before <", Lang::c, "#  <x>", {"decorator:#"}},
        {"struct names a type", Lang::c, "struct point p; printf(\"%d\", p.x);",
         {"keyword:struct", "type:point", "builtin:printf", "string:\"%d\""}},
        // generic
        {"hash after a blank", Lang::generic, "a # note", {"comment:# note"}},
        {"hash after a letter", Lang::generic, "a# not", {}},
        {"slashes always", Lang::generic, "a// c", {"comment:// c"}},
        {"numbers", Lang::generic, "1e+5 1.5e-3 0x1e+5 1..2 x.5 = .5",
         {"number:1e+5", "number:1.5e-3", "number:0x1e", "number:5", "number:1", "number:.2", "number:5", "number:.5"}},
        {"eight blanks before (", Lang::generic, "f        (", {"function:f"}},
        {"nine blanks before (", Lang::generic, "f         (", {}},
        {"unterminated block comment", Lang::generic, "x /* never\nclosed", {"comment:/* never\nclosed"}},
        {"string ends before the line break", Lang::generic, "'abc\nx'", {"string:'abc", "string:'"}},
        // bash
        {"variables", Lang::bash, "echo $HOME ${PATH} $1 $? $(date)",
         {"builtin:echo", "builtin:$HOME", "builtin:${PATH}", "builtin:$1", "builtin:$?"}},
        {"dashed word", Lang::bash, "foo-bar (x)", {"function:foo-bar"}},
        {"apostrophes keep backslashes", Lang::bash, "echo 'a\\'", {"builtin:echo", "string:'a\\'"}},
        {"hash inside a word", Lang::bash, "a#b # c", {"comment:# c"}},
        // python
        {"def and class", Lang::python, "def name(x):\nclass Foo:",
         {"keyword:def", "function:name", "keyword:class", "type:Foo"}},
        {"dotted decorator", Lang::python, "@app.route(\"/\")", {"decorator:@app.route", "string:\"/\""}},
        {"raw string", Lang::python, "x = r'a\\' + 1", {"string:r'a\\'", "number:1"}},
        {"open triple-quoted string", Lang::python, "s = '''abc\ndef", {"string:'''abc\ndef"}},
        {"prefixed word that is no string", Lang::python, "rb = 2", {"number:2"}},
        {"keywords after a dot are names", Lang::python, "x.print(1).if", {"function:print", "number:1"}},
        // rust
        {"lifetime stays plain", Lang::rust, "fn f<'a>(x: &'a str)", {"keyword:fn", "function:f", "type:str"}},
        {"escaped character literal", Lang::rust, "'\\u{1F600}'", {"string:'\\u{1F600}'"}},
        {"byte character literal", Lang::rust, "b'x'", {"string:b'x'"}},
        {"macro call", Lang::rust, "println!(\"hi\"); a!=b", {"function:println", "string:\"hi\""}},
        {"attribute with nested brackets", Lang::rust, "#[derive(Debug, [x])] struct S;",
         {"decorator:#[derive(Debug, [x])]", "keyword:struct", "type:S"}},
        {"nested block comment", Lang::rust, "/* a /* b */ c */ d", {"comment:/* a /* b */ c */"}},
        // sql
        {"upper-case keywords and doubled apostrophe", Lang::sql, "SELECT name FROM t WHERE x = 'it''s'",
         {"keyword:SELECT", "keyword:FROM", "keyword:WHERE", "string:'it''s'"}},
        // json
        {"keys and values", Lang::json, "{\"a\":  1, \"b\" : \"c\", \"d\"\n: true}",
         {"property:\"a\"", "number:1", "property:\"b\"", "string:\"c\"", "string:\"d\"", "keyword:true"}},
        // javascript
        {"members", Lang::javascript, "console.log(x).return", {"builtin:console", "function:log"}},
        {"template literal spans lines", Lang::javascript, "`a\nb` $x", {"string:`a\nb`"}},
        {"arrow member", Lang::cpp, "p->new", {}},
        // typescript, java, csharp, go, swift, kotlin
        {"interface and its parent", Lang::typescript, "interface Foo extends Bar { x: string }",
         {"keyword:interface", "type:Foo", "keyword:extends", "type:Bar", "type:string"}},
        {"annotation and method", Lang::java, "@Override public void run() {}",
         {"decorator:@Override", "keyword:public", "type:void", "function:run"}},
        {"text block", Lang::java, "s = \"\"\"a\nb\"\"\";", {"string:\"\"\"a\nb\"\"\""}},
        {"region and verbatim string", Lang::csharp, "#region X\nvar s = @\"C:\\dir\\\";",
         {"decorator:#region", "keyword:var", "string:@\"C:\\dir\\\""}},
        {"package call and raw string", Lang::go, "func main() { fmt.Println(`raw\nline`) }",
         {"keyword:func", "function:main", "builtin:fmt", "function:Println", "string:`raw\nline`"}},
        {"struct with a typed field", Lang::swift, "struct Point { let x: Int }",
         {"keyword:struct", "type:Point", "keyword:let", "type:Int"}},
        {"function with a builtin call", Lang::kotlin, "fun greet(name: String) = println(\"Hi\")",
         {"keyword:fun", "function:greet", "type:String", "builtin:println", "string:\"Hi\""}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(tokensOf(row.code, row.language), row.expected);
    }
}

TEST(CodeTokenizerTest, LanguageRulesAreBuiltFromWordLists) {
    // Two blanks in a row must not produce an empty word.
    EXPECT_EQ(LanguageSpec::words(U"a  b c"), (LanguageSpec::Words{U"a", U"b", U"c"}));
    const LanguageSpec& js = LanguageSpec::of(Lang::javascript);
    const LanguageSpec& ts = LanguageSpec::of(Lang::typescript);
    // A keyword or builtin added to JavaScript has to reach TypeScript as well; the same holds
    // below from C to C++, where types are compared too.
    for (const auto& word : js.keywords) EXPECT_TRUE(ts.keywords.contains(word));
    for (const auto& word : js.builtins) EXPECT_TRUE(ts.builtins.contains(word));
    EXPECT_TRUE(ts.keywords.contains(U"satisfies"));
    EXPECT_TRUE(ts.types.contains(U"unknown"));
    const LanguageSpec& c = LanguageSpec::of(Lang::c);
    const LanguageSpec& cpp = LanguageSpec::of(Lang::cpp);
    for (const auto& word : c.keywords) EXPECT_TRUE(cpp.keywords.contains(word));
    for (const auto& word : c.types) EXPECT_TRUE(cpp.types.contains(word));
    for (const auto& word : c.builtins) EXPECT_TRUE(cpp.builtins.contains(word));
    EXPECT_TRUE(cpp.keywords.contains(U"co_await"));
    // Fourteen named languages plus generic; adding a language changes this count.
    EXPECT_EQ(LanguageSpec::table().size(), 15u);
    // Compares addresses, because the lookup must hand out the table's own entry and not a copy.
    EXPECT_EQ(&LanguageSpec::of(Lang::generic), &LanguageSpec::table().at(Lang::generic));
    EXPECT_FALSE(LanguageSpec::generic().capitalizedTypes);
}

} // namespace
} // namespace nimbra
