#pragma once

// A bounded summary of how one HTTP exchange of an assistant request spent
// its time: how many transactions it took, how many came from the network or
// reused a connection, and the time spent in name lookup, connecting, TLS and
// waiting for the first response byte. Built once per exchange from libcurl's
// timing (CURLINFO) and handed to the transport's metrics sink; a diagnostic
// only, nothing on the request path depends on it.
//
//     OpenAIHTTPMetrics metrics(taskStart, 0.42, 0, 1, {transaction});
//     for (const auto& [key, value] : metrics.numericFields()) …
//
// Every count is at most 65,535 and every duration at most one hour, in
// whole microseconds. Plain value.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Date.hpp"

namespace nimbra {

// The part of one transaction the summary uses. Dates are absent when the
// step did not happen (no new connection on a reused one).
struct OpenAIHTTPTransactionTiming {
    bool network = false; // fetched from the network
    bool reused = false;  // on a reused connection
    std::optional<Date> dnsStart;
    std::optional<Date> dnsEnd;
    std::optional<Date> connectStart;
    std::optional<Date> connectEnd;
    std::optional<Date> tlsStart;
    std::optional<Date> tlsEnd;
    std::optional<Date> requestStart;
    std::optional<Date> responseStart;

    bool operator==(const OpenAIHTTPTransactionTiming&) const = default;
};

struct OpenAIHTTPMetrics {
    // Transactions examined at most; later ones only raise the counts.
    static constexpr std::size_t maximumExaminedTransactions = 32;
    static constexpr std::uint64_t maximumCount = 65'535;
    static constexpr std::uint64_t maximumMicroseconds = 3'600'000'000;

    std::uint64_t transactionCount = 0;
    std::uint64_t omittedTransactionCount = 0;
    std::uint64_t networkTransactionCount = 0;
    std::uint64_t reusedConnectionCount = 0;
    std::uint64_t redirectCount = 0;
    std::optional<std::uint64_t> taskMicroseconds;
    std::optional<std::uint64_t> firstByteMicroseconds;
    std::optional<std::uint64_t> dnsMicroseconds;
    std::optional<std::uint64_t> connectMicroseconds;
    std::optional<std::uint64_t> tlsMicroseconds;
    std::optional<std::uint64_t> requestToFirstByteMicroseconds;
    std::uint64_t dnsSampleCount = 0;
    std::uint64_t connectSampleCount = 0;
    std::uint64_t tlsSampleCount = 0;
    std::uint64_t requestToFirstByteSampleCount = 0;

    OpenAIHTTPMetrics() = default;
    // The summary of a task that started at `taskStart` and took
    // `taskDuration` seconds, followed `redirects` redirects and reported
    // `transactionCount` transactions, of which `transactions` are the first
    // ones (only the first 32 are examined).
    OpenAIHTTPMetrics(Date taskStart, double taskDuration, std::int64_t redirects, std::int64_t transactionCount,
                      const std::vector<OpenAIHTTPTransactionTiming>& transactions);

    // The nine counts always; the six durations only when present.
    std::map<std::string, std::uint64_t> numericFields() const;

    // Seconds to whole microseconds: none for a negative or non-finite value
    // (negative zero counts as zero), halves rounded away from zero, capped at
    // one hour.
    static std::optional<std::uint64_t> duration(double seconds) noexcept;

    bool operator==(const OpenAIHTTPMetrics&) const = default;
};

// Receives each exchange's timing once, on the exchange's delegate strand.
using OpenAIHTTPMetricsSink = std::function<void(const OpenAIHTTPMetrics&)>;

} // namespace nimbra
