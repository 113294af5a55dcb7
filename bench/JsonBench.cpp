// Reading and writing a ~4 MiB meeting document, against nlohmann::json on
// the same bytes in the same run. The counters print our time as a multiple
// of the baseline: `xParse` (reading: goal about 1, writing: goal below 1) and
// `xDump` for writing against nlohmann's own dump.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/json/Json.hpp"

namespace {

using namespace nimbra;

// Puts the low 32 bits of n in the first group and all of n in the last: 1000 gives
// 000003E8-0000-4000-8000-0000000003E8. The text needs 37 bytes with its terminator, as long as n
// stays below 2^48; a larger n would outgrow the last group's twelve digits.
std::string uuid(std::uint64_t n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08llX-0000-4000-8000-%012llX", static_cast<unsigned long long>(n & 0xFFFFFFFF),
                  static_cast<unsigned long long>(n));
    return text;
}

// A meeting with transcript segments, gaps and note revisions, shaped like the
// documents the workspace stores.
json::Value meetingDocument(std::size_t targetBytes) {
    const std::string sessionID = uuid(1);
    json::Array segments;
    json::Array notes;
    // A running estimate of the encoded size, which spares encoding the document to decide when to
    // stop. The real size therefore lands near the target, not on it.
    std::size_t approx = 0;
    for (std::uint64_t i = 0; approx < targetBytes; ++i) {
        // The quotes force escaping, and the dash and accented letter add multi-byte UTF-8. The
        // space after the dash's bytes matters: without it, the hex escape would swallow the
        // letters that follow.
        std::string text = "Segment " + std::to_string(i) +
                           ": we agreed to move the launch to Q3 and to check the \"beta\" feedback at "
                           "https://example.test/feedback/" +
                           std::to_string(i) + " before Friday \xE2\x80\x94 caf\xC3\xA9 notes.";
        // Take the length before the text is moved into the segment below. The 330 stands in for
        // the other fields and their punctuation.
        approx += text.size() + 330;
        // Declared order, as a record writes its fields; the canonical
        // profile has to sort them.
        segments.emplace_back(json::Object()
                                  .add("id", uuid(1000 + i))
                                  .add("sessionID", sessionID)
                                  .add("generationID", uuid(2))
                                  .add("source", i % 2 == 0 ? "microphone" : "computerAudio")
                                  .add("startOffset", static_cast<std::int64_t>(i * 2'000'000))
                                  .add("endOffset", static_cast<std::int64_t>(i * 2'000'000 + 1'750'000))
                                  .add("text", std::move(text))
                                  .add("confidence", 0.5 + static_cast<double>(i % 97) / 200.0)
                                  .add("isFinal", true)
                                  .add("corrections", json::Array()));
        // Segments 0, 500, 1000 and so on each bring a note, with revisions 0, 1, 2. The forty
        // line breaks in its text must be escaped when written.
        if (i % 500 == 0) {
            std::string markdown;
            for (int line = 0; line < 40; ++line) {
                markdown += "- Decision " + std::to_string(line) + ": ship / hold\n";
            }
            notes.emplace_back(json::Object()
                                   .add("createdAt", 725846400.25 + static_cast<double>(i))
                                   .add("id", uuid(900000 + i))
                                   .add("markdown", std::move(markdown))
                                   .add("revision", static_cast<std::uint64_t>(i / 500)));
            approx += 1600;
        }
    }
    json::Object session;
    session.add("createdAt", 725846400.5)
        .add("id", sessionID)
        .add("notesRevision", std::uint64_t{42})
        .add("state", "ended")
        .add("title", "Weekly planning");
    return json::Value(json::Object()
                           .add("meeting", json::Object()
                                               .add("noteRevisions", std::move(notes))
                                               .add("segments", std::move(segments))
                                               .add("session", std::move(session)))
                           .add("schemaVersion", 1));
}

// Built once, on first use. The write benchmarks start from this value, and the document's parse
// benchmarks read the text made from it.
const json::Value& document() {
    static const json::Value value = meetingDocument(4u << 20);
    return value;
}

const std::string& documentText() {
    static const std::string text = json::write(document());
    return text;
}

// Seconds per iteration of each baseline, measured earlier in the same run.
double nlohmannParseSeconds = 0;
// Stays zero until its benchmark has run. If a filter leaves the baseline out, ratio() sees the
// zero and adds no counter.
double nlohmannDumpSeconds = 0;

// Runs `body` for every iteration and returns the mean wall seconds.
template <class F>
double timed(benchmark::State& state, F body) {
    // This clock runs beside the library's own and doesn't stop for PauseTiming, so set-up work
    // belongs before the call and not in the body.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) body();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / static_cast<double>(state.iterations());
}

// Leaves the counter out when there is no baseline, instead of dividing by zero.
void ratio(benchmark::State& state, const char* name, double ours, double baseline) {
    if (baseline > 0) state.counters[name] = ours / baseline;
}

void BM_NlohmannParse(benchmark::State& state) {
    const std::string& text = documentText();
    // The library may call this function several times with growing iteration counts. Each call
    // overwrites the mean, so the last one is what later benchmarks compare with.
    nlohmannParseSeconds = timed(state, [&] {
        nlohmann::json j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannDump(benchmark::State& state) {
    // Parsed outside the timed body, so only dump() is measured. nlohmann::json keeps object keys
    // sorted by default, so its dump has no sorting left to do.
    const nlohmann::json j = nlohmann::json::parse(documentText());
    nlohmannDumpSeconds = timed(state, [&] {
        std::string out = j.dump();
        benchmark::DoNotOptimize(out);
    });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * documentText().size()));
}

void BM_Parse(benchmark::State& state) {
    const std::string& text = documentText();
    // The value is freed inside the body, as in the nlohmann baseline, so both times include the
    // release.
    const double seconds = timed(state, [&] {
        json::Value v = json::parse(text);
        benchmark::DoNotOptimize(v);
    });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    ratio(state, "xParse", seconds, nlohmannParseSeconds);
}

void BM_Write(benchmark::State& state) {
    // The argument is the profile's number, passed by the Arg calls at the registration.
    const auto profile = static_cast<json::Profile>(state.range(0));
    const json::Value& v = document();
    const double seconds = timed(state, [&] {
        std::string out = json::write(v, profile);
        benchmark::DoNotOptimize(out);
    });
    // Throughput counts the bytes of documentText() for both profiles, even where a profile's own
    // output differs in length.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * documentText().size()));
    ratio(state, "xParse", seconds, nlohmannParseSeconds);
    ratio(state, "xDump", seconds, nlohmannDumpSeconds);
}

// Rated against the same parse baseline as BM_Write, so the two xParse figures show what measuring
// costs beside writing.
void BM_EncodedSize(benchmark::State& state) {
    const json::Value& v = document();
    const double seconds = timed(state, [&] {
        std::size_t n = json::encodedSize(v);
        benchmark::DoNotOptimize(n);
    });
    ratio(state, "xParse", seconds, nlohmannParseSeconds);
}

// A workspace "get" reply: a few fields and the 4 KiB document as one 5.5 KiB
// base64 string, the shape every kept-connection read parses.
const std::string& workspaceReplyText() {
    static const std::string text = [] {
        std::string data;
        // Repeats the 36 characters until the string is 5,464 long, the base64 length of 4,096
        // bytes: 1,366 groups of four characters. The benchmarks parse it as a plain string and
        // never decode it.
        for (std::size_t i = 0; data.size() < 5'464; ++i) data += "eyJtZWV0aW5nIjp7Im5vdGVzIjoibm5ubm5u"[i % 36];
        return R"({"accountID":"bench-account","document":{"active":true,"data":")" + data +
               R"(","id":"0b5e7f8a-3c1d-4e2f-9a6b-7c8d9e0f1a2b","revision":"8a1f0c52-3b7e-4d6a-9f21-5c8e7d3b1a04",)"
               R"("summary":"e30=","writeID":"4c2d8e1f-7a3b-4f5c-8d9e-0a1b2c3d4e5f"},"version":1})";
    }();
    return text;
}

// The reply needs its own baseline: it is a few kilobytes long, so the time for the 4 MiB document
// would say nothing about it.
double nlohmannReplySeconds = 0;

void BM_NlohmannParseWorkspaceReply(benchmark::State& state) {
    const std::string& text = workspaceReplyText();
    nlohmannReplySeconds = timed(state, [&] {
        nlohmann::json j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    });
}

void BM_ParseWorkspaceReply(benchmark::State& state) {
    const std::string& text = workspaceReplyText();
    const double seconds = timed(state, [&] {
        json::Value v = json::parse(text);
        benchmark::DoNotOptimize(v);
    });
    // Here xParse is relative to the reply's baseline, not to the document's.
    ratio(state, "xParse", seconds, nlohmannReplySeconds);
}

// Baselines first: benchmarks run in registration order.
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);
// Registers one run for each profile. Both need the parse and dump baselines above to have run
// already.
BENCHMARK(BM_Write)
    ->ArgName("profile")
    ->Arg(static_cast<int>(json::Profile::canonical))
    ->Arg(static_cast<int>(json::Profile::declaredOrderEscaped))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodedSize)->Unit(benchmark::kMillisecond);
// This baseline must also stay ahead of its counterpart. The reply is small, so its times are
// shown in microseconds.
BENCHMARK(BM_NlohmannParseWorkspaceReply)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseWorkspaceReply)->Unit(benchmark::kMicrosecond);

} // namespace

// The standard main only prints the counters: a ratio beyond its goal doesn't change the exit
// code.
BENCHMARK_MAIN();
