// Reading and writing a long meeting's document, against a plain parse of the
// same bytes.
//
// The document is a meeting snapshot of about 4 MiB (the most the meeting
// store keeps in one document): thousands of final segments, a third of them
// corrected, coverage gaps every few dozen segments and a handful of note
// revisions. Three measurements run on the same bytes:
//   - raw:    nlohmann::json::parse, the baseline;
//   - decode: json::parse with its strict checks + MeetingSnapshot::fromJSON;
//   - encode: MeetingSnapshot::toJSON + json::write (canonical profile).
// The program prints decode/raw (goal: at most 2) and encode/raw (goal: below
// 1) after the runs, and exits non-zero when a goal is missed.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/Meeting.hpp"
#include "foundation/json/Json.hpp"

namespace {

using namespace nimbra;

// The fixture scales its segment count towards this size. It is an aim and not a cap: nothing cuts
// the document to exactly 4,128,768 bytes.
constexpr std::size_t targetBytes = 4 * 1024 * 1024 - 64 * 1024; // about 4 MiB, under the store's limit

// A deterministic pseudo-random sequence, so every run measures the same bytes.
struct Sequence {
    // The seed must not be zero: the shifts and xors in next() would turn a zero state into zero
    // forever.
    std::uint64_t state = 0x243F6A8885A308D3ULL;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // Two draws fill the sixteen bytes, low byte first. Then the version nibble is set to 4 and
    // the top two bits of byte 8 to binary 10, so the value has the form of a random (version 4)
    // UUID.
    UUID uuid() {
        UUID::Bytes bytes{};
        std::uint64_t a = next(), b = next();
        for (int i = 0; i < 8; ++i) {
            bytes[i] = static_cast<std::uint8_t>(a >> (8 * i));
            bytes[8 + i] = static_cast<std::uint8_t>(b >> (8 * i));
        }
        bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
        bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
        return UUID(bytes);
    }
};

// Joins the words with single spaces and ends with a full stop, so zero words give just ".". The
// vocabulary mixes ASCII with accented letters, curly quotes and a dash, so the text holds
// multi-byte UTF-8.
std::string sentence(Sequence& random, std::size_t words) {
    static const char* const vocabulary[] = {
        "the",     "roadmap", "we",       "should", "ship",      "Friday", "café",   "budget",  "review",
        "“quoted”", "API",     "latency",  "p95",    "customer",  "naïve",  "launch", "metrics", "follow-up",
        "and",     "then",    "decision", "owner",  "Q3",        "slides", "risk",   "—",       "deadline",
    };
    std::string text;
    for (std::size_t i = 0; i < words; ++i) {
        if (i != 0) text += ' ';
        text += vocabulary[random.next() % std::size(vocabulary)];
    }
    text += '.';
    return text;
}

// Each call starts a new Sequence from the same seed, so the same count gives the same meeting.
// Adding, removing or reordering a draw changes every value drawn after it, and with them the
// measured bytes.
MeetingSnapshot makeMeeting(std::size_t segmentCount) {
    Sequence random;
    CaptureConfiguration configuration;
    configuration.sources = {AudioSourceKind::microphone, AudioSourceKind::systemAudio};
    configuration.localeIdentifier = "en-US";
    configuration.bufferDurationSeconds = 0.1;
    SessionRecord session(SessionID(random.uuid()), "Quarterly planning / roadmap review", Date{787000000.125},
                          configuration, std::nullopt);
    session.state = SessionState::completed;
    session.startedAt = Date{787000001.5};
    session.endedAt = Date{787000001.5 + static_cast<double>(segmentCount) * 3.2};

    std::vector<CaptureGenerationRecord> generations;
    for (std::int64_t g = 0; g < 4; ++g) {
        CaptureGenerationRecord generation(GenerationID(random.uuid()), session.id, g, g * 900'000'000);
        // Each generation ends one second before the next begins: the first runs from 0 to
        // 899,000,000 and the second starts at 900,000,000.
        generation.endOffsetMicroseconds = (g + 1) * 900'000'000 - 1'000'000;
        generations.push_back(generation);
    }

    std::vector<TranscriptSegment> segments;
    std::vector<CoverageGap> gaps;
    segments.reserve(segmentCount);
    for (std::size_t i = 0; i < segmentCount; ++i) {
        TranscriptSegment s;
        s.id = SegmentID(random.uuid());
        s.sessionID = session.id;
        // Splits the segments into four equal runs in order. With 1,000 segments, 0 to 249 take
        // generation 0, 250 starts generation 1, and 999 gives 3, so the index stays in range.
        s.generationID = generations[i * generations.size() / segmentCount].id;
        s.source = random.next() % 3 == 0 ? AudioSourceKind::microphone : AudioSourceKind::systemAudio;
        // Starts lie 3.2 s apart with under 1 ms of jitter, and each segment lasts 2.9 s, so
        // neighbours don't overlap. Segment 1 ends at 6,100,999 at the latest, and segment 2
        // starts no earlier than 6,400,000.
        s.startOffsetMicroseconds = static_cast<std::int64_t>(i) * 3'200'000 + static_cast<std::int64_t>(random.next() % 1000);
        s.endOffsetMicroseconds = s.startOffsetMicroseconds + 2'900'000;
        s.recognizedText = sentence(random, 20 + random.next() % 40);
        s.finalizedAt = Date{787000004.0 + static_cast<double>(i) * 3.2 + 0.001 * static_cast<double>(random.next() % 997)};
        // Segments 0, 3, 6 and so on get one or two corrections, numbered from 1.
        if (i % 3 == 0) {
            const std::size_t count = 1 + random.next() % 2;
            for (std::size_t c = 0; c < count; ++c) {
                s.corrections.push_back(TranscriptCorrection{random.uuid(), sentence(random, 10 + random.next() % 30),
                                                             c + 1, Date{s.finalizedAt.secondsSinceReferenceDate + 60.5}});
            }
        }
        segments.push_back(std::move(s));
        // Gaps follow segments 39, 79, 119 and so on, in the pause before the next segment. After
        // segment 39 the gap covers 127,750,000 to 127,950,000, and segment 40 starts at
        // 128,000,000 or just after. Every second gap names a source; the others keep the field's
        // default.
        if (i % 40 == 39) {
            CoverageGap gap;
            gap.id = random.uuid();
            gap.sessionID = session.id;
            if (i % 80 == 79) gap.source = AudioSourceKind::systemAudio;
            gap.startOffsetMicroseconds = static_cast<std::int64_t>(i) * 3'200'000 + 2'950'000;
            gap.endOffsetMicroseconds = gap.startOffsetMicroseconds + 200'000;
            gap.reason = allCoverageGapReasonCases[random.next() % allCoverageGapReasonCases.size()];
            gaps.push_back(gap);
        }
    }

    std::vector<NoteRevision> notes;
    // Revision n has 200 × n words, so the six notes grow from 200 to 1,200 words, whatever the
    // segment count.
    for (std::uint64_t n = 1; n <= 6; ++n) {
        notes.push_back(NoteRevision{random.uuid(), session.id, n, sentence(random, 200 * n), Date{787009000.5 + n}});
    }
    session.transcriptRevision = segmentCount;
    // Read the size here, before the return statement moves the notes away.
    session.notesRevision = notes.size();
    return MeetingSnapshot{session, std::move(generations), std::move(segments), std::move(gaps), std::move(notes)};
}

// The meeting and its bytes, built once.
struct Fixture {
    MeetingSnapshot meeting;
    std::string bytes;

    // Encodes a 1,000-segment meeting to learn the bytes per segment, then scales up. If the probe
    // took 700,000 bytes, the count would be 1000 × 4,128,768 / 700,000 = 5,898. Multiplying first
    // keeps the integer division from losing the fraction early.
    Fixture() {
        const std::size_t probe = 1000;
        const std::size_t probeBytes = json::write(makeMeeting(probe).toJSON()).size();
        meeting = makeMeeting(probe * targetBytes / probeBytes);
        bytes = json::write(meeting.toJSON());
    }
};

// Built on the first call. main makes that call when it prints the document's size, so the
// construction stays out of the timed loops.
const Fixture& fixture() {
    static const Fixture f;
    return f;
}

// Call it after the loop, when iterations() holds the final count. All three benchmarks report the
// same bytes, so their throughputs compare directly.
void setBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().bytes.size()));
    state.counters["segments"] = static_cast<double>(fixture().meeting.segments.size());
}

void BM_RawParse(benchmark::State& state) {
    const std::string& bytes = fixture().bytes;
    for (auto _ : state) {
        // The parsed tree is destroyed at the end of each pass, so freeing it counts as part of
        // the baseline.
        nlohmann::json parsed = nlohmann::json::parse(bytes);
        benchmark::DoNotOptimize(parsed);
    }
    setBytes(state);
}
BENCHMARK(BM_RawParse)->Unit(benchmark::kMillisecond);

void BM_DecodeMeeting(benchmark::State& state) {
    const std::string& bytes = fixture().bytes;
    for (auto _ : state) {
        // Times both stages, text to JSON value and value to records, including the release of the
        // temporary value.
        MeetingSnapshot meeting = MeetingSnapshot::fromJSON(json::parse(bytes));
        benchmark::DoNotOptimize(meeting);
    }
    setBytes(state);
}
BENCHMARK(BM_DecodeMeeting)->Unit(benchmark::kMillisecond);

void BM_EncodeMeeting(benchmark::State& state) {
    const MeetingSnapshot& meeting = fixture().meeting;
    for (auto _ : state) {
        // The JSON tree is rebuilt from the records on every pass, so its cost counts towards
        // encoding.
        std::string bytes = json::write(meeting.toJSON());
        benchmark::DoNotOptimize(bytes);
    }
    setBytes(state);
}
BENCHMARK(BM_EncodeMeeting)->Unit(benchmark::kMillisecond);

// Keeps the mean real time per iteration of each benchmark beside the console
// output, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Failed runs would spoil the ratios, and aggregates such as a mean or a median are
            // not single measurements. The iteration check also keeps the division below from
            // dividing by zero.
            if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            // The accumulated time covers all iterations, hence the division. The key is the bare
            // function name, which main looks up, without any suffix for options. With
            // repetitions, the last one stays.
            seconds[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
        }
    }
    std::map<std::string, double> seconds;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("meeting document: %zu bytes, %zu segments\n", fixture().bytes.size(),
                fixture().meeting.segments.size());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto& s = reporter.seconds;
    // The at() calls below throw on a missing key, so all three names must be present first.
    if (!s.contains("BM_RawParse") || !s.contains("BM_DecodeMeeting") || !s.contains("BM_EncodeMeeting")) {
        return 0; // a filter left out a measurement: no ratio to print
    }
    const double raw = s.at("BM_RawParse");
    const double decode = s.at("BM_DecodeMeeting") / raw;
    const double encode = s.at("BM_EncodeMeeting") / raw;
    // The decode goal includes its limit, while the encode goal excludes it. The test uses the
    // unrounded ratio, so 2.004 prints as 2.00 and still counts as missed.
    const bool decodeMet = decode <= 2.0;
    const bool encodeMet = encode < 1.0;
    std::printf("decode / raw parse: %.2f (goal <= 2.00) %s\n", decode, decodeMet ? "met" : "MISSED");
    std::printf("encode / raw parse: %.2f (goal <  1.00) %s\n", encode, encodeMet ? "met" : "MISSED");
    return decodeMet && encodeMet ? 0 : 1;
}
