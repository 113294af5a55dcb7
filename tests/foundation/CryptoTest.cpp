/*
 * Checks hashing, hex, random bytes, both Base64 alphabets, wiping and byte comparison. Encoders
 * are held against published text as well as decoded again, because a round trip alone would pass
 * if both directions shared a mistake. A large part concerns refusal: the decoders return an empty
 * optional for malformed or non-canonical text, and the tables collect near misses, each with its
 * reason. The PKCE test chains the pieces together, from octets to verifier to the encoded hash.
 */
#include "foundation/Crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace nimbra::crypto {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(SHA256, KnownAnswers) {
    // The lengths exercise the padding. 56 bytes leave no room in a 64-byte block for the marker
    // and the 8-byte length, so a second block is needed; a million bytes fill exactly 15,625
    // blocks, so the padding gets a block of its own.
    const struct {
        std::string input;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256Hex(c.input), c.hex) << c.input.size() << " bytes";
        EXPECT_EQ(sha256Hex(bytesOf(c.input)), c.hex);
        EXPECT_EQ(hexLowercase(sha256(c.input)), c.hex);
    }
    // The raw digest has the same order as its hex text, which starts with "ba" and ends with
    // "ad".
    const SHA256Digest raw = sha256("abc");
    EXPECT_EQ(raw.front(), 0xba);
    EXPECT_EQ(raw.back(), 0xad);
}

TEST(Hex, WritesTwoLowerCaseDigitsPerByte) {
    EXPECT_EQ(hexLowercase(Bytes{}), "");
    // 0x00 and 0x0f would lose digits if leading zeros were dropped.
    EXPECT_EQ(hexLowercase(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
}

TEST(SecureRandom, FillsTheRequestedCountWithFreshBytes) {
    EXPECT_TRUE(secureRandomBytes(0).empty());
    const Bytes a = secureRandomBytes(32), b = secureRandomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    // 4 KiB of random bytes use (nearly) every byte value; a buffer left
    // partly unfilled would not.
    const Bytes big = secureRandomBytes(4096);
    // In 4096 uniform draws a given value is missing with a chance of about one in nine million,
    // so 240 leaves ample room against a false alarm.
    EXPECT_GT(std::set<std::uint8_t>(big.begin(), big.end()).size(), 240u);
}

// RFC 4648 section 10.
TEST(Base64, RFC4648Vectors) {
    const struct {
        const char* plain;
        const char* encoded;
    } cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(std::string_view(c.plain)), c.encoded);
        EXPECT_EQ(base64Decode(c.encoded), bytesOf(c.plain)) << c.encoded;
        EXPECT_EQ(base64DecodeToString(c.encoded), std::string(c.plain)) << c.encoded;
    }
}

TEST(Base64, EveryByteValueRoundTripsInBothAlphabets) {
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    // The lengths leave remainders of 0, 1 and 2 after division by three at both the short and the
    // long end: 254 leaves 2, 255 none, 256 one.
    for (std::size_t length : {0u, 1u, 2u, 3u, 254u, 255u, 256u}) {
        const Bytes input(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
        const std::string standard = base64Encode(input);
        const std::string url = base64URLEncode(input);
        EXPECT_EQ(base64Decode(standard), input) << standard;
        EXPECT_EQ(base64URLDecode(url), input) << url;
        EXPECT_EQ(url.find_first_of("+/="), std::string::npos) << url;
    }
    // The bits of fb ff split into 62, 63 and 60, the last filled up with two zero bits. The first
    // two are the values on which the alphabets differ.
    EXPECT_EQ(base64Encode(Bytes{0xfb, 0xff}), "+/8=");
    EXPECT_EQ(base64URLEncode(Bytes{0xfb, 0xff}), "-_8");
}

TEST(Base64, StrictDecodingRefusesAnythingButTheCanonicalText) {
    const struct {
        const char* why;
        // A std::string, since one row contains a NUL that a plain C string would end at.
        std::string text;
    } cases[] = {
        {"missing padding", "Zg"},
        {"short padding", "Zg="},
        {"too much padding", "Zg==="},
        {"three padding characters", "Z==="},
        {"only padding", "===="},
        {"non-zero trailing bits, one byte", "Zh=="},
        {"non-zero trailing bits, two bytes", "Zm9="},
        {"padding inside", "Zg==Zg=="},
        {"padding first", "=Zm9"},
        {"line break", "Zm9v\nYmFy"},
        {"trailing line break", "Zm9v\n"},
        {"CRLF", "Zm9v\r\n"},
        {"leading space", " Zm9v"},
        {"inner space", "Zm 9v"},
        {"URL-safe character -", "Zm-v"},
        {"URL-safe character _", "Zm_v"},
        {"non-ASCII", "Zm9\xC3\xA9"},
        {"NUL", std::string("Zm9\0", 4)},
        {"one character", "Z"},
        {"five characters", "Zm9vY"},
        {"foreign character in a padded group", "Z@=="},
        {"foreign character before one padding", "Zm@="},
        {"foreign character with unused bits set", "Zh\x80="},
        {"foreign character deep in a long text", std::string(400, 'A') + "*" + std::string(399, 'A')},
        {"padding deep in a long text", std::string(400, 'A') + "=" + std::string(399, 'A')},
    };
    // "Zh==" shows why spare bits must be zero: ignoring them would decode it to "f", just like
    // "Zg==", and two texts would stand for the same bytes.
    for (const auto& c : cases) {
        EXPECT_EQ(base64Decode(c.text), std::nullopt) << c.why;
        EXPECT_EQ(base64DecodeToString(c.text), std::nullopt) << c.why;
    }
}

// Groups are decoded several characters at a time: a foreign byte is caught
// wherever it sits, and every length decodes to what was encoded.
TEST(Base64, EveryPositionOfALongTextIsChecked) {
    Bytes bytes;
    // 37 is odd, so the 96 values are all different modulo 256, and swapped or repeated bytes
    // would show.
    for (int i = 0; i < 96; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        const Bytes input(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_EQ(base64Decode(base64Encode(input)), input) << length;
    }
    // 96 bytes encode to 128 characters without padding, so every position damaged below held a
    // data character.
    const std::string text = base64Encode(bytes);
    for (std::size_t at = 0; at < text.size(); ++at) {
        // '\x80' is negative where char is signed, so a decoder that looks characters up in a
        // table must convert it to unsigned first.
        for (char foreign : {'*', '\x80', '-', ' '}) {
            std::string damaged = text;
            damaged[at] = foreign;
            EXPECT_EQ(base64DecodeToString(damaged), std::nullopt) << at << " " << foreign;
        }
    }
}

TEST(Base64URL, StrictDecodingRefusals) {
    EXPECT_EQ(base64URLDecode("-_8"), (Bytes{0xfb, 0xff}));
    EXPECT_EQ(base64URLDecode(""), Bytes{});
    // A single leftover character carries only six bits, less than a byte, so lengths of 1 modulo
    // 4 cannot be valid. In "-_9" the last character sets one of the two spare bits.
    const struct {
        const char* why;
        const char* text;
    } cases[] = {
        {"padding", "-_8="},
        {"standard alphabet", "+/8"},
        {"length 1 mod 4", "A"},
        {"length 5", "Zm9vY"},
        {"non-zero trailing bits", "-_9"},
        {"white space", " -_8"},
        {"line break", "Zm9v\nYg"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64URLDecode(c.text), std::nullopt) << c.why;
    }
}

// RFC 7636 appendix B.
TEST(Base64URL, PKCEVector) {
    const Bytes octets{116, 24,  223, 180, 151, 153, 224, 37, 79, 250, 96, 125, 216, 173, 187, 186,
                       22,  212, 37,  77,  105, 214, 191, 240, 91, 88, 5,  88,  83,  132, 141, 121};
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    EXPECT_EQ(base64URLEncode(octets), verifier);
    EXPECT_EQ(base64URLDecode(verifier), octets);
    // The hash is taken over the verifier's text, not over the 32 octets it encodes.
    EXPECT_EQ(base64URLEncode(sha256(verifier)), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // 32 random bytes always make a 43-character verifier.
    EXPECT_EQ(base64URLEncode(secureRandomBytes(32)).size(), 43u);
}

} // namespace
} // namespace nimbra::crypto

namespace nimbra::crypto {
namespace {

TEST(CryptoSecrets, WipeZeroesEveryByteAndConstantTimeEqualComparesBytes) {
    std::string secret = "sk-very-secret-value";
    secureWipe(secret.data(), secret.size());
    // Wiping changes the contents, not the length: the string still has its 20 characters, all
    // NUL.
    EXPECT_EQ(secret, std::string(20, '\0'));

    struct Row { std::string a, b; bool equal; };
    // The differences sit at the first byte, at the last, and behind a NUL, where a C string
    // comparison would stop and report equality.
    const Row rows[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"xbc", "abc", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
    };
    for (const Row& r : rows) {
        // One length serves both buffers, so the two strings in a row must be equally long. A
        // length of zero counts as equal.
        EXPECT_EQ(constantTimeEqual(r.a.data(), r.b.data(), r.a.size()), r.equal) << r.a;
    }
}

} // namespace
} // namespace nimbra::crypto
