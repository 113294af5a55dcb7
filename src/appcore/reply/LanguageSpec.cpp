/*
 * Turns compact word lists and per-language switches into LanguageSpec values that describe how
 * source code in each language is read: its keywords, comments, quotes and special syntax. Control
 * runs from of() to table(), which on its first call runs make() for each entry of
 * allCodeSyntaxLanguages and keeps the results. make() begins either from an empty spec or from a
 * shared base such as cStyle(), javascriptRules() or cRules(), then overrides what differs.
 * generic() is the fallback both for a language without rules of its own and for one that the
 * table lacks. Both stores are function-local statics that are never changed once built, so
 * callers can hold on to the references they get.
 */
#include "appcore/reply/LanguageSpec.hpp"

namespace nimbra {

namespace {

// Word lists, one space-separated string each.
constexpr std::u32string_view pythonKeywords = U"False None True and as assert async await break class continue def del elif else except finally for from global if import in is lambda nonlocal not or pass raise return try while with yield match case";
// self and cls are only naming conventions in Python, but listing them here gives them the same
// treatment as real builtins.
constexpr std::u32string_view pythonBuiltins = U"self cls print len range int str float bool list dict set tuple object type isinstance issubclass enumerate zip map filter sorted reversed min max sum abs any all open input super property staticmethod classmethod iter next hash id repr round divmod pow chr ord bytes bytearray frozenset complex callable getattr setattr hasattr delattr vars dir format slice Exception ValueError TypeError KeyError IndexError RuntimeError StopIteration NotImplementedError AttributeError ZeroDivisionError";
// Literal constants such as true, null and undefined sit among the keywords; there is no separate
// set for them, and the other languages' lists do the same.
constexpr std::u32string_view javascriptKeywords = U"async await break case catch class const continue debugger default delete do else export extends finally for from function if import in instanceof let new of return static super switch this throw try typeof var void while with yield true false null undefined get set";
constexpr std::u32string_view javascriptBuiltins = U"console window document Math JSON Object Array String Number Boolean Promise Map Set WeakMap Symbol Date RegExp Error parseInt parseFloat require module exports process globalThis setTimeout setInterval fetch";
// Holds only what TypeScript adds, because make() merges it into the JavaScript keywords instead
// of using it alone.
constexpr std::u32string_view typescriptExtraKeywords = U"abstract as declare enum implements interface keyof namespace private protected public readonly satisfies type infer is module override unique";
constexpr std::u32string_view typescriptExtraTypes = U"string number boolean any unknown never void object bigint symbol";
constexpr std::u32string_view javaKeywords = U"abstract assert break case catch class const continue default do else enum extends final finally for goto if implements import instanceof interface native new package private protected public return static strictfp super switch synchronized this throw throws transient try volatile while var record yield sealed permits non-sealed true false null";
constexpr std::u32string_view javaTypes = U"boolean byte char double float int long short void";
// Library classes such as String and List count as builtins for Java, while javaTypes keeps just
// the primitives and void. Kotlin, Swift and Rust put String among their types, so check the
// language's own split before moving a word.
constexpr std::u32string_view javaBuiltins = U"String Object System Math Integer Long Double Boolean Character List ArrayList Map HashMap Set HashSet Arrays Collections Optional StringBuilder Exception";
constexpr std::u32string_view cKeywords = U"auto break case const continue default do else enum extern for goto if inline register restrict return sizeof static struct switch typedef union volatile while true false NULL";
constexpr std::u32string_view cTypes = U"void char short int long float double signed unsigned bool size_t int8_t int16_t int32_t int64_t uint8_t uint16_t uint32_t uint64_t FILE";
constexpr std::u32string_view cBuiltins = U"printf scanf malloc calloc realloc free memcpy memset strlen strcmp strcpy fprintf sprintf puts exit assert";
// Besides C++ this covers Objective-C words such as id, nil, YES and NO, as cppExtraBuiltins does
// with NSString and NSLog, so the cpp rules serve both languages.
constexpr std::u32string_view cppExtraKeywords = U"alignas alignof and asm catch class constexpr consteval constinit const_cast decltype delete dynamic_cast explicit export friend mutable namespace new noexcept not nullptr operator or private protected public reinterpret_cast static_assert static_cast template this thread_local throw try typeid typename using virtual co_await co_return co_yield concept requires override final self super id nil YES NO";
// auto is already in cKeywords, so for cpp it ends up in both the keyword and the type set;
// whichever set is consulted first decides how it is classed.
constexpr std::u32string_view cppExtraTypes = U"wchar_t char8_t char16_t char32_t auto";
constexpr std::u32string_view cppExtraBuiltins = U"std cout cin cerr endl string vector map unordered_map set unordered_set pair make_pair tuple array deque queue stack priority_queue unique_ptr shared_ptr make_unique make_shared move swap sort min max size begin end NSString NSArray NSDictionary NSLog";
constexpr std::u32string_view csharpKeywords = U"abstract as base break case catch checked class const continue default delegate do else enum event explicit extern finally fixed for foreach goto if implicit in interface internal is lock namespace new operator out override params private protected public readonly record ref return sealed sizeof stackalloc static struct switch this throw try typeof unchecked unsafe using virtual volatile while var async await yield get set init value where partial true false null";
constexpr std::u32string_view csharpTypes = U"bool byte char decimal double float int long object sbyte short string uint ulong ushort void dynamic nint nuint";
constexpr std::u32string_view csharpBuiltins = U"Console Math String List Dictionary HashSet Task Exception Enumerable StringBuilder Array DateTime Guid";
constexpr std::u32string_view goKeywords = U"break case chan const continue default defer else fallthrough for func go goto if import interface map package range return select struct switch type var true false nil iota";
constexpr std::u32string_view goTypes = U"bool byte complex64 complex128 error float32 float64 int int8 int16 int32 int64 rune string uint uint8 uint16 uint32 uint64 uintptr any";
constexpr std::u32string_view goBuiltins = U"append cap clear close complex copy delete imag len make max min new panic print println real recover fmt strings strconv errors os sync time";
constexpr std::u32string_view swiftKeywords = U"actor associatedtype async await break case catch class continue default defer deinit do else enum extension fallthrough fileprivate final for func guard if import in indirect init inout internal is lazy let mutating nonisolated nonmutating open operator override private protocol public repeat required rethrows return self Self some any static struct subscript super switch throw throws try typealias var weak where while true false nil consuming borrowing sending";
constexpr std::u32string_view swiftTypes = U"Int Int8 Int16 Int32 Int64 UInt UInt8 UInt16 UInt32 UInt64 Double Float Bool String Character Void Array Dictionary Set Optional Result Error";
constexpr std::u32string_view swiftBuiltins = U"print min max abs zip stride assert precondition fatalError debugPrint swap";
constexpr std::u32string_view kotlinKeywords = U"abstract actual annotation as break by catch class companion const constructor continue crossinline data do else enum expect external final finally for fun get if import in infix init inline inner interface internal is lateinit noinline object open operator out override package private protected public reified return sealed set super suspend tailrec this throw try typealias val var vararg when where while true false null";
constexpr std::u32string_view kotlinTypes = U"Int Long Short Byte Double Float Boolean Char String Unit Any Nothing Array List MutableList Map MutableMap Set MutableSet IntArray";
constexpr std::u32string_view kotlinBuiltins = U"println print listOf mutableListOf mapOf mutableMapOf setOf arrayOf intArrayOf require check error maxOf minOf repeat lazy";
constexpr std::u32string_view rustKeywords = U"as async await break const continue crate dyn else enum extern false fn for if impl in let loop match mod move mut pub ref return self Self static struct super trait true type unsafe use where while union";
// The variants Some, None, Ok and Err are listed with the types. Rust has no builtins list at all.
constexpr std::u32string_view rustTypes = U"i8 i16 i32 i64 i128 isize u8 u16 u32 u64 u128 usize f32 f64 bool char str String Vec Option Result Box Rc Arc HashMap HashSet BTreeMap Some None Ok Err";
// The three SQL lists are entirely in lower case and are paired with the caseInsensitive flag in
// make(); keep new entries in lower case to match.
constexpr std::u32string_view sqlKeywords = U"select from where and or not in is null like between exists join inner left right full outer cross on using group by order having limit offset as distinct union all intersect except insert into values update set delete create table view index drop alter add column primary key foreign references unique default check constraint case when then else end with recursive returning asc desc begin commit rollback transaction if replace truncate cascade over partition window row rows true false";
constexpr std::u32string_view sqlTypes = U"int integer bigint smallint tinyint decimal numeric float real double precision char varchar text boolean bool date time timestamp timestamptz interval uuid json jsonb blob serial bigserial";
constexpr std::u32string_view sqlBuiltins = U"count sum avg min max coalesce nullif cast round floor ceil length lower upper trim substring concat now current_date current_timestamp row_number rank dense_rank lag lead";
constexpr std::u32string_view bashKeywords = U"if then else elif fi case esac for while until do done in function select return break continue local export readonly declare unset shift time";
constexpr std::u32string_view bashBuiltins = U"echo printf cd ls pwd read exit test source alias eval exec trap set kill cat grep sed awk find xargs sort uniq head tail cut tr wc mkdir rm cp mv chmod chown curl wget git sudo npm brew pip python3 docker make";
constexpr std::u32string_view jsonKeywords = U"true false null";

// This string and cBlock are namespace-scope objects that generic() and cStyle() copy from, so the
// first request for any rules should come after this file's globals are initialised, not from
// another file's static initialiser.
const std::u32string slashSlash = U"//";
const std::pair<std::u32string, std::u32string> cBlock{U"/*", U"*/"};

// Merges a list into a set that already has entries. Assigning the result of words() would replace
// the inherited entries instead, so use this wherever a language extends a base.
void add(LanguageSpec::Words& into, std::u32string_view list) {
    for (const auto& word : LanguageSpec::words(list)) into.insert(word);
}

LanguageSpec cStyle() {
    LanguageSpec rules;
    rules.lineComments = {slashSlash};
    rules.blockComment = cBlock;
    return rules;
}

LanguageSpec javascriptRules() {
    LanguageSpec rules = cStyle();
    rules.keywords = LanguageSpec::words(javascriptKeywords);
    rules.builtins = LanguageSpec::words(javascriptBuiltins);
    rules.quotes = U"\"'`";
    // Of the three quote characters only the backtick may run over a line end, as template
    // literals do; the other two stay single-line strings.
    rules.multilineQuotes = U"`";
    rules.atDecorators = true;
    // The dollar sign is a legal identifier character in JavaScript, so a name like $item has to
    // be read as one word.
    rules.dollarInIdentifiers = true;
    rules.functionDefinitionKeywords = LanguageSpec::words(U"function");
    // Shared with TypeScript, which is why interface, implements, enum and type appear although
    // javascriptKeywords lacks them. new is included because the name after it is normally a
    // class.
    rules.typeDefinitionKeywords = LanguageSpec::words(U"class interface extends implements enum type new");
    return rules;
}

LanguageSpec cRules() {
    LanguageSpec rules = cStyle();
    rules.keywords = LanguageSpec::words(cKeywords);
    rules.types = LanguageSpec::words(cTypes);
    rules.builtins = LanguageSpec::words(cBuiltins);
    rules.preprocessor = true;
    // class, typename and namespace are not C keywords; they are here because make() builds the
    // cpp rules on top of this spec and leaves this set as it is.
    rules.typeDefinitionKeywords = LanguageSpec::words(U"struct class enum union typename namespace");
    return rules;
}

} // namespace

// Splits on the space character alone, so non-sealed stays one entry and a tab or newline would
// become part of a word. Runs of spaces and spaces at either end yield no empty words, and an
// empty list gives an empty set.
LanguageSpec::Words LanguageSpec::words(std::u32string_view list) {
    Words words;
    std::size_t start = 0;
    // The bound is inclusive, yet the loop still ends: once the last word is taken, start becomes
    // size + 1. For "a  b" with two spaces (size 4), start goes 0, 2, 3, 5: it takes "a", skips
    // the empty gap at 2, takes "b" up to the end, then stops.
    while (start <= list.size()) {
        std::size_t space = list.find(U' ', start);
        // The last word has no space after it, so the end of the list serves as its delimiter.
        if (space == std::u32string_view::npos) space = list.size();
        if (space > start) words.emplace(list.substr(start, space - start));
        start = space + 1;
    }
    return words;
}

// Rules for text whose language is unknown. No word sets are filled in; only comments and quotes
// that many languages share are described. The spec is built once, on the first call, and the same
// object is returned from then on.
const LanguageSpec& LanguageSpec::generic() {
    static const LanguageSpec rules = [] {
        LanguageSpec built;
        built.lineComments = {slashSlash, U"#"};
        // With # accepted as a comment for unknown languages, this restricts it to the start of a
        // word, so that a # in the middle of one, as in a#b, does not turn the rest of the line
        // into a comment.
        built.hashCommentNeedsWordStart = true;
        built.blockComment = cBlock;
        built.quotes = U"\"'`";
        built.capitalizedTypes = false;
        return built;
    }();
    return rules;
}

// Builds a fresh spec by value on every call; table() is what keeps the results. In each case the
// assignment from a base must come first, because it overwrites the whole of rules and would
// discard anything set earlier. Fields that a case doesn't mention keep the base's value or the
// LanguageSpec default.
LanguageSpec LanguageSpec::make(CodeSyntaxLanguage language) {
    LanguageSpec rules;
    switch (language) {
    case CodeSyntaxLanguage::python:
        rules.keywords = words(pythonKeywords);
        rules.builtins = words(pythonBuiltins);
        // Python starts from the empty spec and not from cStyle(), since // is its floor-division
        // operator and must not open a comment.
        rules.lineComments = {U"#"};
        rules.tripleQuotes = true;
        rules.stringPrefixes = U"rRbBfFuU";
        // Raw prefixes are a subset of stringPrefixes here, as they are for C# and Rust: a letter
        // has to be accepted before a string at all before it can also make that string raw.
        rules.rawPrefixes = U"rR";
        rules.atDecorators = true;
        rules.functionDefinitionKeywords = words(U"def");
        rules.typeDefinitionKeywords = words(U"class");
        return rules;
    case CodeSyntaxLanguage::javascript:
        return javascriptRules();
    case CodeSyntaxLanguage::typescript:
        rules = javascriptRules();
        // Extends the inherited JavaScript keywords. The types can be assigned outright, because
        // javascriptRules() leaves that set unfilled.
        add(rules.keywords, typescriptExtraKeywords);
        rules.types = words(typescriptExtraTypes);
        return rules;
    case CodeSyntaxLanguage::java:
        rules = cStyle();
        rules.keywords = words(javaKeywords);
        rules.types = words(javaTypes);
        rules.builtins = words(javaBuiltins);
        rules.tripleQuotes = true;
        rules.atDecorators = true;
        rules.typeDefinitionKeywords = words(U"class interface enum extends implements new record");
        return rules;
    case CodeSyntaxLanguage::c:
        return cRules();
    case CodeSyntaxLanguage::cpp:
        rules = cRules();
        // All three C sets are extended, not replaced; plain assignment here would lose words such
        // as int, return and printf.
        add(rules.keywords, cppExtraKeywords);
        add(rules.types, cppExtraTypes);
        add(rules.builtins, cppExtraBuiltins);
        // Standard C++ has no @ syntax, but Objective-C directives such as @interface and
        // @property do.
        rules.atDecorators = true;
        return rules;
    case CodeSyntaxLanguage::csharp:
        rules = cStyle();
        rules.keywords = words(csharpKeywords);
        rules.types = words(csharpTypes);
        rules.builtins = words(csharpBuiltins);
        rules.tripleQuotes = true;
        rules.stringPrefixes = U"@$";
        // Only @ makes a C# string raw; $ marks interpolation, where backslash escapes still
        // apply. So @"C:\new" keeps its backslash, while $"a\n" contains a newline.
        rules.rawPrefixes = U"@";
        rules.rawStringsSpanLines = true;
        rules.preprocessor = true;
        rules.typeDefinitionKeywords = words(U"class struct interface enum record new");
        return rules;
    case CodeSyntaxLanguage::go:
        rules = cStyle();
        rules.keywords = words(goKeywords);
        rules.types = words(goTypes);
        rules.builtins = words(goBuiltins);
        rules.quotes = U"\"'`";
        // Backtick strings are Go's raw strings and may contain line breaks; the double-quoted
        // ones may not.
        rules.multilineQuotes = U"`";
        rules.functionDefinitionKeywords = words(U"func");
        rules.typeDefinitionKeywords = words(U"type");
        return rules;
    case CodeSyntaxLanguage::swift:
        rules = cStyle();
        rules.keywords = words(swiftKeywords);
        rules.types = words(swiftTypes);
        rules.builtins = words(swiftBuiltins);
        rules.nestedBlockComments = true;
        // Swift has no single-quoted literals, so an apostrophe must not open a string.
        rules.quotes = U"\"";
        rules.tripleQuotes = true;
        rules.atDecorators = true;
        rules.functionDefinitionKeywords = words(U"func");
        rules.typeDefinitionKeywords = words(U"class struct enum protocol extension actor typealias associatedtype");
        return rules;
    case CodeSyntaxLanguage::kotlin:
        rules = cStyle();
        rules.keywords = words(kotlinKeywords);
        rules.types = words(kotlinTypes);
        rules.builtins = words(kotlinBuiltins);
        rules.nestedBlockComments = true;
        rules.tripleQuotes = true;
        rules.atDecorators = true;
        rules.functionDefinitionKeywords = words(U"fun");
        rules.typeDefinitionKeywords = words(U"class interface object typealias");
        return rules;
    case CodeSyntaxLanguage::rust:
        rules = cStyle();
        rules.keywords = words(rustKeywords);
        rules.types = words(rustTypes);
        rules.nestedBlockComments = true;
        rules.stringPrefixes = U"br";
        rules.rawPrefixes = U"r";
        rules.rawStringsSpanLines = true;
        // An ordinary Rust string may contain line breaks without any prefix, so this is needed in
        // addition to the raw-string flag above.
        rules.multilineQuotes = U"\"";
        // An apostrophe in Rust can begin a lifetime as well as a character: 'a in &'a str has no
        // closing quote, while 'a' is a literal.
        rules.lifetimes = true;
        rules.hashAttributes = true;
        // Macro calls such as println! are recognisable by their exclamation mark, which is why
        // they need no word list.
        rules.macroBang = true;
        rules.functionDefinitionKeywords = words(U"fn");
        rules.typeDefinitionKeywords = words(U"struct enum trait impl type union");
        return rules;
    case CodeSyntaxLanguage::sql:
        rules.keywords = words(sqlKeywords);
        rules.types = words(sqlTypes);
        rules.builtins = words(sqlBuiltins);
        rules.lineComments = {U"--"};
        // Takes only the block comment from the C family; starting from cStyle() would also make
        // // a comment, which standard SQL does not have.
        rules.blockComment = cBlock;
        rules.singleQuoteIsLiteral = true;
        // SQL writes a quote inside a string by doubling it: 'it''s' is one string, not two.
        rules.doubledQuoteEscape = true;
        rules.caseInsensitive = true;
        rules.capitalizedTypes = false;
        return rules;
    case CodeSyntaxLanguage::bash:
        rules.keywords = words(bashKeywords);
        rules.builtins = words(bashBuiltins);
        rules.lineComments = {U"#"};
        // In the shell, # opens a comment only at the start of a word. Without this, expansions
        // like ${name#prefix} or $# would swallow the rest of the line.
        rules.hashCommentNeedsWordStart = true;
        rules.singleQuoteIsLiteral = true;
        // Both kinds of shell quote stay open across line ends until their closing mark.
        rules.multilineQuotes = U"\"'";
        rules.shellVariables = true;
        // Lets a command name such as apt-get be read as one word instead of two words around a
        // minus.
        rules.dashInIdentifiers = true;
        rules.capitalizedTypes = false;
        rules.functionDefinitionKeywords = words(U"function");
        return rules;
    case CodeSyntaxLanguage::json:
        // Standard JSON has no comments; starting from cStyle() also accepts the commented
        // variants often used in configuration files.
        rules = cStyle();
        rules.keywords = words(jsonKeywords);
        rules.quotes = U"\"";
        rules.propertyKeys = true;
        rules.capitalizedTypes = false;
        return rules;
    case CodeSyntaxLanguage::generic:
        // Leaves the switch to reach the generic rules. There is no default label, so an enum
        // value without a case ends up there too.
        break;
    }
    // Copies the shared fallback into the result; the empty rules object declared at the top is
    // not used on this path.
    return generic();
}

// Built in full on the first call, after which the map never changes, so references to its entries
// stay valid. The language standard makes this initialisation run once even if several threads
// arrive together.
const std::map<CodeSyntaxLanguage, LanguageSpec>& LanguageSpec::table() {
    static const std::map<CodeSyntaxLanguage, LanguageSpec> rules = [] {
        std::map<CodeSyntaxLanguage, LanguageSpec> built;
        // A new language needs an entry in allCodeSyntaxLanguages as well as a case in make().
        // With the case alone it never enters this map, and of() returns the generic rules for it.
        for (CodeSyntaxLanguage language : allCodeSyntaxLanguages) built.emplace(language, make(language));
        return built;
    }();
    return rules;
}

// The lookup can't fail: a language absent from the table gets generic(). Either way the reference
// points to static storage, so callers neither own nor copy the spec.
const LanguageSpec& LanguageSpec::of(CodeSyntaxLanguage language) {
    const auto& rules = table();
    const auto found = rules.find(language);
    return found != rules.end() ? found->second : generic();
}

} // namespace nimbra
