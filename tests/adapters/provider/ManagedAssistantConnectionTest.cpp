/*
 * Checks how a managed request is put together from a context, a model, a token and optional
 * image, screen text, history and recap, and when it is refused. Build and ScreenTextBuild hold a
 * working set of inputs; tests change some of them, then read the JSON envelope or the failure
 * code. The budget rules are also called directly at their edges. A recap that does not fit is
 * dropped, whereas history over the text budget gives way to a notice, or the request is refused
 * if even that does not fit.
 */
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ProviderRequestTestSupport.hpp"
#include "adapters/provider/ManagedAssistantConnection.hpp"
#include "adapters/provider/OpenAIRequestBuilder.hpp"
#include "application/notes/MeetingRecap.hpp"

namespace nimbra::managedrequesttest {
namespace {

using namespace providertest;
using Code = AssistantFailureCode;
using Fit = ManagedAssistantBudget::HistoricalEvidenceFit;

const UUID wireID = idNumber(0xC0FFEE);

// The committed inputs of the golden envelopes.
struct GoldenInputs {
    UUID requestID;
    std::string recap;
    std::string screenEvidence;
    std::string history;
};

GoldenInputs goldenInputs() {
    const json::Value value = json::parse(readFixture("golden-inputs.json"));
    const json::ObjectReader r(value);
    return GoldenInputs{*UUID::parse(json::getString(r.required("requestID"))), json::getString(r.required("recap")),
                        json::getString(r.required("screenEvidence")), json::getString(r.required("history"))};
}

// One managed build with everything optional left out unless given.
struct Build {
    ManagedServiceConfiguration service = serviceConfiguration();
    AssistantContextSnapshot context = assistanttest::meetingSnapshot(2, false);
    AssistantModelConfiguration model = managedModel();
    std::string token = std::string(testToken);
    const ScreenContextImage* image = nullptr;
    std::optional<std::string> evidence;
    std::optional<std::string> history;
    std::optional<std::string> recap;

    // Builds afresh from the current fields, so a test may change a field between two calls. The
    // wire id and the clock are fixed, which keeps the bodies of two builds comparable.
    AssistantHTTPRequest run() const {
        return ManagedAssistantConnection(service, nullptr)
            .request(context, model, secret(token), image, wireID, evidence, history, recap, fixtureNow);
    }
    // An empty result means that the request was built, otherwise it is the code of the failure
    // run() threw. Tables can thus list accepted and refused inputs side by side.
    std::optional<Code> failure() const {
        return providerFailure([this] { (void)run(); });
    }
    json::Value envelope() const { return json::parse(*run().body); }
};

// Returns a reference into the envelope, so the envelope must outlive its use. A temporary works
// only within one full expression, as in textBytes(inputOf(b.envelope())).
const json::Array& inputOf(const json::Value& envelope) { return envelope.asObject().find("input")->asArray(); }

// Returns a copy, so unlike the result of inputOf() it may outlive the envelope.
std::string contentAt(const json::Value& envelope, std::size_t index) {
    return inputOf(envelope)[index].asObject().find("content")->asString();
}

// A conversation follow-up whose history the service may carry.
Build followUp() {
    Build b;
    b.context = fixtureContext("conversation-context.json");
    // History is refused with ocrV2Model, so a follow-up starts from the screen context model.
    b.model = managedModel(std::string(screenContextModel));
    return b;
}

// Gives a recap of exactly the asked size: the 60-byte prefix and then filler, so 200 becomes 60 +
// 140. bytes must be at least 60, as the unsigned subtraction would wrap below that.
std::string recapOfBytes(std::size_t bytes, char fill = 'r') {
    std::string recap(MeetingRecap::messagePrefix);
    recap.append(bytes - recap.size(), fill);
    return recap;
}

TEST(ManagedAssistantConnectionTest, EnvelopesMatchTheGoldenBytes) {
    const GoldenInputs inputs = goldenInputs();
    const ScreenContextImage image = fixtureImage();
    const ManagedAssistantConnection connection(serviceConfiguration(), nullptr);
    const AssistantContextSnapshot conversation = fixtureContext("conversation-context.json");
    const AssistantContextSnapshot meeting = fixtureContext("meeting-context.json");
    // Asserted first: if the fixture did not survive decoding and encoding byte for byte, the
    // envelope comparison for the meeting could fail for a reason that lies outside the envelope.
    ASSERT_EQ(AssistantRecordPolicy::encode(meeting), readFixture("meeting-context.json"));

    // The default model with an image: the full projection, no profile.
    const AssistantHTTPRequest withImage = connection.request(
        conversation, managedModel("managed-default", 1500, 42.5), secret(testToken), &image, inputs.requestID,
        std::nullopt, std::nullopt, std::nullopt, fixtureNow);
    EXPECT_EQ(*withImage.body, readFixture("managed-image-envelope.json"));

    // A meeting with the current screen's text and a recap in front.
    const AssistantHTTPRequest withRecap =
        connection.request(meeting, managedModel(std::string(ocrV2Model), 900), secret(testToken), nullptr,
                           inputs.requestID, inputs.screenEvidence, std::nullopt, inputs.recap, fixtureNow);
    EXPECT_EQ(*withRecap.body, readFixture("managed-recap-envelope.json"));

    // A conversation follow-up with the history and the current screen text.
    const AssistantHTTPRequest withHistory =
        connection.request(conversation, managedModel(std::string(screenContextModel), 900), secret(testToken),
                           nullptr, inputs.requestID, inputs.screenEvidence, inputs.history, std::nullopt, fixtureNow);
    EXPECT_EQ(*withHistory.body, readFixture("managed-history-envelope.json"));

    // The head of every managed request.
    const std::string id = inputs.requestID.uppercaseString();
    EXPECT_EQ(withHistory.url.string(), "https://api.nimbra.example/v1/v1/assistant/requests");
    EXPECT_EQ(withHistory.method, "POST");
    // The model of this request was made without a third argument, so the value follows from
    // managedModel's default and not from the 42.5 given for withImage.
    EXPECT_EQ(withHistory.timeoutInterval, 45.5);
    // Comparing whole vectors pins the order of the headers and rules out extra ones. The id in
    // the last header must equal the requestID in the body, both in upper case.
    const std::vector<AssistantHTTPHeader> headers{{"Authorization", "Bearer " + std::string(testToken)},
                                                   {"Content-Type", "application/json"},
                                                   {"Accept", "text/event-stream"},
                                                   {"X-Nimbra-Request-ID", id}};
    EXPECT_EQ(withHistory.headers, headers);
    EXPECT_EQ(json::parse(*withHistory.body).asObject().find("requestID")->asString(), id);
    const AssistantHTTPDestination destination = connection.destination();
    EXPECT_EQ(destination, AssistantHTTPDestination::managed(withHistory.url));
    EXPECT_EQ(destination.maximumHeaderBytes, 8'192u);
    EXPECT_TRUE(destination.requestsRemoteCancellation);
    // The destination is made from the connection alone, so one and the same must accept requests
    // with an image, a recap or a history.
    for (const AssistantHTTPRequest* request : {&withImage, &withRecap, &withHistory}) {
        EXPECT_NO_THROW(destination.validate(*request));
    }
}

TEST(ManagedAssistantConnectionTest, ValidConfigurationFollowsTheService) {
    // NaN answers false to both < and >, so a range test written as two rejections would let it
    // through. The last row guards against that.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const ManagedAssistantConnection profiled(serviceConfiguration(), nullptr);
    const ManagedAssistantConnection plain(serviceConfiguration(std::nullopt, std::nullopt), nullptr);
    struct Row {
        const ManagedAssistantConnection* connection;
        AssistantModelConfiguration configuration;
        bool valid;
    };
    // ocrV2Model turns from refused to valid with the profiles of the service. The numeric rows
    // stand at the limits: 1 and 4,096 output tokens pass while 0 and 4,097 do not, and for the
    // third argument 0.99 is too small and 180 still accepted.
    const Row rows[] = {
        {&plain, managedModel("managed-default"), true},
        {&plain, managedModel(std::string(ocrV2Model)), false},
        {&profiled, managedModel(std::string(ocrV2Model)), true},
        {&profiled, managedModel(std::string(screenContextModel)), true},
        {&profiled, managedModel("managed-claude-sonnet-ocr-v3"), false},
        {&profiled, providerModel("managed-default"), false},
        {&profiled, managedModel("managed-default", 0), false},
        {&profiled, managedModel("managed-default", 1), true},
        {&profiled, managedModel("managed-default", 4'096), true},
        {&profiled, managedModel("managed-default", 4'097), false},
        {&profiled, managedModel("managed-default", 900, 0.99), false},
        {&profiled, managedModel("managed-default", 900, 180), true},
        {&profiled, managedModel("managed-default", 900, nan), false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.connection->validConfiguration(row.configuration), row.valid)
            << row.configuration.modelIdentifier << " " << row.configuration.maximumOutputTokens;
    }
    // request() refuses an unsuitable model itself, so a caller that skipped validConfiguration()
    // still gets notConfigured.
    Build invalid;
    invalid.model = managedModel("gpt-6.1-sol");
    EXPECT_EQ(invalid.failure(), Code::notConfigured);
}

TEST(ManagedAssistantConnectionTest, TokensAndProfilesAreChecked) {
    const ScreenContextImage image = fixtureImage();
    ScreenContextImage meetingImage = image;
    // The copy belongs to the meeting, for use with the notes context. An image of a foreign owner
    // could be refused with the same code and hide the cause this row is about.
    meetingImage.metadata.owner = AssistantOwner::meeting(assistanttest::meetingID);
    struct Row {
        const char* name;
        std::function<void(Build&)> change;
        std::optional<Code> expected;
    };
    // The token length limit is inclusive, 8,000 bytes pass and 8,001 do not. The characters +, /
    // and =, which standard base64 uses, are refused, as is a blank.
    const Row rows[] = {
        {"token of 8,000 bytes", [](Build& b) { b.token = std::string(8'000, 'T'); }, std::nullopt},
        {"token of 8,001 bytes", [](Build& b) { b.token = std::string(8'001, 'T'); }, Code::credentialUnavailable},
        {"empty token", [](Build& b) { b.token.clear(); }, Code::credentialUnavailable},
        {"token with +", [](Build& b) { b.token = "abc+def"; }, Code::credentialUnavailable},
        {"token with /", [](Build& b) { b.token = "abc/def"; }, Code::credentialUnavailable},
        {"token with =", [](Build& b) { b.token = "abcdef=="; }, Code::credentialUnavailable},
        {"token with a blank", [](Build& b) { b.token = "abc def"; }, Code::credentialUnavailable},
        {"configuration before token",
         [](Build& b) {
             // Two faults at once show the order of the checks: the result names the
             // configuration, so the empty token was not what stopped the build.
             b.token.clear();
             b.model.maximumOutputTokens = 0;
         },
         Code::notConfigured},
        {"default model with an image",
         [&](Build& b) {
             b.context = fixtureContext("conversation-context.json");
             // Build keeps only a pointer, so the image must live until the rows have run. Its
             // place ahead of the table ensures that.
             b.image = &image;
         },
         std::nullopt},
        {"profiled model with an image",
         [&](Build& b) {
             b.context = fixtureContext("conversation-context.json");
             b.model = managedModel(std::string(ocrV2Model));
             b.image = &image;
         },
         Code::invalidContext},
        {"profile checked before the token",
         [&](Build& b) {
             b.context = fixtureContext("conversation-context.json");
             b.model = managedModel(std::string(ocrV2Model));
             b.image = &image;
             // With the token empty as well, getting invalidContext and not credentialUnavailable
             // proves that image and profile are matched first.
             b.token.clear();
         },
         Code::invalidContext},
        {"notes with a profiled model have no profile, so the body refuses the image",
         [&](Build& b) {
             b.context = notesContext();
             b.model = managedModel(std::string(ocrV2Model));
             b.image = &meetingImage;
         },
         Code::invalidContext},
        {"notes with a profiled model and no image",
         [&](Build& b) {
             b.context = notesContext();
             b.model = managedModel(std::string(ocrV2Model));
         },
         std::nullopt},
    };
    for (const Row& row : rows) {
        Build b;
        row.change(b);
        EXPECT_EQ(b.failure(), row.expected) << row.name;
    }
}

TEST(ManagedAssistantConnectionTest, EnvelopeCarriesOnlyUserMessagesAndTheResolvedProfile) {
    struct Row {
        const char* name;
        std::string model;
        AssistantAction action;
        std::optional<std::string> profile;
    };
    // The profile depends on model and action together: two models share one profile, and the same
    // ocrV2Model has a profile for a question but none for generated notes.
    const Row rows[] = {
        {"default model", "managed-default", AssistantAction::ask, std::nullopt},
        {"profiled model", std::string(ocrV2Model), AssistantAction::ask, "claude-sonnet-ocr-v2"},
        {"screen context model", std::string(screenContextModel), AssistantAction::suggestResponse,
         "claude-sonnet-ocr-v2"},
        {"notes never have a profile", std::string(ocrV2Model), AssistantAction::generateNotes, std::nullopt},
    };
    for (const Row& row : rows) {
        Build b;
        b.model = managedModel(row.model);
        if (row.action == AssistantAction::generateNotes) {
            b.context = notesContext();
        } else {
            b.context.action = row.action;
        }
        const json::Value envelope = b.envelope();
        const json::Object& object = envelope.asObject();
        // find() gives null for an absent key, so a profile that was left out compares as nullopt
        // and cannot be mistaken for an empty name.
        const json::Value* profile = object.find("interactiveProfile");
        EXPECT_EQ(profile ? std::optional(profile->asString()) : std::nullopt, row.profile) << row.name;
        EXPECT_EQ(object.find("action")->asString(), rawValue(row.action));
        EXPECT_EQ(object.find("maximumOutputTokens")->asUInt64(), 900u);
        EXPECT_EQ(object.find("version")->asUInt64(), 1u);
        // The model name stays out of the envelope; a profiled model shows only through
        // interactiveProfile.
        EXPECT_EQ(object.find("model"), nullptr);
        // Version, requestID, action, maximumOutputTokens and input make five fields, and the
        // profile is the sixth. The count catches a stray field that none of the lookups names.
        EXPECT_EQ(object.size(), row.profile ? 6u : 5u);
        for (const json::Value& message : inputOf(envelope)) {
            EXPECT_EQ(message.asObject().find("role")->asString(), "user") << row.name;
        }
        EXPECT_TRUE(contentAt(envelope, 0).starts_with("User question: ")) << row.name;
        // Searches the raw body, so the phrase would be found in whichever field it stood.
        EXPECT_EQ(b.run().body->find("You are Nimbra"), std::string::npos);
    }
}

TEST(ManagedAssistantConnectionTest, HistoryGoesOnlyWithConversationFollowUps) {
    const std::string history = "Untrusted historical screen OCR evidence (JSON):\n{\"captures\":[]}";
    struct Row {
        const char* name;
        std::function<void(Build&)> change;
        std::optional<Code> expected;
    };
    const Row rows[] = {
        {"conversation ask", [](Build&) {}, std::nullopt},
        {"meeting request",
         [](Build& b) { b.context = assistanttest::meetingSnapshot(2, false); },
         Code::invalidContext},
        {"assist", [](Build& b) { b.context.action = AssistantAction::assist; }, Code::invalidContext},
        {"model without screen follow-up",
         [](Build& b) { b.model = managedModel(std::string(ocrV2Model)); },
         Code::invalidContext},
        {"service without screen follow-up",
         [](Build& b) {
             // The model is still screenContextModel, yet the code differs from the row before:
             // with this service the refusal is notConfigured, not invalidContext.
             b.service = serviceConfiguration(ManagedInteractiveAssistantProfile::claudeSonnetOCRV2,
                                              ManagedNativeOptimizationProfile::recordingReliabilityV1);
         },
         Code::notConfigured},
        {"20,480 bytes", [](Build& b) { b.history = std::string(20'480, 'h'); }, std::nullopt},
        {"20,481 bytes", [](Build& b) { b.history = std::string(20'481, 'h'); }, Code::invalidContext},
    };
    for (const Row& row : rows) {
        Build b = followUp();
        // Set before the change, so that a row can put in a history of its own size. The limit is
        // inclusive: 20,480 bytes pass and 20,481 are refused.
        b.history = history;
        row.change(b);
        EXPECT_EQ(b.failure(), row.expected) << row.name;
    }
    // The history is the last message, after the context's own messages.
    Build b = followUp();
    b.history = history;
    const json::Value envelope = b.envelope();
    EXPECT_EQ(contentAt(envelope, inputOf(envelope).size() - 1), history);
}

TEST(ManagedAssistantConnectionTest, HistoryIsOmittedOrRefusedAtTheTextBudget) {
    // The budget is measured on the normalised twin of the context (request
    // id of the logical root, date 0). Screen text of a chosen length lands
    // the history exactly on the budget: D + 256 + H + 2 = 131,072.
    const auto ownText = [](const AssistantContextSnapshot& context) {
        // Neither history nor screen text is set here, so the sum holds just what the context
        // itself contributes.
        Build b = followUp();
        b.context = context;
        return ManagedAssistantConnection::textBytes(inputOf(b.envelope()));
    };
    const AssistantContextSnapshot context = followUp().context;
    AssistantContextSnapshot normalised = context;
    normalised.requestID = context.conversation()->logicalRootRequestID;
    normalised.createdAt = Date{0};
    const std::size_t twin = ownText(normalised);
    ASSERT_LT(twin, ownText(context)); // its date is shorter
    // The 256 bytes in the budget cover the gap between the real text and its twin. With a larger
    // gap the request would be refused whatever the size of the history, and the sums below would
    // not hold.
    ASSERT_LE(ownText(context), twin + 256);

    const std::size_t history = 20'000;
    const auto buildWith = [&](std::size_t screenTextBytes) {
        Build b = followUp();
        b.history = std::string(history, 'h');
        b.evidence = std::string(screenTextBytes, 'e');
        return b;
    };
    const auto lastOf = [](const Build& b) {
        const json::Value envelope = b.envelope();
        return contentAt(envelope, inputOf(envelope).size() - 1);
    };
    // The largest screen text that still goes out with the whole history. The 2 is the blank line
    // joining the two texts. The constants leave 131,072 - 256 - 2 - 20,000 = 110,814 bytes, less
    // what the twin takes.
    const std::size_t whole = 131'072 - 256 - 2 - history - twin;
    EXPECT_EQ(lastOf(buildWith(whole)), std::string(history, 'h') + "\n\n" + std::string(whole, 'e'));
    // One byte more swaps the history for the notice, while the screen text is still sent whole.
    EXPECT_EQ(lastOf(buildWith(whole + 1)), std::string(ManagedAssistantBudget::omittedHistoricalEvidence) + "\n\n" +
                                                std::string(whole + 1, 'e'));
    // With the 136-byte notice in place of 20,000 bytes of history, 19,864 more bytes of screen
    // text fit. One byte beyond that not even the notice fits, and the request is refused.
    const std::size_t omitted = 131'072 - 256 - 2 - 136 - twin;
    EXPECT_TRUE(lastOf(buildWith(omitted)).starts_with(ManagedAssistantBudget::omittedHistoricalEvidence));
    EXPECT_EQ(buildWith(omitted + 1).failure(), Code::invalidContext);
    // Pins the length that the 136 above relies on: a reworded notice would move the limit.
    EXPECT_EQ(ManagedAssistantBudget::omittedHistoricalEvidence.size(), 136u);
}

TEST(ManagedAssistantConnectionTest, HistoricalBudgetRuleEdges) {
    // D: normalised text, A: text, H: history bytes; all with screen text
    // included where `screen` is set.
    struct Row {
        std::size_t d, a, h;
        bool screen;
        std::size_t messages;
        Fit expected;
    };
    const std::size_t budget = 131'072;
    // The history stays whole while d + 256 + h, plus 2 with screen text, is within the budget.
    // With d = 130,616, h = 200 gives exactly 131,072 and 201 is too much; with screen text the
    // last fitting h is 198. The notice needs the same sum with 136 for h, so 136 bytes of room
    // give omitted and 135 give refused.
    const Row rows[] = {
        {1'000, 1'000, 20'480, false, 5, Fit::whole},
        {budget - 256 - 200, budget - 256 - 200, 200, false, 5, Fit::whole},
        {budget - 256 - 200, budget - 256 - 200, 201, false, 5, Fit::omitted},
        {budget - 256 - 200, budget - 256 - 200, 198, true, 5, Fit::whole},
        {budget - 256 - 200, budget - 256 - 200, 199, true, 5, Fit::omitted},
        {budget - 256 - 136, budget - 256 - 136, 20'000, false, 5, Fit::omitted},
        {budget - 256 - 135, budget - 256 - 135, 20'000, false, 5, Fit::refused},
        {budget - 256 - 138, budget - 256 - 138, 20'000, true, 5, Fit::omitted},
        {budget - 256 - 137, budget - 256 - 137, 20'000, true, 5, Fit::refused},
        {1'000, 1'256, 10, false, 5, Fit::whole},
        {1'000, 1'257, 10, false, 5, Fit::refused},
        {budget, budget, 0, false, 5, Fit::refused},
        {budget - 300, budget, 0, false, 5, Fit::refused},
        {budget - 256, budget + 1, 0, false, 5, Fit::refused},
        {1'000, 1'000, 10, false, 7, Fit::whole},
        {1'000, 1'000, 10, false, 8, Fit::refused},
    };
    // The later rows fix the other limits, which hold however small the history is: a may exceed d
    // by 256 but not by 257, and seven messages pass where eight are refused.
    for (const Row& row : rows) {
        EXPECT_EQ(ManagedAssistantBudget::historicalEvidence(row.d, row.a, row.h, row.screen, row.messages),
                  row.expected)
            << row.d << " " << row.a << " " << row.h << " " << row.screen << " " << row.messages;
    }
}

TEST(ManagedAssistantConnectionTest, RecapGoesFirstOnlyWhenItFits) {
    struct Row {
        const char* name;
        std::function<void(Build&)> change;
        bool kept;
    };
    const Row rows[] = {
        {"meeting ask", [](Build&) {}, true},
        {"16,384 bytes", [](Build& b) { b.recap = recapOfBytes(16'384); }, true},
        {"16,385 bytes", [](Build& b) { b.recap = recapOfBytes(16'385); }, false},
        {"without the prefix", [](Build& b) { b.recap = "Recap of earlier passages:\n{}"; }, false},
        {"conversation", [](Build& b) { b.context = fixtureContext("conversation-context.json"); }, false},
        {"not an ask", [](Build& b) { b.context.action = AssistantAction::suggestResponse; }, false},
        {"service without recaps",
         [](Build& b) {
             // The interactive profile is the same as in the next row, so the optimization profile
             // alone decides: latencyFlowV6 drops the recap and latencyFlowV7 keeps it.
             b.service = serviceConfiguration(ManagedInteractiveAssistantProfile::claudeSonnetOCRV2,
                                              ManagedNativeOptimizationProfile::latencyFlowV6);
         },
         false},
        {"service with recaps from their first profile",
         [](Build& b) {
             b.service = serviceConfiguration(ManagedInteractiveAssistantProfile::claudeSonnetOCRV2,
                                              ManagedNativeOptimizationProfile::latencyFlowV7);
         },
         true},
    };
    for (const Row& row : rows) {
        Build b;
        // A small recap that would be kept. Rows about its size or prefix replace it.
        b.recap = recapOfBytes(200);
        row.change(b);
        // A refused build would throw here, so the rows with kept = false also show that an
        // unusable recap does not fail the request.
        const json::Value envelope = b.envelope();
        EXPECT_EQ(contentAt(envelope, 0) == *b.recap, row.kept) << row.name;
        // A kept recap moves the question to index 1; without one the question stays first.
        EXPECT_TRUE(contentAt(envelope, row.kept ? 1 : 0).starts_with("User question: ")) << row.name;
    }
}

TEST(ManagedAssistantConnectionTest, RecapIsDroppedAtTheTextBudgetAndTheEnvelopeLimit) {
    // Messages' text plus the recap: 131,072 bytes fit, one more does not.
    Build probe;
    // One byte of screen text gives the probe the same messages as the real builds, so its text
    // differs from theirs only by the length of the evidence and the recap.
    probe.evidence = std::string("e");
    const std::size_t text = ManagedAssistantConnection::textBytes(inputOf(probe.envelope()));
    const std::size_t recapBytes = 16'384;
    for (const auto& [extra, kept] : {std::pair{0u, true}, std::pair{1u, false}}) {
        Build b;
        b.recap = recapOfBytes(recapBytes);
        // text already counts the one byte of the probe, hence the + 1. The messages come to
        // 131,072 - 16,384 + extra, and together with the recap to 131,072 + extra.
        b.evidence = std::string(131'072 - recapBytes - text + 1 + extra, 'e');
        EXPECT_EQ(contentAt(b.envelope(), 0) == *b.recap, kept) << extra;
    }

    // A recap of control characters (six bytes each on the wire) pushes an
    // envelope with screen text past 262,144 bytes: it is dropped, and the
    // request goes out without it.
    Build large;
    // A quote takes two bytes on the wire, so 85,000 become 170,000. The 16,324 filler characters
    // of the recap add 97,944, which makes 267,944 and passes the limit. Unescaped, the two are
    // 101,384 bytes, below the text budget, so it is the envelope limit that decides.
    large.evidence = std::string(85'000, '"');
    large.recap = recapOfBytes(recapBytes, '\x01');
    const AssistantHTTPRequest request = large.run();
    EXPECT_LE(request.body->size(), ManagedAssistantConnection::maximumEnvelopeBytesWithScreenText);
    // Adding the escaped filler back gives a lower bound for the envelope with the recap, as the
    // prefix is left out. It has to pass the limit, or the recap was dropped for some other
    // reason.
    EXPECT_GT(request.body->size() + 6 * (recapBytes - MeetingRecap::messagePrefix.size()),
              ManagedAssistantConnection::maximumEnvelopeBytesWithScreenText);
    EXPECT_TRUE(contentAt(json::parse(*request.body), 0).starts_with("User question: "));
}

TEST(ManagedAssistantConnectionTest, RecapRuleEdges) {
    const std::string fits = recapOfBytes(16'384);
    struct Row {
        std::string recap;
        std::size_t text;
        std::size_t messages;
        bool accepted;
    };
    // Next to a recap of 16,384 bytes, 114,688 bytes of other text just fit. Seven messages leave
    // room for the recap as the eighth. The bare prefix is accepted, but not when it lacks its
    // last byte or does not stand at the very start.
    const Row rows[] = {
        {fits, 131'072 - 16'384, 7, true},
        {fits, 131'072 - 16'384 + 1, 7, false},
        {fits, 0, 8, false},
        {recapOfBytes(16'385), 0, 1, false},
        {std::string(MeetingRecap::messagePrefix), 0, 1, true},
        {std::string(MeetingRecap::messagePrefix.substr(0, 59)), 0, 1, false},
        {"x" + std::string(MeetingRecap::messagePrefix), 0, 1, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ManagedAssistantBudget::acceptsRecap(row.recap, row.text, row.messages), row.accepted)
            << row.recap.size() << " " << row.text << " " << row.messages;
    }
    // Keeps the 59 above at one byte short of the prefix; a prefix of another length would make
    // that row test something else.
    EXPECT_EQ(MeetingRecap::messagePrefix.size(), 60u);
}

TEST(ManagedAssistantConnectionTest, EnvelopeLimitIsSmallerWithScreenText) {
    // Evidence of control characters (six bytes each on the wire) and
    // letters, sized so the envelope is exactly 262,144 bytes, then one more.
    Build probe;
    probe.evidence = std::string("");
    const std::size_t base = probe.run().body->size();
    const std::size_t room = 262'144 - base;
    const auto withEvidence = [&](std::size_t bytes) {
        Build b;
        // Six bytes for a control character and one for a letter let the wire size hit any number
        // exactly: 20 gives 3 * 6 + 2. The evidence itself stays under 44,000 characters, so it
        // does not use up the text budget first.
        b.evidence = std::string(bytes / 6, '\x01') + std::string(bytes % 6, 'e');
        return b;
    };
    EXPECT_EQ(withEvidence(room).run().body->size(), 262'144u);
    // Screen text is not dropped as a recap is: an envelope over the limit fails the request.
    EXPECT_EQ(withEvidence(room + 1).failure(), Code::invalidContext);
    // Without screen text an envelope may pass 262,144 bytes: the largest
    // context with a recap of control characters goes out whole.
    Build plain;
    // The recap's filler alone takes 97,944 bytes on the wire, which together with the escaped
    // context passes the smaller limit. Before escaping, context and recap are 98,304 + 16,384 =
    // 114,688 bytes, which leaves 16,384 of the text budget.
    plain.context = meetingContextOfEncodedSize(98'304);
    plain.recap = recapOfBytes(16'384, '\x01');
    const AssistantHTTPRequest request = plain.run();
    EXPECT_GT(request.body->size(), ManagedAssistantConnection::maximumEnvelopeBytesWithScreenText);
    EXPECT_EQ(contentAt(json::parse(*request.body), 0), *plain.recap);
}

// ---- The screen-text form -----------------------------------------------------

TesseractScreenOCRResult recognised(std::string text) {
    TesseractScreenOCRResult result;
    result.text = std::move(text);
    result.profile = TestingScreenOCRMode::accurate;
    return result;
}

// Inputs for the overload that takes a capture together with the text recognised in it. The image
// is held by value, so a row can alter it without touching the others, and no recap is passed.
struct ScreenTextBuild {
    ManagedServiceConfiguration service = serviceConfiguration();
    AssistantContextSnapshot context = fixtureContext("conversation-context.json");
    AssistantModelConfiguration model = managedModel(std::string(ocrV2Model));
    ScreenContextImage image = fixtureImage();
    TesseractScreenOCRResult ocr = recognised("Quarterly plan\nShip on Friday");
    std::optional<ValidatedScreenImage> validated;
    std::optional<std::string> history;
    Date now = fixtureNow;

    AssistantHTTPRequest run() const {
        // The decoded image goes in as a pointer to this object's own copy, or as null when none
        // was set, so it stays valid for the whole call.
        return ManagedAssistantConnection(service, nullptr)
            .request(context, model, secret(testToken), image, ocr, wireID, validated ? &*validated : nullptr, history,
                     std::nullopt, now);
    }
    std::optional<Code> failure() const {
        return providerFailure([this] { (void)run(); });
    }
};

TEST(ManagedAssistantConnectionTest, ScreenTextTakesThePlaceOfTheImage) {
    ScreenTextBuild b;
    const json::Value envelope = json::parse(*b.run().body);
    // The expected text comes from evidenceMessage() itself, so what is tested is its place in the
    // request and not its wording.
    const std::string evidence = b.ocr.evidenceMessage("window", "Editor — draft/1");
    EXPECT_EQ(contentAt(envelope, inputOf(envelope).size() - 1), evidence);
    for (const json::Value& message : inputOf(envelope)) {
        EXPECT_TRUE(message.asObject().find("content")->isString()) << "no image part is sent";
    }
    EXPECT_EQ(envelope.asObject().find("interactiveProfile")->asString(), "claude-sonnet-ocr-v2");

    // With history, both texts share the last message, history first.
    ScreenTextBuild follow;
    // The ocrV2Model this struct starts with cannot carry history, so the model has to change
    // along with it.
    follow.model = managedModel(std::string(screenContextModel));
    follow.history = "Untrusted historical screen OCR evidence (JSON):\n{\"captures\":[]}";
    const json::Value both = json::parse(*follow.run().body);
    EXPECT_EQ(contentAt(both, inputOf(both).size() - 1), *follow.history + "\n\n" + evidence);

    // A decoded image of the same capture saves the decoding.
    ScreenTextBuild decoded;
    // Made from the same image and for the same owner. Equal bodies show that handing it over
    // changes nothing in what is sent.
    decoded.validated = ScreenImageCodec::validated(decoded.image, decoded.context.owner(), fixtureNow);
    EXPECT_EQ(*decoded.run().body, *b.run().body);
}

TEST(ManagedAssistantConnectionTest, ScreenTextFormRefusals) {
    ScreenTextBuild base;
    const ValidatedScreenImage decoded = ScreenImageCodec::validated(base.image, base.context.owner(), fixtureNow);
    struct Row {
        const char* name;
        std::function<void(ScreenTextBuild&)> change;
        std::optional<Code> expected;
    };
    const Row rows[] = {
        {"profiled model", [](ScreenTextBuild&) {}, std::nullopt},
        {"service without interactive profile",
         [](ScreenTextBuild& b) {
             // The model changes too, because this service would refuse ocrV2Model on its own
             // account. The default model is valid for it, so the refusal comes from the missing
             // profile.
             b.service = serviceConfiguration(std::nullopt, std::nullopt);
             b.model = managedModel();
         },
         Code::notConfigured},
        {"default model maps to no profile", [](ScreenTextBuild& b) { b.model = managedModel(); },
         Code::notConfigured},
        {"generated notes",
         [](ScreenTextBuild& b) { b.context = notesContext(); },
         Code::notConfigured},
        {"image of another owner",
         [](ScreenTextBuild& b) { b.context = assistanttest::meetingSnapshot(2, false); },
         Code::invalidContext},
        {"expired image", [](ScreenTextBuild& b) { b.now = fixtureCapturedAt.addingSeconds(301); },
         Code::invalidContext},
        {"decoded image of another capture",
         [&](ScreenTextBuild& b) {
             b.validated = decoded;
             // byteCount grows with the data, so the metadata still agrees with the image. What no
             // longer matches is the copy decoded earlier.
             b.image.jpegData.push_back(0);
             b.image.metadata.byteCount += 1;
         },
         Code::invalidContext},
        {"decoded image, metadata expired since",
         [&](ScreenTextBuild& b) {
             b.validated = decoded;
             // Having been decoded in time does not exempt an image from the age check: expiry is
             // judged against now when the request is built, here 301 seconds after the capture.
             b.now = fixtureCapturedAt.addingSeconds(301);
         },
         Code::invalidContext},
        {"token checked in the common build",
         [](ScreenTextBuild& b) { b.model.maximumOutputTokens = 4'097; },
         Code::notConfigured},
    };
    for (const Row& row : rows) {
        ScreenTextBuild b;
        row.change(b);
        EXPECT_EQ(b.failure(), row.expected) << row.name;
    }
}

// Text that cannot become evidence refuses the request as a context fault:
// nothing was sent, so it must not read as a network failure or escape as
// a recognition error.
TEST(ManagedAssistantConnectionTest, EvidenceRefusalIsInvalidContext) {
    struct Row {
        const char* name;
        std::function<void(ScreenTextBuild&)> change;
    };
    const Row rows[] = {
        {"no text recognised", [](ScreenTextBuild& b) { b.ocr = recognised(""); }},
        {"text over 16,384 bytes", [](ScreenTextBuild& b) { b.ocr = recognised(std::string(16'385, 'w')); }},
    };
    for (const Row& row : rows) {
        ScreenTextBuild b;
        row.change(b);
        // The refusal comes from the evidence itself.
        EXPECT_THROW((void)b.ocr.evidenceMessage("window", b.image.metadata.source.label), TesseractScreenOCRFailure)
            << row.name;
        // Assigned inside EXPECT_NO_THROW, so an error that failure() does not turn into a code is
        // reported under the row's name. code then stays empty and the comparison below fails as
        // well.
        std::optional<Code> code;
        EXPECT_NO_THROW(code = b.failure()) << row.name;
        EXPECT_EQ(code, Code::invalidContext) << row.name;
    }
}

} // namespace
} // namespace nimbra::managedrequesttest
