/*
 * Pins down what parse accepts, refuses and returns, and which code and detail a refusal carries.
 * Two tests run tables: one of texts that must be refused, whose code is fetched through errorOf,
 * and one of texts that must read as a given value. Further tests look at number kinds, member
 * order and wide objects, and two sweep string lengths and offsets to catch mistakes at the edges
 * of a block scan. The helpers nested and wideObject build inputs too long to write by hand. Each
 * test makes its own input, so nothing is shared and their order does not matter.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "foundation/Text.hpp"
#include "foundation/json/Json.hpp"
#include "JsonTestSupport.hpp"

namespace nimbra::json {
namespace {

using testing::errorOf;
using Code = JsonError::Code;
using namespace std::string_literals;

// Joins depth copies of open, then inner once, then depth copies of close, so close has to mirror
// open for the brackets to balance. One copy may add more than one level: 64 copies of an array
// holding an object, around "[1]", give 64 * 2 + 1 = 129 containers.
std::string nested(std::size_t depth, const std::string& open, const std::string& close,
                   const std::string& inner = "") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

// An object with `count` distinct keys "k0", "k1", ... and then `extra`.
std::string wideObject(std::size_t count, const std::string& extra = "") {
    std::string text = "{";
    // Each counted member is followed by a comma, so one more member has to come after the loop or
    // the text would end in a trailing comma.
    for (std::size_t i = 0; i < count; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Without extra, the filler key "last" takes that final place. The object therefore holds
    // count + 1 members, and they are all distinct unless extra repeats a key.
    text += extra.empty() ? "\"last\":0" : extra;
    return text + "}";
}

struct Refused {
    const char* name;
    // A std::string rather than a C string, because some rows hold a NUL byte. As a C string,
    // "[1]\0x" would shrink to the valid text "[1]" and the row would test nothing.
    std::string text;
    Code code;
};

// The depth rows sit one past the limit: 129 containers are refused here, while the next test
// accepts 128. In the same way 1e309 lies just beyond the largest double, about 1.8e308.
TEST(JsonReaderTest, RefusesEachRuleWithItsCode) {
    // The two wide rows repeat a key from different places: "k3" comes early among 40 keys,
    // "k4999" is the member just before its repeat among 5000. The duplicate check has to remember
    // both the oldest and the newest key.
    const Refused rows[] = {
        // Duplicate keys, anywhere, including objects past the linear-scan size.
        {"duplicate key", R"({"a":1,"a":2})", Code::duplicateKey},
        {"duplicate key, null values", R"({"a":null,"b":1,"a":null})", Code::duplicateKey},
        {"duplicate key in nested object", R"([{"o":{"k":1,"k":2}}])", Code::duplicateKey},
        {"duplicate key via escape", R"({"a":1,"\u0061":2})", Code::duplicateKey},
        {"duplicate key in a wide object", wideObject(40, R"("k3":1)"), Code::duplicateKey},
        {"duplicate key in a very wide object", wideObject(5000, R"("k4999":1)"), Code::duplicateKey},
        // Depth.
        {"129 nested arrays", nested(129, "[", "]"), Code::tooDeep},
        {"129 nested objects", nested(129, R"({"a":)", "}", "1"), Code::tooDeep},
        {"129 mixed", nested(64, R"([{"a":)", "}]", "[1]"), Code::tooDeep},
        // UTF-8.
        {"truncated sequence", "\"\xC3\"", Code::invalidUTF8},
        {"truncated at end of input", "\"\xE2\x82", Code::invalidUTF8},
        {"stray continuation byte", "\"\x80\"", Code::invalidUTF8},
        {"overlong slash", "\"\xC0\xAF\"", Code::invalidUTF8},
        {"overlong three bytes", "\"\xE0\x80\xAF\"", Code::invalidUTF8},
        {"encoded surrogate", "\"\xED\xA0\x80\"", Code::invalidUTF8},
        {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", Code::invalidUTF8},
        {"byte FF", "\"\xFF\"", Code::invalidUTF8},
        {"invalid UTF-8 in a key", "{\"\xFE\":1}", Code::invalidUTF8},
        {"lone high surrogate", R"("\ud800")", Code::invalidUTF8},
        {"lone low surrogate", R"("\udc00")", Code::invalidUTF8},
        {"high surrogate then letter", R"("\ud800\u0041")", Code::invalidUTF8},
        {"reversed surrogate pair", R"("\udf99\ud83c")", Code::invalidUTF8},
        {"surrogate in a key", R"({"\udc00":1})", Code::invalidUTF8},
        {"ill-formed byte outside a string", "[1,\xFF]", Code::invalidUTF8},
        // Past the ASCII read eight bytes at a time, inside a long string.
        {"ill-formed byte deep in a long string", "[\"" + std::string(61, 'a') + "\xC3" + std::string(70, 'b') + "\"]",
         Code::invalidUTF8},
        {"truncated sequence at the end of a long string", "[\"" + std::string(64, 'a') + "\xE2\x82\"]",
         Code::invalidUTF8},
        // Classified by the text itself: a syntax error before a lone
        // surrogate stays a syntax error, a malformed escape is one.
        {"syntax error before a lone surrogate", R"([1,,"\udc00"])", Code::syntax},
        {"malformed unicode escape", R"("\uZZZZ")", Code::syntax},
        // Numbers beyond a double.
        {"1E400", "1E400", Code::numberOutOfRange},
        {"-1e400", "-1e400", Code::numberOutOfRange},
        {"overflow inside array", "[0,1e309]", Code::numberOutOfRange},
        // Syntax: trailing data, comments, byte-order mark and the rest.
        {"trailing literal", "[1] x", Code::syntax},
        {"second value", "[1][2]", Code::syntax},
        {"two numbers", "1 2", Code::syntax},
        {"trailing data after NUL", "[1]\0x"s, Code::syntax},
        {"NUL alone", "\0"s, Code::syntax},
        {"raw NUL in string", "\"a\0b\""s, Code::syntax},
        {"line comment after", "[1]//c", Code::syntax},
        {"line comment before", "//c\n[1]", Code::syntax},
        {"block comment inside", "[1,/*c*/2]", Code::syntax},
        {"byte-order mark", "\xEF\xBB\xBF[1]", Code::syntax},
        {"empty", "", Code::syntax},
        {"whitespace only", " \n\t", Code::syntax},
        {"trailing comma", "[1,]", Code::syntax},
        {"single quotes", "{'a':1}", Code::syntax},
        {"leading zero", "01", Code::syntax},
        {"NaN literal", "NaN", Code::syntax},
        {"Infinity literal", "-Infinity", Code::syntax},
        {"raw control in string", "\"a\x01\"", Code::syntax},
        {"raw newline in string", "\"a\nb\"", Code::syntax},
        {"bad escape", R"("\x41")", Code::syntax},
        {"short unicode escape", R"("\u00")", Code::syntax},
        {"unterminated string", R"("abc)", Code::syntax},
        {"unterminated array", "[1,2", Code::syntax},
        {"missing colon", R"({"a" 1})", Code::syntax},
        {"non-string key", "{1:2}", Code::syntax},
    };
    for (const Refused& row : rows) {
        SCOPED_TRACE(row.name);
        // errorOf gives nullopt when parse returns normally, so a text that is wrongly accepted
        // fails here as a mismatch. An exception of another type is not caught by errorOf and
        // fails the test as well.
        EXPECT_EQ(errorOf([&] { (void)parse(row.text); }), row.code);
    }
}

TEST(JsonReaderTest, AcceptsWhatTheRulesAllow) {
    const struct {
        const char* name;
        std::string text;
        // A null here means that only success is checked. A row whose whole result is null would
        // never be compared, which is why the null literal is tested inside an array.
        Value expected;
    } rows[] = {
        {"128 nested arrays", nested(128, "[", "]"), Value()}, // checked for success only
        {"same key in sibling objects", R"([{"a":1},{"a":2}])",
         Value(Array{Value(Object().add("a", 1)), Value(Object().add("a", 2))})},
        {"keys differing only in case", R"({"a":1,"A":2})", Value(Object().add("a", 1).add("A", 2))},
        {"escaped surrogate pair", R"("\ud83c\udf99")", Value("\xF0\x9F\x8E\x99")},
        {"escaped NUL", R"("a\u0000b")", Value("a\0b"s)},
        {"raw UTF-8 at every length", "\"\x7F\xC3\xA9\xE2\x80\xA8\xF0\x9F\x8E\x99\xF4\x8F\xBF\xBF\"",
         Value("\x7F\xC3\xA9\xE2\x80\xA8\xF0\x9F\x8E\x99\xF4\x8F\xBF\xBF")},
        {"escaped slash", R"("a\/b")", Value("a/b")},
        {"surrounding whitespace", " \r\n\t[ 1 , {\"a\" : null} ]\n", Value(Array{Value(1), Value(Object().add("a", nullptr))})},
        {"literals", "[true,false,null]", Value(Array{Value(true), Value(false), Value()})},
        {"tiny number underflows to zero", "1e-400", Value(0.0)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared outside the macro, which runs its statement in a scope of its own, so that the
        // result can still be compared afterwards.
        Value v;
        ASSERT_NO_THROW(v = parse(row.text));
        if (!row.expected.isNull()) {
            EXPECT_EQ(v, row.expected);
        }
    }
}

// The kind follows from both spelling and range. A fraction or an exponent makes a double even for
// a whole number, so "1e2" is the floating value 100. Otherwise a value from 0 to 2^64 - 1 is
// unsigned, a negative one down to -2^63 is signed, and "-0" counts as unsigned zero.
TEST(JsonReaderTest, NumbersKeepTheirExactKind) {
    const struct {
        const char* text;
        Value::Kind kind;
        Value expected;
    } rows[] = {
        {"0", Value::Kind::unsignedInteger, Value(std::uint64_t{0})},
        {"-0", Value::Kind::unsignedInteger, Value(std::uint64_t{0})},
        {"7", Value::Kind::unsignedInteger, Value(std::uint64_t{7})},
        {"-7", Value::Kind::integer, Value(std::int64_t{-7})},
        {"18446744073709551615", Value::Kind::unsignedInteger, Value(std::numeric_limits<std::uint64_t>::max())},
        {"9223372036854775807", Value::Kind::unsignedInteger,
         Value(std::uint64_t{std::numeric_limits<std::int64_t>::max()})},
        {"-9223372036854775808", Value::Kind::integer, Value(std::numeric_limits<std::int64_t>::min())},
        // Beyond 64 bits the value survives as the nearest double.
        {"18446744073709551616", Value::Kind::floating, Value(18446744073709551616.0)},
        {"-9223372036854775809", Value::Kind::floating, Value(-9223372036854775808.0)},
        {"1.0", Value::Kind::floating, Value(1.0)},
        {"1e2", Value::Kind::floating, Value(100.0)},
        {"-0.0", Value::Kind::floating, Value(-0.0)},
        {"0.1", Value::Kind::floating, Value(0.1)},
        {"1.7976931348623157e308", Value::Kind::floating, Value(std::numeric_limits<double>::max())},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const Value v = parse(row.text);
        // Checked apart from the value, so that a 7 read as a double would fail even if the two
        // compared equal.
        EXPECT_EQ(v.kind(), row.kind);
        EXPECT_EQ(v, row.expected);
    }
    // 2^53 + 1 is not a double; as an integer it stays exact.
    EXPECT_EQ(parse("9007199254740993").asUInt64(), 9007199254740993u);
}

// The keys are out of alphabetical order on purpose, "z" before "a" and "y" before "b" reversed
// nowhere, so sorting on input would show up as a different object.
TEST(JsonReaderTest, ObjectsKeepTheirMembersInTextOrder) {
    const Value v = parse(R"({"z":1,"a":{"y":[],"b":{}},"m":"x"})");
    const Object expected = Object().add("z", 1).add("a", Object().add("y", Array()).add("b", Object())).add("m", "x");
    EXPECT_EQ(v, Value(expected));
    // Same members, other order: a different object.
    EXPECT_NE(v, parse(R"({"a":{"y":[],"b":{}},"z":1,"m":"x"})"));
}

TEST(JsonReaderTest, WideObjectsKeepEveryDistinctKey) {
    // Past the linear scan the duplicate check switches to a hash index;
    // keys that collide only in their hash must still be told apart.
    const Value v = parse(wideObject(3000));
    const Object& o = v.asObject();
    // The 3000 counted keys plus the filler "last". An ASSERT, because the next line indexes into
    // the members.
    ASSERT_EQ(o.size(), 3001u);
    // Counting starts at "k0", so index 2999 holds "k2999" as long as text order is kept.
    EXPECT_EQ(o.members()[2999].first, "k2999");
    EXPECT_EQ(*o.find("k1234"), Value(1234));
    EXPECT_EQ(*o.find("last"), Value(0));
}

// Plain strings past a length are read by a fast scan instead of the lexer:
// around that length, as keys and values, beside escaped strings, the result,
// the duplicate-key check and the byte an error names must not change.
TEST(JsonReaderTest, StringsReadTheSameAtEveryLength) {
    // The lengths lie in close groups, such as 15, 16, 17 and 63, 64, 65, so that an off-by-one in
    // a length test or a block loop shows on one side. Zero covers the empty key and the empty
    // string.
    for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 35u, 36u, 63u, 64u, 65u, 300u}) {
        std::string plain;
        // Adds one byte per turn from a 15-byte pattern whose third and fourth bytes form "é", so
        // multi-byte characters land at shifting places within a block.
        for (std::size_t i = 0; plain.size() < length; ++i) plain += "ab\xC3\xA9-0123456789"[i % 15];
        plain.resize(length); // may cut "é": then the text is ill-formed, so skip that length
        // At length 63 the last byte has index 62, and 62 % 15 = 2 picks the first half of "é".
        // Replacing it with 'z' makes the text well-formed again and keeps the length.
        if (!text::isValidUTF8(plain)) plain.back() = 'z';
        // The same string appears as a key, as a plain value, after an escape, and as a second
        // key. The "k" in front keeps the two keys distinct, even when plain is empty.
        const std::string text = "{\"" + plain + "\":[\"" + plain + "\",\"\\n" + plain + "\",1],\"k" + plain + "\":\"" +
                                 plain + "\"}";
        const Value value = parse(text);
        const Object& object = value.asObject();
        ASSERT_EQ(object.members().size(), 2u) << length;
        EXPECT_EQ(object.members()[0].first, plain) << length;
        const Array& array = object.members()[0].second.asArray();
        ASSERT_EQ(array.size(), 3u) << length;
        EXPECT_EQ(array[0].asString(), plain) << length;
        EXPECT_EQ(array[1].asString(), "\n" + plain) << length;
        EXPECT_EQ(object.members()[1].first, "k" + plain) << length;
        EXPECT_EQ(object.members()[1].second.asString(), plain) << length;

        // With length 0 this repeats the empty key, which counts as a duplicate like any other.
        const std::string twice = "{\"" + plain + "\":1,\"" + plain + "\":2}";
        EXPECT_EQ(errorOf([&] { (void)parse(twice); }), Code::duplicateKey) << length;

        // The byte named is the one in the text as given.
        const std::string broken = "[\"" + plain + "\",\"" + plain + "\",x]";
        try {
            (void)parse(broken);
            // Records the failure without leaving the test, so the remaining lengths still run.
            ADD_FAILURE() << "expected a syntax error at length " << length;
        } catch (const JsonError& e) {
            EXPECT_EQ(e.code(), Code::syntax) << length;
            // Positions count bytes from 1, and plain never contains an 'x', so find hits the
            // stray one. For length 0 the text is ["","",x], where 'x' has index 7 and the detail
            // has to begin with "byte 8:". The colon keeps "byte 8" from matching "byte 80".
            const std::string named = "byte " + std::to_string(broken.find('x') + 1) + ":";
            EXPECT_EQ(e.detail().rfind(named, 0), 0u) << length << ": " << e.detail();
        }
    }
}

// Long strings are scanned many bytes at a time: the quote that ends one,
// an escape or a raw control character is found at every offset.
TEST(JsonReaderTest, AStringEndsOrBreaksWhereverItsSpecialCharacterSits) {
    for (std::size_t at = 0; at < 40; ++at) {
        const std::string head(at, 'a');
        // Long enough to leave more text after the special character, so a scan that steps over it
        // has ordinary bytes to run on into.
        const std::string tail(37, 'b');
        EXPECT_EQ(parse("[\"" + head + "\",\"" + tail + "\"]").asArray()[0].asString(), head) << at;
        // The escaped quote must not end the string: head and tail come back as one value with a
        // bare quote between them.
        EXPECT_EQ(parse("[\"" + head + "\\\"" + tail + "\"]").asArray()[0].asString(), head + "\"" + tail) << at;
        EXPECT_EQ(errorOf([&] { (void)parse("[\"" + head + "\x01" + tail + "\"]"); }), Code::syntax) << at;
        // 0x1f is the highest control character that has to be escaped, and the space below is
        // 0x20, the first that may stand raw. Together they fix the boundary of the comparison.
        EXPECT_EQ(errorOf([&] { (void)parse("[\"" + head + "\x1f" + tail + "\"]"); }), Code::syntax) << at;
        EXPECT_EQ(parse("[\"" + head + " " + tail + "\"]").asArray()[0].asString(), head + " " + tail) << at;
    }
}

TEST(JsonReaderTest, ErrorsCarryTheOrdinarySentenceAndADeveloperDetail) {
    try {
        (void)parse(R"({"title":1,"title":2})");
        // Reached only if parse did not throw. FAIL returns from the test, so the second half is
        // then skipped.
        FAIL() << "expected a duplicate key error";
    } catch (const JsonError& e) {
        EXPECT_EQ(e.code(), Code::duplicateKey);
        EXPECT_EQ(e.description(), "The data couldn\u2019t be read because it isn\u2019t in the correct format.");
        // what() has to carry the sentence for the user, not the detail, so code that only knows
        // std::exception shows the same text.
        EXPECT_STREQ(e.what(), e.description().c_str());
        EXPECT_NE(e.detail().find("title"), std::string::npos) << e.detail();
    }
    try {
        (void)parse("[1,\n2,}");
        FAIL() << "expected a syntax error";
    } catch (const JsonError& e) {
        EXPECT_EQ(e.code(), Code::syntax);
        EXPECT_NE(e.detail().find("byte"), std::string::npos) << e.detail();
    }
    // The third argument takes the place of the ordinary sentence, while the detail stays as
    // passed.
    const JsonError fixed(Code::unsupportedKeys, "key \"extra\"", "Unsupported or mixed assistant ownership fields.");
    EXPECT_EQ(fixed.description(), "Unsupported or mixed assistant ownership fields.");
    EXPECT_EQ(fixed.detail(), "key \"extra\"");
}

} // namespace
} // namespace nimbra::json
