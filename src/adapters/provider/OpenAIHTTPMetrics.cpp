/*
 * Reduces the raw timings of one HTTP task to bounded whole numbers: counts capped at maximumCount
 * and durations in microseconds capped at maximumMicroseconds. The constructor does all the work
 * in one pass over the transactions, and numericFields() then lays the stored results out as a
 * flat map. Every time goes through duration(), so an unusable reading becomes an absent value
 * instead of a misleading zero.
 */
#include "adapters/provider/OpenAIHTTPMetrics.hpp"

#include <algorithm>
#include <cmath>

namespace nimbra {
namespace {

std::uint64_t cappedCount(std::uint64_t count) {
    return std::min(count, OpenAIHTTPMetrics::maximumCount);
}

// Clamping comes before the cast because a negative count would wrap to a huge unsigned value and
// then be reported as maximumCount.
std::uint64_t nonNegative(std::int64_t value) {
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Sums one phase over several transactions. The total stays empty until a first usable interval
// arrives, which keeps "never measured" apart from "took 0 µs". An interval lacking an end, or
// ending before it starts, adds neither time nor a sample.
struct IntervalTotal {
    std::optional<std::uint64_t> total;
    std::uint64_t samples = 0;

    void add(const std::optional<Date>& start, const std::optional<Date>& end) {
        if (!start || !end) return;
        const auto sample = OpenAIHTTPMetrics::duration(end->secondsSinceReferenceDate - start->secondsSinceReferenceDate);
        if (!sample) return;
        total = std::min(total.value_or(0) + *sample, OpenAIHTTPMetrics::maximumMicroseconds);
        ++samples;
    }
};

} // namespace

std::optional<std::uint64_t> OpenAIHTTPMetrics::duration(double seconds) noexcept {
    if (!std::isfinite(seconds) || seconds < 0) return std::nullopt; // -0.0 < 0 is false: it counts as zero
    const double microseconds = std::round(seconds * 1'000'000.0); // halves away from zero
    // The cap is tested while the value is still a double, since converting one too large for the
    // integer type is undefined. A product that overflowed to infinity ends here too; 0.25 s
    // passes through as 250000.
    if (microseconds >= static_cast<double>(maximumMicroseconds)) return maximumMicroseconds;
    return static_cast<std::uint64_t>(microseconds);
}

OpenAIHTTPMetrics::OpenAIHTTPMetrics(Date taskStart, double taskDuration, std::int64_t redirects,
                                     std::int64_t transactionCountGiven,
                                     const std::vector<OpenAIHTTPTransactionTiming>& transactions) {
    const std::size_t kept = std::min(transactions.size(), maximumExaminedTransactions);
    const std::uint64_t reported = nonNegative(transactionCountGiven);
    transactionCount = cappedCount(reported);
    // Uses the uncapped reported count: 5 reported with 3 examined gives 2 omitted. A report below
    // the number examined gives 0 rather than wrapping.
    omittedTransactionCount = cappedCount(reported > kept ? reported - kept : 0);
    redirectCount = cappedCount(nonNegative(redirects));
    taskMicroseconds = duration(taskDuration);

    IntervalTotal dns, connect, tls, requestToFirstByte;
    for (std::size_t index = 0; index < kept; ++index) {
        const auto& transaction = transactions[index];
        if (transaction.network) ++networkTransactionCount;
        if (transaction.reused) ++reusedConnectionCount;
        if (transaction.responseStart) {
            const auto sample =
                duration(transaction.responseStart->secondsSinceReferenceDate - taskStart.secondsSinceReferenceDate);
            // Keeps the earliest response start, measured from the start of the task; one that
            // precedes the task has no duration and is skipped.
            if (sample && (!firstByteMicroseconds || *sample < *firstByteMicroseconds)) firstByteMicroseconds = sample;
        }
        dns.add(transaction.dnsStart, transaction.dnsEnd);
        connect.add(transaction.connectStart, transaction.connectEnd);
        tls.add(transaction.tlsStart, transaction.tlsEnd);
        requestToFirstByte.add(transaction.requestStart, transaction.responseStart);
    }
    networkTransactionCount = cappedCount(networkTransactionCount);
    reusedConnectionCount = cappedCount(reusedConnectionCount);
    dnsMicroseconds = dns.total;
    dnsSampleCount = cappedCount(dns.samples);
    connectMicroseconds = connect.total;
    connectSampleCount = cappedCount(connect.samples);
    tlsMicroseconds = tls.total;
    tlsSampleCount = cappedCount(tls.samples);
    requestToFirstByteMicroseconds = requestToFirstByte.total;
    requestToFirstByteSampleCount = cappedCount(requestToFirstByte.samples);
}

std::map<std::string, std::uint64_t> OpenAIHTTPMetrics::numericFields() const {
    std::map<std::string, std::uint64_t> fields{
        {"transactions", transactionCount},
        {"omitted_transactions", omittedTransactionCount},
        {"network_transactions", networkTransactionCount},
        {"reused_connections", reusedConnectionCount},
        {"redirects", redirectCount},
        {"dns_samples", dnsSampleCount},
        {"connect_samples", connectSampleCount},
        {"tls_samples", tlsSampleCount},
        {"request_first_byte_samples", requestToFirstByteSampleCount},
    };
    // A missing duration leaves its key out of the map, while the counts above are present even
    // when zero.
    const auto addPresent = [&](const char* key, const std::optional<std::uint64_t>& value) {
        if (value) fields.emplace(key, *value);
    };
    addPresent("task_us", taskMicroseconds);
    addPresent("first_byte_us", firstByteMicroseconds);
    addPresent("dns_us", dnsMicroseconds);
    addPresent("connect_us", connectMicroseconds);
    addPresent("tls_us", tlsMicroseconds);
    addPresent("request_first_byte_us", requestToFirstByteMicroseconds);
    return fields;
}

} // namespace nimbra
