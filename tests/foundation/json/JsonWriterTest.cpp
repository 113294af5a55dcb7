/*
 * Checks that write turns a Value into exact bytes for each of the three profiles, and that
 * encodedSize and escapedLength predict the length of those bytes. Fixed tables cover exact output
 * and refusals, with write and encodedSize run side by side so that they cannot drift apart.
 * Round-trip tests then send the output back through parse, first with the hand-made
 * variedDocument and later with documents from randomValue. Those generators have to produce
 * values that survive reading back, which limits the numbers, strings and keys they may use.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "foundation/json/Json.hpp"
#include "JsonTestSupport.hpp"

namespace nimbra::json {
namespace {

using testing::errorOf;
using Code = JsonError::Code;
using namespace std::string_literals;

// The order is tied to the columns of the exact-output table, which are matched to these entries
// by index. Moving an entry here without moving its column would compare the wrong texts.
constexpr Profile allProfiles[] = {Profile::canonical, Profile::sortedEscaped, Profile::declaredOrderEscaped};

// Names the profile in failure traces. The switch has no default, so a compiler can warn when a
// new profile lacks a case.
const char* profileName(Profile p) {
    switch (p) {
    case Profile::canonical: return "canonical";
    case Profile::sortedEscaped: return "sortedEscaped";
    case Profile::declaredOrderEscaped: return "declaredOrderEscaped";
    }
    return "?";
}

// Expected text per profile, in the order of `allProfiles`.
struct Exact {
    const char* name;
    Value value;
    // Sorts keys by their bytes and leaves "/" as it is.
    std::string canonical;
    // Sorts keys in the same way but writes "/" as "\/".
    std::string sortedEscaped;
    // Escapes like sortedEscaped but keeps members in the order in which they were added.
    std::string declaredOrderEscaped;
};

TEST(JsonWriterTest, WritesEachProfileByteForByte) {
    // Holds each short escape, a slash, two control characters without a short form, and 0x7f,
    // which is written raw because JSON only demands escapes below 0x20.
    const std::string allEscapes = "q\"b\\s/d\b\f\n\r\t\x01\x1f\x7f"s;
    // Keys sort as bytes, not as numbers: "10" comes before "9" because '1' is 0x31 and '9' is
    // 0x39. Doubles use the fewest digits that read back the same, so 0.1 stays "0.1" while 0.1 +
    // 0.2 needs "0.30000000000000004". A whole double such as 2.0 is written as "2", without a
    // point.
    const Exact rows[] = {
        {"literals", Value(Array{Value(), Value(true), Value(false), Value(""), Value(Array()), Value(Object())}),
         R"([null,true,false,"",[],{}])", R"([null,true,false,"",[],{}])", R"([null,true,false,"",[],{}])"},
        {"escapes", Value(allEscapes),
         "\"q\\\"b\\\\s/d\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\"",
         "\"q\\\"b\\\\s\\/d\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\"",
         "\"q\\\"b\\\\s\\/d\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
        {"NUL and lower-case hex", Value("\0\x0b\x1a"s), R"("\u0000\u000b\u001a")", R"("\u0000\u000b\u001a")",
         R"("\u0000\u000b\u001a")"},
        {"non-ASCII stays raw", Value("caf\xC3\xA9 \xE2\x80\x93 \xF0\x9F\x8E\x99 \xE2\x80\xA8"),
         "\"caf\xC3\xA9 \xE2\x80\x93 \xF0\x9F\x8E\x99 \xE2\x80\xA8\"",
         "\"caf\xC3\xA9 \xE2\x80\x93 \xF0\x9F\x8E\x99 \xE2\x80\xA8\"",
         "\"caf\xC3\xA9 \xE2\x80\x93 \xF0\x9F\x8E\x99 \xE2\x80\xA8\""},
        {"URL", Value("https://example.test/a/b?c=d"), R"("https://example.test/a/b?c=d")",
         R"("https:\/\/example.test\/a\/b?c=d")", R"("https:\/\/example.test\/a\/b?c=d")"},
        {"ASCII key order", Value(Object().add("b", 1).add("a", 2).add("_", 3).add("A", 4).add("10", 5).add("9", 6).add("ab", 7)),
         R"({"10":5,"9":6,"A":4,"_":3,"a":2,"ab":7,"b":1})", R"({"10":5,"9":6,"A":4,"_":3,"a":2,"ab":7,"b":1})",
         R"({"b":1,"a":2,"_":3,"A":4,"10":5,"9":6,"ab":7})"},
        // By UTF-8 bytes: z (7A) < é (C3) < 中 (E4) < U+FFFD (EF) < 😀 (F0). UTF-16
        // order would put 😀 before U+FFFD.
        {"non-ASCII key order",
         Value(Object()
                   .add("\xF0\x9F\x98\x80", 1)
                   .add("\xEF\xBF\xBD", 2)
                   .add("\xE4\xB8\xAD", 3)
                   .add("\xC3\xA9", 4)
                   .add("z", 5)),
         "{\"z\":5,\"\xC3\xA9\":4,\"\xE4\xB8\xAD\":3,\"\xEF\xBF\xBD\":2,\"\xF0\x9F\x98\x80\":1}",
         "{\"z\":5,\"\xC3\xA9\":4,\"\xE4\xB8\xAD\":3,\"\xEF\xBF\xBD\":2,\"\xF0\x9F\x98\x80\":1}",
         "{\"\xF0\x9F\x98\x80\":1,\"\xEF\xBF\xBD\":2,\"\xE4\xB8\xAD\":3,\"\xC3\xA9\":4,\"z\":5}"},
        {"nested objects are sorted too",
         Value(Object()
                   .add("z", Object().add("b", 1).add("a", 2))
                   .add("a/", Array{Value(Object().add("d", 1).add("c", Object().add("f", 1).add("e", 2)))})),
         R"({"a/":[{"c":{"e":2,"f":1},"d":1}],"z":{"a":2,"b":1}})",
         R"({"a\/":[{"c":{"e":2,"f":1},"d":1}],"z":{"a":2,"b":1}})",
         R"({"z":{"b":1,"a":2},"a\/":[{"d":1,"c":{"f":1,"e":2}}]})"},
        {"integers",
         Value(Array{Value(0), Value(-1), Value(std::numeric_limits<std::uint64_t>::max()),
                     Value(std::numeric_limits<std::int64_t>::min())}),
         "[0,-1,18446744073709551615,-9223372036854775808]", "[0,-1,18446744073709551615,-9223372036854775808]",
         "[0,-1,18446744073709551615,-9223372036854775808]"},
        {"doubles, shortest round trip",
         Value(Array{Value(0.1), Value(2.0), Value(-0.0), Value(1e300), Value(1e-7), Value(725846400.5),
                     Value(0.1 + 0.2), Value(123456789012345680.0), Value(2e21), Value(5e-324),
                     Value(std::numeric_limits<double>::max())}),
         "[0.1,2,0,1e+300,1e-07,725846400.5,0.30000000000000004,123456789012345680,2e+21,5e-324,"
         "1.7976931348623157e+308]",
         "[0.1,2,0,1e+300,1e-07,725846400.5,0.30000000000000004,123456789012345680,2e+21,5e-324,"
         "1.7976931348623157e+308]",
         "[0.1,2,0,1e+300,1e-07,725846400.5,0.30000000000000004,123456789012345680,2e+21,5e-324,"
         "1.7976931348623157e+308]"},
    };
    for (const Exact& row : rows) {
        // Pointers to the three columns, lined up with allProfiles so that one index picks both
        // the profile and its text.
        const std::string* expected[] = {&row.canonical, &row.sortedEscaped, &row.declaredOrderEscaped};
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(std::string(row.name) + " / " + profileName(allProfiles[i]));
            EXPECT_EQ(write(row.value, allProfiles[i]), *expected[i]);
            // The size counts bytes after escaping, quotes and brackets included, so it must equal
            // the length of the expected text exactly.
            EXPECT_EQ(encodedSize(row.value, allProfiles[i]), expected[i]->size());
        }
    }
    EXPECT_EQ(write(Value(Object().add("b", 1).add("a", 2))), R"({"a":2,"b":1})") << "canonical is the default";
}

// An error anywhere has to stop the call, even after valid text, and each profile has to give the
// same code. That includes the declared-order profile, which has to find repeated keys without the
// help of sorting.
TEST(JsonWriterTest, RefusesTheWholeDocument) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Object wide;
    for (int i = 0; i < 40; ++i) wide.add("k" + std::to_string(i), i);
    // A copy of the 40 distinct keys with "k17" added again. The original stays free of repeats
    // and serves as the counter-check at the end, so that a refusal of wide objects in general
    // would be noticed.
    Object wideRepeat = wide;
    wideRepeat.add("k17", 0);

    const struct {
        const char* name;
        Value value;
        Code code;
    } rows[] = {
        {"NaN", Value(nan), Code::nonFinite},
        {"infinity deep inside", Value(Object().add("a", 1).add("b", Array{Value(Object().add("c", Array{Value(1.5), Value(inf)}))})),
         Code::nonFinite},
        {"minus infinity after valid text", Value(Array{Value("long text before"), Value(-inf)}), Code::nonFinite},
        {"invalid UTF-8 in a string", Value(Array{Value("ok"), Value("bad \xC3")}), Code::invalidUTF8},
        {"overlong in a string", Value("\xC0\xAF"), Code::invalidUTF8},
        {"encoded surrogate in a string", Value("\xED\xA0\x80"), Code::invalidUTF8},
        {"above U+10FFFF", Value("\xF4\x90\x80\x80"), Code::invalidUTF8},
        {"stray continuation", Value("a\x80"), Code::invalidUTF8},
        {"invalid UTF-8 in a key", Value(Object().add("\xFF", 1)), Code::invalidUTF8},
        {"repeated key", Value(Object().add("a", 1).add("b", 2).add("a", 1)), Code::duplicateKey},
        {"repeated key nested", Value(Array{Value(Object().add("o", Object().add("x", 1).add("x", 2)))}), Code::duplicateKey},
        {"repeated key in a wide object", Value(wideRepeat), Code::duplicateKey},
    };
    for (const auto& row : rows) {
        for (Profile profile : allProfiles) {
            SCOPED_TRACE(std::string(row.name) + " / " + profileName(profile));
            EXPECT_EQ(errorOf([&] { (void)write(row.value, profile); }), row.code);
            // The size call has to refuse the same values with the same code, or a caller that
            // measures first would get a length for a document that cannot be written.
            EXPECT_EQ(errorOf([&] { (void)encodedSize(row.value, profile); }), row.code);
        }
    }
    // The wide object without the repeat is fine.
    EXPECT_EQ(errorOf([&] { (void)write(Value(wide), Profile::declaredOrderEscaped); }), std::nullopt);
}

// A document that exercises every kind, with keys already in byte order so
// that all three profiles read back as the same value.
Value variedDocument() {
    Array segments;
    for (int i = 0; i < 30; ++i) {
        segments.emplace_back(Object()
                                  .add("confidence", 0.5 + i / 64.0)
                                  .add("corrections", Array())
                                  .add("endOffset", std::int64_t{1'000'000} * i + 999'999)
                                  .add("id", "5B1F2C3D-0000-4000-8000-00000000000" + std::to_string(i % 10))
                                  .add("speaker", i % 3 == 0 ? Value() : Value("Speaker " + std::to_string(i % 3)))
                                  .add("startOffset", std::int64_t{-5} + i)
                                  .add("text", "Line " + std::to_string(i) + ": \"quoted\" a/b \\ caf\xC3\xA9 \xF0\x9F\x8E\x99\n"));
    }
    Object wide;
    // Starting at 10 gives all keys two digits, which keeps the order of adding equal to byte
    // order. "key9" would sort after "key10" and break the comparison for the sorted profiles.
    for (int i = 10; i < 60; ++i) wide.add("key" + std::to_string(i), i % 2 == 0);
    return Value(Object()
                     .add("createdAt", 725846400.125)
                     .add("empty", Object())
                     .add("limits", Array{Value(std::numeric_limits<std::uint64_t>::max()),
                                          Value(std::numeric_limits<std::int64_t>::min()), Value(1e-300), Value(-1.5e300)})
                     .add("segments", std::move(segments))
                     .add("title", "Weekly sync \xE2\x80\x94 Q3 / planning\t\x01")
                     .add("url", "https://example.test/meetings/1")
                     .add("wide", std::move(wide))
                     .add("\xC3\xA9t\xC3\xA9", "summer"));
}

// Equal values write equal text: negative zero writes as zero, so a value
// read back from its own text writes the same bytes again.
TEST(JsonWriterTest, NegativeZeroWritesAsZero) {
    for (const Profile profile : {Profile::canonical, Profile::sortedEscaped, Profile::declaredOrderEscaped}) {
        EXPECT_EQ(write(Value(-0.0), profile), "0");
        // A zero inside an array takes the same path as a lone one. The text "[0,0]" reads back as
        // integers, and writing those must give the same bytes again.
        const std::string once = write(Value(Array{Value(-0.0), Value(0.0)}), profile);
        EXPECT_EQ(once, "[0,0]");
        EXPECT_EQ(write(parse(once), profile), once);
    }
}

// A pointer is not a JSON value; only C strings convert.
static_assert(!std::is_constructible_v<Value, int*>);
// Any pointer converts to bool in C++, so a constructor taking bool could silently turn an address
// into true. These checks keep such a call from compiling.
static_assert(!std::is_constructible_v<Value, const void*>);
static_assert(std::is_constructible_v<Value, const char*>);
static_assert(std::is_constructible_v<Value, char*>);

TEST(JsonWriterTest, RoundTripsThroughEveryProfile) {
    const Value doc = variedDocument();
    for (Profile profile : allProfiles) {
        SCOPED_TRACE(profileName(profile));
        const std::string text = write(doc, profile);
        // Holds for the sorted profiles only because variedDocument adds its keys in byte order.
        // Object equality looks at the order of members, so a new key there has to go in its
        // sorted place.
        EXPECT_EQ(parse(text), doc);
        // The second write catches differences that value equality may overlook, such as a number
        // that changes its spelling once it has been read.
        EXPECT_EQ(write(parse(text), profile), text);
    }
}

TEST(JsonWriterTest, SortedProfilesHoldTheDeclaredMembersInByteOrder) {
    // The same members declared in reverse: the sorted profiles write exactly
    // what the declared-order profile writes for the sorted document.
    std::mt19937_64 rng(7);
    Object shuffled;
    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i) {
        std::string key = "k" + std::to_string(rng() % 100000);
        // Adds a multi-byte ending to some keys, while the next line puts a four-byte character in
        // front of others. Those have to sort after all keys that begin with "k".
        if (i % 7 == 0) key += "\xC3\xA9";
        if (i % 11 == 0) key = "\xF0\x9F\x98\x80" + key;
        // A number may be drawn twice, and write refuses repeated keys, so only the first copy is
        // kept.
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    // The inner members are added as "y", then "x", so sorting has to reach nested objects too.
    for (const std::string& key : keys) shuffled.add(key, Object().add("y", 1).add("x", key));
    const std::string canonical = write(Value(shuffled), Profile::canonical);

    const Value reread = parse(canonical);
    const auto& members = reread.asObject().members();
    // Sorting must neither lose nor merge a member.
    ASSERT_EQ(members.size(), keys.size());
    for (std::size_t i = 1; i < members.size(); ++i) {
        // string_view compares chars as unsigned bytes, so 0xF0 ranks above 'k' even where char is
        // signed. Strictly less also rules out equal neighbours.
        ASSERT_LT(std::string_view(members[i - 1].first), std::string_view(members[i].first)) << i;
    }
    // The reread document is already sorted, so writing it in its own order with the same escapes
    // has to match what sorting the shuffled one gives.
    EXPECT_EQ(write(reread, Profile::declaredOrderEscaped), write(Value(shuffled), Profile::sortedEscaped));
}

// Random documents with strings that hit every escape, slashes and multi-byte
// characters, for checking that the counted size agrees with the text.
Value randomValue(std::mt19937_64& rng, int depth) {
    // Every piece is a whole character or more, so any sequence of them is valid UTF-8 and write
    // never refuses the result.
    static const char* const pieces[] = {"a", "/", "\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xC3\xA9",
                                         "\xE2\x80\xA8", "\xF0\x9F\x8E\x99", " ", "0", "Zz"};
    auto text = [&] {
        std::string s;
        // Joins 0 to 11 pieces, so empty strings and empty keys turn up as well.
        for (std::size_t n = rng() % 12; n > 0; --n) s += pieces[rng() % std::size(pieces)];
        return s;
    };
    // The last two choices are the containers. From depth 4 on only 0 to 5 can be drawn, which
    // ends the recursion and keeps documents far below the depth that parse refuses.
    const auto pick = rng() % (depth > 3 ? 6 : 8);
    switch (pick) {
    case 0: return Value();
    case 1: return Value(rng() % 2 == 0);
    case 2: return Value(static_cast<std::int64_t>(rng()));
    case 3: return Value(static_cast<std::uint64_t>(rng()));
    case 4: {
        // (k + 0.5) * 2^-e is never integral, so it reads back as a double.
        const double magnitude = std::ldexp(static_cast<double>(rng() % 1000000) + 0.5, -static_cast<int>(rng() % 100));
        return Value(rng() % 2 == 0 ? magnitude : -magnitude);
    }
    case 5: return Value(text());
    case 6: {
        Array a;
        for (std::size_t n = rng() % 6; n > 0; --n) a.push_back(randomValue(rng, depth + 1));
        return Value(std::move(a));
    }
    default: {
        Object o;
        std::vector<std::string> used;
        for (std::size_t n = rng() % 24; n > 0; --n) {
            std::string key = text();
            // A repeated key is skipped but still uses up a turn, so an object may end up with
            // fewer members than were drawn.
            if (std::find(used.begin(), used.end(), key) != used.end()) continue;
            // The copy has to be stored before the next line moves the key away, or later repeats
            // would go unnoticed.
            used.push_back(key);
            o.add(std::move(key), randomValue(rng, depth + 1));
        }
        return Value(std::move(o));
    }
    }
}

TEST(JsonWriterTest, EncodedSizeAgreesWithWrite) {
    // The fixed seed lets a rerun of the same build meet the same documents, so the number in a
    // failure trace can be found again.
    std::mt19937_64 rng(2024);
    std::vector<Value> corpus{variedDocument()};
    for (int i = 0; i < 300; ++i) corpus.push_back(randomValue(rng, 0));
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        for (Profile profile : allProfiles) {
            SCOPED_TRACE("document " + std::to_string(i) + " / " + profileName(profile));
            const std::string text = write(corpus[i], profile);
            ASSERT_EQ(encodedSize(corpus[i], profile), text.size());
            // Everything the writer produces reads back as the same value,
            // apart from member order in the sorted profiles.
            if (profile == Profile::declaredOrderEscaped) {
                // Only this profile keeps the order of members, and random keys are not sorted, so
                // the other two would read back as different objects.
                ASSERT_EQ(parse(text), corpus[i]) << text;
            }
        }
    }
}

// The one-pass length of an escaped string is what the escaped profiles
// write, never less than canonical writes, and none where writing fails.
TEST(JsonWriter, EscapedLengthMatchesWhatIsWritten) {
    // The text with a NUL is given its length of 13 bytes, since a plain C string would end after
    // "nul ".
    const std::vector<std::string> texts{
        "", "plain words", "quote \" and backslash \\", "a/b/c", "\b\f\n\r\t",
        std::string("nul \0 and \x01 \x1f", 13), "\x7f del", "na\xc3\xafve \xe2\x80\xa8 \xf0\x9f\x98\x80",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::optional<std::size_t> length = escapedLength(text);
        ASSERT_TRUE(length.has_value());
        for (const Profile profile : allProfiles) {
            const std::size_t written = write(Value(text), profile).size() - 2; // without the quotes
            // Canonical leaves slashes alone, so the length is an upper bound there: "a/b/c"
            // counts 7 escaped but takes 5 bytes in canonical.
            EXPECT_GE(*length, written) << profileName(profile);
            if (profile != Profile::canonical) {
                EXPECT_EQ(*length, written) << profileName(profile);
            }
        }
    }
    // One literal is split before "b" because a hex escape takes in every hex digit that follows,
    // and 'b' is one.
    for (const std::string broken : {"\xc3", "a\xff" "b", "\xed\xa0\x80" /* a lone surrogate */, "\xe2\x80"}) {
        // Ill-formed text is reported here by an empty result, whereas write throws for the same
        // bytes.
        EXPECT_EQ(escapedLength(broken), std::nullopt);
        EXPECT_EQ(errorOf([&] { (void)write(Value(broken)); }), Code::invalidUTF8);
    }
}

} // namespace
} // namespace nimbra::json
