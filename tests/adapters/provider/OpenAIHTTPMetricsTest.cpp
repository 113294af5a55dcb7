// The exchange timing summary: rounding and caps of durations, which
// transactions feed which totals, and the keys it reports.

#include "adapters/provider/OpenAIHTTPMetrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nimbra::openaihttpmetricstest {
namespace {

// The cap is 3,600 seconds, that is 3,600,000,000 microseconds, which no longer fits in 32 bits.
constexpr std::uint64_t hour = OpenAIHTTPMetrics::maximumMicroseconds;

// The base of 1,000 seconds leaves room for dates before the task start, such as at(-1), to stay
// positive.
Date at(double seconds) {
    return Date{1'000.0 + seconds};
}

// An empty microseconds value means the input must be rejected, which differs from a measured
// zero.
struct DurationCase {
    double seconds;
    std::optional<std::uint64_t> microseconds;
};

class OpenAIHTTPMetricsDuration : public ::testing::TestWithParam<DurationCase> {};

TEST_P(OpenAIHTTPMetricsDuration, RoundsHalvesAwayFromZeroAndCapsAtOneHour) {
    const auto& row = GetParam();
    EXPECT_EQ(OpenAIHTTPMetrics::duration(row.seconds), row.microseconds) << row.seconds;
    // The task duration goes through the same conversion.
    EXPECT_EQ(OpenAIHTTPMetrics(at(0), row.seconds, 0, 0, {}).taskMicroseconds, row.microseconds);
}

// 2.5 microseconds must give 3, where rounding to even would give 2. The 1e300 row is finite but
// far beyond a 64-bit integer, so the cap has to apply before any integer conversion. Infinity is
// not capped; like NaN and negative values it gives no duration, while negative zero counts as
// zero.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenAIHTTPMetricsDuration,
    ::testing::Values(DurationCase{0.0000025, 3}, DurationCase{0.0000004, 0},
                      DurationCase{1.5, 1'500'000}, DurationCase{3600.0, hour}, DurationCase{3600.5, hour},
                      DurationCase{1e300, hour}, DurationCase{-0.0, 0}, DurationCase{-0.000001, std::nullopt},
                      DurationCase{std::numeric_limits<double>::infinity(), std::nullopt},
                      DurationCase{std::numeric_limits<double>::quiet_NaN(), std::nullopt}));

// Of the 40 entries, indices 0 to 31 are examined. The odd ones among them give 16 reused
// connections, and 32 samples of 1,000 microseconds give the 32,000 total.
TEST(OpenAIHTTPMetrics, ExaminesOnlyTheFirstThirtyTwoTransactions) {
    std::vector<OpenAIHTTPTransactionTiming> transactions(40);
    for (std::size_t i = 0; i < transactions.size(); ++i) {
        transactions[i].network = true;
        transactions[i].reused = i % 2 == 1;
        transactions[i].dnsStart = at(0);
        transactions[i].dnsEnd = at(0.001);
    }
    // The arguments after the start date are the task seconds, the redirect count, the reported
    // transaction count and the timings themselves.
    const OpenAIHTTPMetrics metrics(at(0), 1, 2, 40, transactions);
    EXPECT_EQ(metrics.transactionCount, 40u);
    EXPECT_EQ(metrics.omittedTransactionCount, 8u);
    EXPECT_EQ(metrics.networkTransactionCount, 32u);
    EXPECT_EQ(metrics.reusedConnectionCount, 16u);
    EXPECT_EQ(metrics.redirectCount, 2u);
    EXPECT_EQ(metrics.dnsSampleCount, 32u);
    EXPECT_EQ(metrics.dnsMicroseconds, 32'000u);
}

TEST(OpenAIHTTPMetrics, CountsAreNeverNegativeAndCapped) {
    const OpenAIHTTPMetrics negative(at(0), 1, -3, -5, {});
    EXPECT_EQ(negative.transactionCount, 0u);
    EXPECT_EQ(negative.omittedTransactionCount, 0u);
    EXPECT_EQ(negative.redirectCount, 0u);
    // With an empty list nothing is examined, so the omitted count equals the transaction count
    // and both stop at 65,535.
    const OpenAIHTTPMetrics huge(at(0), 1, 1'000'000, 1'000'000, {});
    EXPECT_EQ(huge.transactionCount, 65'535u);
    EXPECT_EQ(huge.omittedTransactionCount, 65'535u);
    EXPECT_EQ(huge.redirectCount, 65'535u);
}

TEST(OpenAIHTTPMetrics, IntervalsSkipReversedOrMissingDatesAndCapTheirTotals) {
    OpenAIHTTPTransactionTiming reversed;
    reversed.dnsStart = at(2);
    reversed.dnsEnd = at(1); // ends before it starts: no sample
    // The two TLS intervals of 2,000 and 3,000 seconds each stay under the hour, but their sum of
    // 5,000 does not. The total is therefore capped while both samples still count.
    reversed.tlsStart = at(0);
    reversed.tlsEnd = at(2'000);
    reversed.requestStart = at(0.5);
    reversed.responseStart = at(0.75);
    // Being reused does not exclude a transaction from the TLS total; only missing or reversed
    // dates do.
    OpenAIHTTPTransactionTiming reusedConnection; // no connect dates at all
    reusedConnection.reused = true;
    reusedConnection.tlsStart = at(0);
    reusedConnection.tlsEnd = at(3'000);
    reusedConnection.responseStart = at(-1); // before the task started: skipped for the first byte
    const OpenAIHTTPMetrics metrics(at(0), 5, 0, 2, {reversed, reusedConnection});

    EXPECT_EQ(metrics.dnsMicroseconds, std::nullopt);
    EXPECT_EQ(metrics.dnsSampleCount, 0u);
    EXPECT_EQ(metrics.connectMicroseconds, std::nullopt);
    EXPECT_EQ(metrics.connectSampleCount, 0u);
    EXPECT_EQ(metrics.tlsMicroseconds, hour);
    EXPECT_EQ(metrics.tlsSampleCount, 2u);
    // Only the first transaction has both dates: 0.75 less 0.5 seconds. The first byte is measured
    // from the task start instead, hence 750,000 below.
    EXPECT_EQ(metrics.requestToFirstByteMicroseconds, 250'000u);
    EXPECT_EQ(metrics.requestToFirstByteSampleCount, 1u);
    EXPECT_EQ(metrics.firstByteMicroseconds, 750'000u);

    // A duration without samples has no key at all, whereas its sample count is still reported as
    // zero.
    const auto fields = metrics.numericFields();
    EXPECT_FALSE(fields.contains("connect_us"));
    EXPECT_FALSE(fields.contains("dns_us"));
    EXPECT_EQ(fields.at("connect_samples"), 0u);
    EXPECT_EQ(fields.at("tls_us"), hour);
    EXPECT_EQ(fields.at("task_us"), 5'000'000u);
    EXPECT_EQ(fields.size(), 9u + 4u); // task, first byte, tls, request-to-first-byte
}

TEST(OpenAIHTTPMetrics, FirstByteIsTheEarliestResponseStart) {
    // The later response comes first in the list, so taking the first entry would give 300,000 and
    // fail.
    OpenAIHTTPTransactionTiming late, early;
    late.responseStart = at(0.3);
    early.responseStart = at(0.1);
    const OpenAIHTTPMetrics metrics(at(0), 1, 0, 2, {late, early});
    EXPECT_EQ(metrics.firstByteMicroseconds, 100'000u);
}

TEST(OpenAIHTTPMetrics, AnEmptyTaskReportsTheNineCountsOnly) {
    // A NaN task duration is dropped, so task_us is missing too and just the counts remain.
    const OpenAIHTTPMetrics metrics(at(0), std::numeric_limits<double>::quiet_NaN(), 0, 0, {});
    const auto fields = metrics.numericFields();
    EXPECT_EQ(fields.size(), 9u);
    for (const char* key : {"transactions", "omitted_transactions", "network_transactions", "reused_connections",
                            "redirects", "dns_samples", "connect_samples", "tls_samples",
                            "request_first_byte_samples"}) {
        EXPECT_EQ(fields.at(key), 0u) << key;
    }
}

} // namespace
} // namespace nimbra::openaihttpmetricstest

