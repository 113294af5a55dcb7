// libFuzzer target: arbitrary bytes through the strict JSON reader and back
// out of the writer.
//
// Every text the reader accepts must write in all three profiles without
// failing (the reader refuses everything the writer cannot express),
// `encodedSize` must equal the bytes `write` produces, and the canonical text
// must be a fixed point: read back, it writes the same bytes again. Anything
// else thrown than JsonError is a bug too.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/json/Json.hpp"

namespace {

using nimbra::json::JsonError;
using nimbra::json::Profile;
using nimbra::json::Value;

[[noreturn]] void fail(const char* what, Profile profile) {
    std::fprintf(stderr, "profile %d: %s\n", static_cast<int>(profile), what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Value value;
    try {
        value = nimbra::json::parse(text);
    } catch (const JsonError&) {
        return 0; // refused: fine
    }
    for (const Profile profile : {Profile::canonical, Profile::sortedEscaped, Profile::declaredOrderEscaped}) {
        std::string written;
        try {
            written = nimbra::json::write(value, profile);
        } catch (const JsonError&) {
            fail("an accepted text does not write", profile);
        }
        if (nimbra::json::encodedSize(value, profile) != written.size()) fail("encodedSize differs from write", profile);
        Value again;
        try {
            again = nimbra::json::parse(written);
        } catch (const JsonError&) {
            fail("the written text does not read back", profile);
        }
        if (nimbra::json::write(again, profile) != written) fail("the written text is not a fixed point", profile);
    }
    return 0;
}
