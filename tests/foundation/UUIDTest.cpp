#include "foundation/UUID.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

namespace nimbra {
namespace {

constexpr UUID::Bytes sampleBytes{0xe6, 0x21, 0xe1, 0xf8, 0xc3, 0x6c, 0x49, 0x5a,
                                  0x93, 0xfc, 0x0c, 0x24, 0x7a, 0x3e, 0x6e, 0x5f};

TEST(UUIDParse, AcceptsCanonicalTextInAnyLetterCase) {
    for (const char* text : {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                             "e621E1f8-C36c-495A-93fC-0c247A3e6E5f"}) {
        SCOPED_TRACE(text);
        const auto parsed = UUID::parse(text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->bytes(), sampleBytes);
    }
    EXPECT_EQ(UUID::parse("00000000-0000-0000-0000-000000000000"), UUID());
    UUID::Bytes allOnes;
    allOnes.fill(0xff);
    EXPECT_EQ(UUID::parse("ffffffff-FFFF-ffff-FFFF-ffffffffffff"), UUID(allOnes));
}

TEST(UUIDParse, RefusesEverythingElse) {
    const struct {
        const char* why;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"no hyphens", "e621e1f8c36c495a93fc0c247a3e6e5f"},
        {"braces", "{e621e1f8-c36c-495a-93fc-0c247a3e6e5f}"},
        {"35 characters", "e621e1f8-c36c-495a-93fc-0c247a3e6e5"},
        {"37 characters", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f0"},
        {"non-hex letter", "g621e1f8-c36c-495a-93fc-0c247a3e6e5f"},
        {"non-hex in last group", "e621e1f8-c36c-495a-93fc-0c247a3e6e5z"},
        {"misplaced hyphen", "e621e1f-8c36c-495a-93fc-0c247a3e6e5f"},
        {"hyphen replaced", "e621e1f8_c36c-495a-93fc-0c247a3e6e5f"},
        {"leading space", " e621e1f8-c36c-495a-93fc-0c247a3e6e5"},
        {"trailing space", "e621e1f8-c36c-495a-93fc-0c247a3e6e5 "},
        {"trailing newline", "e621e1f8-c36c-495a-93fc-0c247a3e6e5\n"},
        {"urn prefix", "urn:uuid:e621e1f8-c36c-495a-93fc-0c247a3e6e5f"},
        {"sign inside group", "e621e1f8-+36c-495a-93fc-0c247a3e6e5f"},
        {"embedded NUL", std::string("e621e1f8-c36c-495a-93fc-0c247a3e6e5\0", 36)},
        {"non-ASCII", "e621e1f8-c36c-495a-93fc-0c247a3e6\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(UUID::parse(c.text).has_value()) << c.why;
    }
}

TEST(UUIDText, WritesCanonicalUpperAndLowerCase) {
    const UUID id(sampleBytes);
    EXPECT_EQ(id.uppercaseString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(id.lowercaseString(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    EXPECT_EQ(UUID().uppercaseString(), "00000000-0000-0000-0000-000000000000");
}

TEST(UUIDRandom, HasVersion4AndTheRFCVariantAndRoundTrips) {
    for (int i = 0; i < 64; ++i) {
        const UUID id = UUID::random();
        EXPECT_EQ(id.bytes()[6] >> 4, 4) << id.uppercaseString();
        EXPECT_EQ(id.bytes()[8] >> 6, 0b10) << id.uppercaseString();
        EXPECT_EQ(id.uppercaseString()[14], '4');
        EXPECT_EQ(UUID::parse(id.uppercaseString()), id);
        EXPECT_EQ(UUID::parse(id.lowercaseString()), id);
    }
}

TEST(UUIDRandom, DrawsDifferEvenInTheRandomBits) {
    std::set<UUID> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(UUID::random());
    EXPECT_EQ(seen.size(), 1000u);
    // Every byte position must carry randomness: across 1000 draws no byte
    // stays fixed (bytes 6 and 8 keep only their version/variant bits fixed).
    for (std::size_t pos = 0; pos < 16; ++pos) {
        std::set<std::uint8_t> values;
        for (const UUID& id : seen) values.insert(id.bytes()[pos]);
        EXPECT_GT(values.size(), 8u) << "byte " << pos;
    }
}

// A hash that looked at only one half, or only some bytes, would collide here.
TEST(UUIDHash, EveryByteAffectsTheHash) {
    std::unordered_set<std::size_t> hashes{UUID().hashValue()};
    for (std::size_t pos = 0; pos < 16; ++pos) {
        for (std::uint8_t value : {std::uint8_t{1}, std::uint8_t{0x80}}) {
            UUID::Bytes bytes{};
            bytes[pos] = value;
            hashes.insert(std::hash<UUID>{}(UUID(bytes)));
        }
    }
    EXPECT_EQ(hashes.size(), 1u + 16u * 2u);
    // Swapping the two halves must not give the same hash either.
    UUID::Bytes swapped{};
    for (std::size_t i = 0; i < 8; ++i) swapped[i] = sampleBytes[i + 8], swapped[i + 8] = sampleBytes[i];
    EXPECT_NE(UUID(sampleBytes).hashValue(), UUID(swapped).hashValue());
}

} // namespace
} // namespace nimbra
