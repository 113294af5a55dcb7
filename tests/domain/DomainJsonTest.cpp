// The JSON conventions shared by the domain records: doubles and dates.

#include "domain/DomainJson.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "AssistantFixtures.hpp"
#include "MeetingFixtures.hpp"
#include "domain/AssistantContext.hpp"
#include "domain/Meeting.hpp"

namespace nimbra {
namespace {

// A record read back from its own text writes the very same bytes again, even
// when one of its doubles is negative zero: the reader turns "-0" into the
// integer 0, so a writer that kept the sign would change a stored context's
// bytes on its next save (and break comparisons of canonical encodings).
TEST(DomainJsonDoubleTest, NegativeZeroWritesAsZeroAndRoundTripsByteForByte) {
    EXPECT_EQ(json::write(domainjson::encodeDouble(-0.0)), "0");
    EXPECT_EQ(json::write(domainjson::encodeDate(Date{-0.0})), "0");
    EXPECT_EQ(json::write(domainjson::encodeDouble(0.25)), "0.25");
    EXPECT_EQ(json::write(domainjson::encodeDouble(-0.25)), "-0.25");

    SessionRecord session = testing::newSession();
    session.createdAt = Date{-0.0};
    session.configuration.bufferDurationSeconds = -0.0;

    AssistantContextSnapshot context = assistanttest::meetingSnapshot(1, false);
    context.createdAt = Date{-0.0};

    const struct {
        const char* name;
        std::string first;
        std::function<std::string(const std::string&)> again;
    } rows[] = {
        {"session record", json::write(session.toJSON()),
         [](const std::string& text) { return json::write(SessionRecord::fromJSON(json::parse(text)).toJSON()); }},
        {"flat context", json::write(context.toJSON()),
         [](const std::string& text) {
             return json::write(AssistantContextSnapshot::fromJSON(json::parse(text)).toJSON());
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.again(row.first), row.first);
    }
    // The value itself is unchanged: -0 and 0 are the same date.
    EXPECT_EQ(SessionRecord::fromJSON(session.toJSON()), session);
}

} // namespace
} // namespace nimbra
