#pragma once

// Helpers of the request-building tests: the committed fixtures (frozen
// contexts, a small JPEG with its metadata, the expected request bodies),
// model configurations, managed service configurations, keys and tokens,
// and contexts grown to an exact encoded size.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "application/assistant/AssistantPersonalKey.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "application/context/AssistantRecordPolicy.hpp"
#include "domain/Account.hpp"
#include "domain/AssistantContext.hpp"
#include "domain/AssistantFixtures.hpp"
#include "domain/AssistantRuntime.hpp"
#include "domain/ScreenContext.hpp"
#include "foundation/URL.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra::providertest {

using assistanttest::idNumber;

inline std::string fixturePath(const std::string& name) {
    return std::string(NIMBRA_PROVIDER_FIXTURES) + "/" + name;
}

inline std::string readFixture(const std::string& name) {
    std::ifstream in(fixturePath(name), std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A committed frozen context. Its file holds exactly the canonical JSON, so
// the builder's re-encoding starts from the very bytes the fixture shows.
inline AssistantContextSnapshot fixtureContext(const std::string& name) {
    return AssistantContextSnapshot::fromJSON(json::parse(readFixture(name)));
}

// When the fixture image was captured, and a moment at which it is fresh.
inline constexpr Date fixtureCapturedAt{700000290.25};
inline constexpr Date fixtureNow{700000310.75};

// screen.jpg (16 × 8 pixels) of the conversation of the fixtures.
inline ScreenContextImage fixtureImage() {
    const std::string jpeg = readFixture("screen.jpg");
    return ScreenContextImage{
        ScreenContextImageMetadata::fromJSON(json::parse(readFixture("conversation-image-metadata.json"))),
        std::vector<std::uint8_t>(jpeg.begin(), jpeg.end())};
}

// The failure code of the AssistantProviderFailure `call` throws; nothing
// when it throws none (any other error escapes and fails the test).
template <class F>
std::optional<AssistantFailureCode> providerFailure(F&& call) {
    try {
        call();
    } catch (const AssistantProviderFailure& failure) {
        return failure.code();
    }
    return std::nullopt;
}

inline constexpr std::string_view testKey = "sk-test_0123456789abcdefXYZ";
inline constexpr std::string_view testToken = "eyJ0eXAi.eyJzdWIi-Zm9v_YmFy.c2ln";

inline AssistantPersonalKey secret(std::string_view text) { return AssistantPersonalKey(std::string(text)); }

inline AssistantModelConfiguration providerModel(std::string model = "gpt-6.1-sol", std::int64_t tokens = 2048,
                                                 double timeout = 60) {
    return AssistantModelConfiguration{AssistantProviderKind::openAI, std::move(model), tokens, timeout};
}

inline AssistantModelConfiguration managedModel(std::string model = "managed-default", std::int64_t tokens = 900,
                                                double timeout = 45.5) {
    return AssistantModelConfiguration{AssistantProviderKind::managedService, std::move(model), tokens, timeout};
}

inline constexpr std::string_view screenContextModel = "managed-claude-sonnet-screen-context-v1";
inline constexpr std::string_view ocrV2Model = "managed-claude-sonnet-ocr-v2";

// A production-shaped service configuration with the given profiles.
inline ManagedServiceConfiguration serviceConfiguration(
    std::optional<ManagedInteractiveAssistantProfile> interactive = ManagedInteractiveAssistantProfile::claudeSonnetOCRV2,
    std::optional<ManagedNativeOptimizationProfile> native = ManagedNativeOptimizationProfile::latencyFlowV9) {
    return ManagedServiceConfiguration::make(ManagedServiceSettings{
        .cognitoOrigin = *URL::parse("https://nimbra.auth.us-east-1.amazoncognito.com"),
        .clientID = "4f2a9c1b7d",
        .callbackURL = *URL::parse("nimbra://auth/callback"),
        .apiBaseURL = *URL::parse("https://api.nimbra.example/v1"),
        .previewAssistantAPIBaseURL = std::nullopt,
        .testingIdentityProvider = std::nullopt,
        .interactiveAssistantProfile = interactive,
        .testingAssistantLabel = std::nullopt,
        .testingMaximumOutputTokens = std::nullopt,
        .testingSwitches = {},
        .nativeOptimizationProfile = native,
    });
}

// A notes request of the finished fixture meeting (notes take no mode).
inline AssistantContextSnapshot notesContext() {
    AssistantContextSnapshot context = assistanttest::meetingSnapshot(2, false);
    context.action = AssistantAction::generateNotes;
    context.mode = std::nullopt;
    std::get<AssistantMeetingContext>(context.scope.value).sessionState = SessionState::completed;
    return context;
}

inline std::size_t encodedSize(const AssistantContextSnapshot& context) {
    return AssistantRecordPolicy::encode(context).size();
}

// A mode whose canonical JSON is exactly `bytes` long: instructions of
// quotation marks (each written as two bytes) and one document whose excerpt
// takes up the rest.
inline AssistantModeContextSnapshot modeOfEncodedSize(std::size_t bytes, std::size_t instructionQuotes = 32'768) {
    AssistantModeContextSnapshot mode = assistanttest::modeSnapshot();
    mode.instructions = std::string(instructionQuotes, '"');
    AssistantModeDocumentContext document;
    document.id = idNumber(0x810);
    document.modeID = mode.modeID;
    document.fileName = "handbook.md";
    document.format = AssistantModeDocumentFormat::utf8Text;
    document.sourceByteCount = 32'768;
    document.sourceSHA256 = std::string(64, 'b');
    document.totalExtractedTextBytes = 32'768;
    document.extraction.extractor = "utf8-text-v1";
    const auto fill = [&](std::size_t n) {
        document.excerpt = std::string(n, 'x');
        document.omittedTextBytes = document.totalExtractedTextBytes - static_cast<std::int64_t>(n);
        mode.documents = {document};
    };
    fill(0);
    const std::size_t empty = AssistantRecordPolicy::encode(mode).size();
    if (bytes < empty) throw std::invalid_argument("mode smaller than its fields");
    fill(bytes - empty);
    return mode;
}

// The meeting fixture (without live transcript) grown to exactly `bytes` of
// canonical JSON: a mode of 73,728 bytes (which raises the context budget to
// 98,304), notes of quotation marks, and a question of quotation marks and
// at most one letter that takes up the rest.
inline AssistantContextSnapshot meetingContextOfEncodedSize(std::size_t bytes) {
    AssistantContextSnapshot context = assistanttest::meetingSnapshot(2, false);
    context.mode = modeOfEncodedSize(73'728);
    auto& meeting = std::get<AssistantMeetingContext>(context.scope.value);
    meeting.notes->text = std::string(8'000, '"');
    context.question.text.clear();
    const std::size_t base = encodedSize(context);
    const std::size_t rest = bytes >= base ? bytes - base : 0;
    if (bytes < base || rest / 2 + rest % 2 > AssistantRecordPolicy::maximumQuestionBytes) {
        throw std::invalid_argument("size out of reach");
    }
    context.question.text = std::string(rest / 2, '"') + std::string(rest % 2, 'q');
    return context;
}

} // namespace nimbra::providertest
