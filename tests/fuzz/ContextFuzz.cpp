// Fuzz target for the context rules and the document reader's parsers. The
// first byte picks the part; the rest is its input:
//   0  AssistantModePolicy::decode: a valid library or its error, and a
//      library that decodes encodes back to a library that decodes equal;
//   1  KeyboardShortcutPolicy::decode: the same for shortcut settings;
//   2  text extraction: valid UTF-8 of at most 32,768 bytes, made of whole
//      scalars from the start of the input, or invalidText/limitExceeded;
//   3  the PDF text program's output: frames become a text within the budget,
//      or invalidPDF/limitExceeded/encryptedPDF/noExtractableText/invalidText;
//   4  meeting JSON → MeetingSnapshot → assemble: the payload re-encodes the
//      snapshot byte for byte, fits the budget and 98,304 bytes, segments
//      and gaps come in start order, no kept segment is blank.
// Anything else (a crash, a sanitizer report, another exception, a broken
// invariant) aborts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "adapters/documents/ModeDocumentImport.hpp"
#include "adapters/documents/ModeDocumentImportInternal.hpp"
#include "application/context/AssistantContextBuilder.hpp"
#include "application/context/AssistantModePolicy.hpp"
#include "application/context/AssistantRecordPolicy.hpp"
#include "application/context/KeyboardShortcutPolicy.hpp"
#include "application/context/ModeDocumentReading.hpp"
#include "foundation/Text.hpp"
#include "foundation/json/Json.hpp"

namespace {

using namespace nimbra;
using ReadCode = ModeDocumentReadFailure::Code;

void check(bool condition) {
    if (!condition) std::abort();
}

void modeLibrary(std::string_view data) {
    AssistantModeLibrary library;
    try {
        library = AssistantModePolicy::decode(data);
    } catch (const AssistantModePolicyError&) {
        return;
    }
    check(AssistantModePolicy::decode(AssistantModePolicy::encode(library)) == library);
}

void shortcuts(std::string_view data) {
    KeyboardShortcutConfiguration configuration;
    try {
        configuration = KeyboardShortcutPolicy::decode(data);
    } catch (const KeyboardShortcutPolicyError&) {
        return;
    }
    check(KeyboardShortcutPolicy::decode(KeyboardShortcutPolicy::encode(configuration)) == configuration);
}

void textExtraction(std::string_view data) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    ModeDocumentExtraction extraction;
    try {
        extraction = ModeDocumentImport::extractText({bytes, data.size()}, CancellationToken());
    } catch (const ModeDocumentReadFailure& e) {
        check(e.code() == ReadCode::invalidText || e.code() == ReadCode::limitExceeded);
        return;
    }
    const std::string& text = extraction.text;
    check(text::isValidUTF8(text) && text.size() <= AssistantModeLimits::maximumExtractedTextBytes);
    std::string_view whole = data;
    if (whole.substr(0, 3) == "\xEF\xBB\xBF") whole.remove_prefix(3);
    check(whole.substr(0, text.size()) == text);
    check(extraction.provenance.truncated == (text.size() < whole.size()));
}

void programOutput(std::string_view data) {
    pdftext::FrameReader reader;
    reader.append(data);
    const auto next = [&]() -> std::optional<pdftext::Frame> {
        if (auto frame = reader.next()) return frame;
        if (reader.problem() == pdftext::FrameReader::Problem::pageTooLarge) {
            throw ModeDocumentReadFailure(ReadCode::limitExceeded);
        }
        if (reader.problem() != pdftext::FrameReader::Problem::none || reader.pendingBytes() != 0) {
            throw ModeDocumentReadFailure(ReadCode::invalidPDF);
        }
        return std::nullopt;
    };
    ModeDocumentExtraction extraction;
    try {
        extraction = ModeDocumentImport::internal::gatherPdfText(next, CancellationToken());
    } catch (const ModeDocumentReadFailure& e) {
        check(e.code() == ReadCode::invalidPDF || e.code() == ReadCode::limitExceeded ||
              e.code() == ReadCode::encryptedPDF || e.code() == ReadCode::noExtractableText ||
              e.code() == ReadCode::invalidText);
        return;
    }
    const auto& p = extraction.provenance;
    check(text::isValidUTF8(extraction.text) && extraction.text.size() <= AssistantModeLimits::maximumExtractedTextBytes);
    check(p.pageCount && p.processedPageCount && *p.processedPageCount >= 1 && *p.processedPageCount <= 50 &&
          *p.processedPageCount <= *p.pageCount && p.omittedPageCount == *p.pageCount - *p.processedPageCount);
    check(p.omittedPageCount == 0 || p.truncated);
}

void meetingAssembly(std::string_view data) {
    if (data.size() < 4) return;
    const auto knob = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
    MeetingSnapshot meeting;
    try {
        meeting = MeetingSnapshot::fromJSON(json::parse(data.substr(4)));
    } catch (const json::JsonError&) {
        return;
    }
    const AssistantContextLimits limits{1 + static_cast<std::int64_t>(knob(0)) * 400,
                                        static_cast<std::int64_t>(knob(1) % 101),
                                        static_cast<std::int64_t>(knob(2) % 21)};
    static constexpr AssistantAction actions[] = {AssistantAction::ask, AssistantAction::recap,
                                                  AssistantAction::generateNotes, AssistantAction::assist};
    const AssistantAction action = actions[knob(3) % 4];
    AssistantContextAssembly a;
    try {
        a = AssistantContextBuilder::assemble(meeting, RequestID::make(), AssistantQuestion{"What changed?"}, action,
                                              (knob(3) & 4) != 0, limits, Date{900'000'000}, std::nullopt, {},
                                              (knob(3) & 8) != 0 ? std::optional(ManagedNativeOptimizationProfile::latencyFlowV9)
                                                                 : std::nullopt);
    } catch (const AssistantContextError&) {
        return;
    } catch (const json::JsonError&) {
        return; // text the canonical encoder refuses
    }
    check(AssistantRecordPolicy::encode(a.snapshot) == a.encodedPayload);
    check(static_cast<std::int64_t>(a.encodedPayload.size()) <= limits.maximumEncodedBytes);
    check(a.encodedPayload.size() <= 98'304);
    const AssistantMeetingContext& m = *a.snapshot.meeting();
    for (std::size_t i = 1; i < m.segments.size(); ++i) {
        check(m.segments[i - 1].startOffsetMicroseconds <= m.segments[i].startOffsetMicroseconds);
    }
    for (std::size_t i = 1; i < m.gaps.size(); ++i) {
        check(m.gaps[i - 1].startOffsetMicroseconds <= m.gaps[i].startOffsetMicroseconds);
    }
    for (const auto& s : m.segments) check(!text::trimmedWhitespace(s.text).empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
    case 0: modeLibrary(input); break;
    case 1: shortcuts(input); break;
    case 2: textExtraction(input); break;
    case 3: programOutput(input); break;
    case 4: meetingAssembly(input); break;
    }
    return 0;
}
