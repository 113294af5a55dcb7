/*
 * Checks the logger at two levels: first the text that formatLine builds from an event name and
 * its fields, then which installed sink receives a record. The sink tests share process-wide
 * state, because loggers are never handed a sink. They install recording sinks, log, and compare
 * what each one collected, so the scope in which a sink is installed decides the result.
 */
#include "foundation/log/Log.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace nimbra {
namespace {

struct Secret {
    using NeverLogged = void;
    std::string value;
};
// Checked while compiling, so a field that accepts this type stops the build.
static_assert(!std::is_constructible_v<log::Field, std::string_view, const Secret&>,
              "a secret type must not become a log field");
// Guards the assertion above, which would also hold if a field could not be built from any such
// pair.
static_assert(std::is_constructible_v<log::Field, std::string_view, std::string_view>);

TEST(LogFormat, ValuesAreBareWhenPlainAndQuotedOtherwise) {
    struct Row {
        const char* name;
        std::string line;
        std::string expected;
    };
    // Lines are formatted while the table is built. A line break in a value must come out as a
    // backslash and an n, keeping one record on one line. In names, bad characters become
    // underscores instead of being quoted: "k ey=" gives k_ey_, and an empty key gives _.
    const std::vector<Row> rows = {
        {"no fields", log::formatLine("recap_attempt", {}), "recap_attempt"},
        {"plain text", log::formatLine("merge_attempt", {{"outcome", "merged"}}), "merge_attempt outcome=merged"},
        {"empty value", log::formatLine("assist_press", {{"press", ""}}), "assist_press press="},
        {"space", log::formatLine("e", {{"k", "two words"}}), "e k=\"two words\""},
        {"quote and backslash", log::formatLine("e", {{"k", "a\"b\\c"}}), "e k=\"a\\\"b\\\\c\""},
        {"equals sign", log::formatLine("e", {{"k", "a=b"}}), "e k=\"a=b\""},
        {"line break cannot forge a line", log::formatLine("e", {{"k", "x\nforged k=1"}}), "e k=\"x\\nforged k=1\""},
        {"control byte", log::formatLine("e", {{"k", std::string("a\x01", 2)}}), "e k=\"a\\x01\""},
        {"UTF-8 stays as it is", log::formatLine("e", {{"k", "caf\xC3\xA9"}}), "e k=caf\xC3\xA9"},
        {"numbers and booleans",
         log::formatLine("e", {{"i", -42}, {"u", std::numeric_limits<std::uint64_t>::max()}, {"b", true}, {"d", 0.25}}),
         "e i=-42 u=18446744073709551615 b=true d=0.25"},
        {"non-finite double", log::formatLine("e", {{"d", std::numeric_limits<double>::infinity()}}), "e d=inf"},
        {"malformed names are replaced", log::formatLine("bad event", {{"k ey=", "v"}, {"", "w"}}), "bad_event k_ey_=v _=w"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.line, row.expected) << row.name;
    }
}

TEST(LogSink, LoggersWriteToTheInstalledSinkWithTheirSubsystemAndCategory) {
    auto sink = std::make_shared<log::RecordingSink>();
    constexpr log::Logger recap("com.tolvane.Nimbra.testing", "MeetingRecap");
    constexpr log::Logger other("com.tolvane.Nimbra", "SignIn");
    {
        log::ScopedSink scoped(sink);
        recap.info("recap_attempt", {{"entries", 3}});
        other.error("callback_rejected", {{"reason", "state"}});
    }
    // Logged once the scope has ended; the exact comparison below fails if the sink still receives
    // it.
    recap.info("after_the_scope");

    const std::vector<log::Record> expected = {
        {"com.tolvane.Nimbra.testing", "MeetingRecap", log::Level::info, "recap_attempt entries=3"},
        {"com.tolvane.Nimbra", "SignIn", log::Level::error, "callback_rejected reason=state"},
    };
    EXPECT_EQ(sink->records(), expected);
    EXPECT_EQ(sink->lines("com.tolvane.Nimbra", "SignIn"), std::vector<std::string>{"callback_rejected reason=state"});
}

TEST(LogSink, ScopedSinksNestAndRestore) {
    auto outer = std::make_shared<log::RecordingSink>();
    auto inner = std::make_shared<log::RecordingSink>();
    constexpr log::Logger logger("s", "c");
    log::ScopedSink outerScope(outer);
    {
        log::ScopedSink innerScope(inner);
        logger.notice("inner");
    }
    logger.notice("outer");
    // Stops the test on a wrong count, since indexing an empty vector below would be undefined.
    ASSERT_EQ(inner->records().size(), 1u);
    EXPECT_EQ(inner->records()[0].line, "inner");
    ASSERT_EQ(outer->records().size(), 1u);
    EXPECT_EQ(outer->records()[0].line, "outer");
}

TEST(LogSink, ManyThreadsLogWhileTheSinkIsReplaced) {
    auto first = std::make_shared<log::RecordingSink>();
    auto second = std::make_shared<log::RecordingSink>();
    constexpr log::Logger logger("s", "c");
    log::ScopedSink scoped(first);
    constexpr int threads = 4;
    constexpr int perThread = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The loop counter is copied because it changes while the thread runs; the logger outlives
        // the joins, so a reference will do.
        workers.emplace_back([&logger, t] {
            for (int i = 0; i < perThread; ++i) {
                logger.debug("tick", {{"thread", t}, {"i", i}});
            }
        });
    }
    // Races with the workers on purpose, so the split between the sinks varies.
    log::installSink(second);
    for (auto& worker : workers) {
        worker.join();
    }
    // Only the sum is fixed: 4 threads × 500 records = 2000, with none lost or recorded twice.
    EXPECT_EQ(first->records().size() + second->records().size(), std::size_t{threads * perThread});
}

} // namespace
} // namespace nimbra
