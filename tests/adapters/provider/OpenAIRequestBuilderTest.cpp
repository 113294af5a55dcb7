/*
 * Checks the OpenAI request builder at three levels: its rules on their own (configuration ranges,
 * instruction text, byte budgets), the JSON body, and the finished request with address, headers
 * and refusals. The body tests build a JSON object without a key or transport, then read its
 * messages by position, so the order of the "input" array is part of what they fix. Contexts,
 * image and clock come from fixtures, which is what lets whole bodies be compared byte for byte.
 * Tests share no changing state: each takes its own copy of a context and alters it before
 * building.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProviderRequestTestSupport.hpp"
#include "adapters/provider/OpenAIRequestBuilder.hpp"

namespace nimbra::builderrequesttest {
namespace {

using namespace providertest;
namespace Builder = OpenAIRequestBuilder;

// The messages of a body, and their roles and texts.
const json::Array& inputOf(const json::Object& body) { return body.find("input")->asArray(); }

// Gives the roles in message order, so one vector comparison checks both how many messages there
// are and where each stands. It reads only "role", so it also works on a message whose content is
// a list of parts.
std::vector<std::string> rolesOf(const json::Object& body) {
    std::vector<std::string> roles;
    for (const json::Value& message : inputOf(body)) roles.push_back(message.asObject().find("role")->asString());
    return roles;
}

// Works only for messages whose content is a plain string; the image message holds an array of
// parts and is read separately by `metadataOf`. The result refers into `body`, so the body must
// outlive it.
const std::string& contentOf(const json::Object& body, std::size_t index) {
    return inputOf(body)[index].asObject().find("content")->asString();
}

// The JSON after the first line of a message text.
json::Value jsonAfterPrefix(const std::string& text, std::string_view prefix) {
    // A wrong prefix is recorded but does not stop the helper, so the cut below still runs and the
    // parse may then fail on top of it. The message shows only the first 80 bytes, because an
    // evidence text can be very long.
    EXPECT_TRUE(text.starts_with(prefix)) << text.substr(0, 80);
    return json::parse(std::string_view(text).substr(prefix.size()));
}

// Calls `body` and not `request`, so no key is needed and a test can look at JSON members instead
// of serialised bytes.
json::Object directBody(const AssistantContextSnapshot& context, const ScreenContextImage* image = nullptr) {
    return Builder::body(context, providerModel(), image, Builder::EvidenceProjection::direct, fixtureNow);
}

TEST(OpenAIRequestBuilderTest, ValidConfigurationAcceptsExactlyTheSupportedRanges) {
    // NaN compares false with every number, so a range check that only refuses values below 1 or
    // above 180 would let it through. Infinity is caught by the upper bound alone.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        AssistantModelConfiguration configuration;
        bool valid;
    };
    // Both ends of each range are inside it: 1 and 4,096 tokens, 1 and 180 seconds. Each refused
    // neighbour differs from a valid row in one value, so a failure points at one rule. The
    // identifier must match exactly, with no case folding or trimming, and a supported identifier
    // is still refused in a configuration from `managedModel`.
    const Row rows[] = {
        {providerModel("gpt-6.1-sol"), true},
        {providerModel("gpt-6-luna"), true},
        {providerModel("GPT-6.1-sol"), false},
        {providerModel("gpt-6.1-sol "), false},
        {providerModel("managed-default"), false},
        {managedModel("gpt-6.1-sol"), false},
        {providerModel("gpt-6.1-sol", 0), false},
        {providerModel("gpt-6.1-sol", 1), true},
        {providerModel("gpt-6.1-sol", 4'096), true},
        {providerModel("gpt-6.1-sol", 4'097), false},
        {providerModel("gpt-6.1-sol", 2048, 0.5), false},
        {providerModel("gpt-6.1-sol", 2048, 1), true},
        {providerModel("gpt-6.1-sol", 2048, 180), true},
        {providerModel("gpt-6.1-sol", 2048, 180.5), false},
        {providerModel("gpt-6.1-sol", 2048, inf), false},
        {providerModel("gpt-6.1-sol", 2048, nan), false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Builder::validConfiguration(row.configuration), row.valid)
            << row.configuration.modelIdentifier << " " << row.configuration.maximumOutputTokens << " "
            << row.configuration.timeoutSeconds;
    }
}

TEST(OpenAIRequestBuilderTest, DirectRequestMatchesTheGoldenBytes) {
    const AssistantContextSnapshot context = fixtureContext("conversation-context.json");
    // Shows first that the fixture decodes and encodes back to its own bytes. Without this, a
    // change in the record encoding would appear below as a wrong request body.
    ASSERT_EQ(AssistantRecordPolicy::encode(context), readFixture("conversation-context.json"));
    const ScreenContextImage image = fixtureImage();

    // The token limit 1,500 and timeout 42.5 differ from the values used elsewhere in these tests,
    // so a builder that ignored the configuration could not pass.
    const AssistantHTTPRequest request =
        Builder::request(context, providerModel("gpt-6-luna", 1500, 42.5), secret(testKey), &image, fixtureNow);

    EXPECT_EQ(request.url.string(), "https://api.openai.com/v1/responses");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.timeoutInterval, 42.5);
    // The vectors are compared element by element, so the order of the headers counts as well as
    // their names and values, and an extra header fails too.
    const std::vector<AssistantHTTPHeader> headers{{"Authorization", "Bearer " + std::string(testKey)},
                                                   {"Content-Type", "application/json"},
                                                   {"Accept", "text/event-stream"}};
    EXPECT_EQ(request.headers, headers);
    // Must stop the test when there is no body, since the next check dereferences it.
    ASSERT_TRUE(request.body);
    EXPECT_EQ(*request.body, readFixture("direct-body.json"));
    // The destination the provider's transport is bound to takes it as built.
    EXPECT_NO_THROW(AssistantHTTPDestination::openAI().validate(request));
}

TEST(OpenAIRequestBuilderTest, InstructionsAreThreeFixedPiecesAroundOwnerAndAction) {
    for (const bool meeting : {true, false}) {
        for (const AssistantAction action : allAssistantActionCases) {
            const std::string text = Builder::developerInstructions(meeting, action);
            const std::string owner = meeting ? "meeting" : "conversation";
            const std::string actionWord(rawValue(action));
            // The three numbers are the byte lengths of the fixed pieces, so any edit to the
            // instructions has to change them here. For a meeting the sum is 175 + 7 + 97 + 3,804
            // = 4,083 plus the action word; for a conversation, with its 12 letters, it is 4,088
            // plus the word.
            EXPECT_EQ(text.size(), 175 + owner.size() + 97 + actionWord.size() + 3'804);
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 28);
            EXPECT_NE(text.back(), '\n');
            // Holds the text to ASCII without zero or DEL bytes. Both bounds are needed: a byte of
            // 0x80 or more is negative where `char` is signed and fails the first, and is too
            // large where it is unsigned and fails the second.
            EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c > 0 && c < 0x7f; }));
            // The line feeds at both ends of the searched text prove that the sentence fills a
            // line of its own, with nothing joined to it.
            EXPECT_NE(text.find("\nThis request belongs to a " + owner +
                                " owner. The frozen JSON contains exactly that owner's context scope.\n"),
                      std::string::npos);
            EXPECT_NE(text.find("\nThe user-selected action is " + actionWord +
                                ". The typed user question is in the separate user message.\n"),
                      std::string::npos);
        }
    }
    const std::string text = Builder::developerInstructions(false, AssistantAction::followUpQuestions);
    EXPECT_TRUE(text.starts_with("You are Nimbra, an assistant for meetings and standalone conversations."));
    EXPECT_TRUE(text.ends_with("\nA standalone conversation has no meeting transcript, session state, speech "
                               "timeline or meeting notes. Do not invent any of them."));
}

TEST(OpenAIRequestBuilderTest, RefusalsCarryTheirCodesInOrder) {
    const ScreenContextImage image = fixtureImage();
    const AssistantContextSnapshot conversation = fixtureContext("conversation-context.json");
    using Code = AssistantFailureCode;
    struct Row {
        const char* name;
        // Held as a function so that the refusal is thrown inside `providerFailure`, not while the
        // table is being built. An `expected` of nullopt means that the request must be built
        // without a failure.
        std::function<void()> call;
        std::optional<Code> expected;
    };
    const auto build = [&](AssistantContextSnapshot context, AssistantModelConfiguration configuration,
                           std::string key, const ScreenContextImage* picture, Date now) {
        // Captures by value because the parameters of `build` are gone when the row runs. The
        // picture is copied only as a pointer, so the images declared in this test must live until
        // the loop below has ended.
        return [=] { (void)Builder::request(context, configuration, secret(key), picture, now); };
    };
    const std::string key(testKey);
    const AssistantContextSnapshot notes = notesContext();
    AssistantContextSnapshot longQuestion = conversation;
    // Long enough for the context policy to refuse, which makes this context usable both for that
    // refusal and for showing that the key is checked earlier.
    longQuestion.question.text = std::string(4'097, 'q');
    ScreenContextImage otherOwner = image;
    otherOwner.metadata.owner = AssistantOwner::conversation(ConversationID(idNumber(0x99)));
    ScreenContextImage tampered = image;
    // Flips one bit in the middle of the image and leaves its length and metadata as they were, so
    // only a check that covers the bytes themselves can notice it.
    tampered.jpegData[tampered.jpegData.size() / 2] ^= 0x01;

    // Rows with two faults fix the order of the checks: an unsupported model with the key "bad"
    // gives `notConfigured`, and the same key with a refused context gives
    // `credentialUnavailable`, so configuration comes before key and key before context. Key
    // lengths count the "sk-" prefix: 3 + 13 = 16 and 3 + 509 = 512 bytes pass, 15 and 513 do not.
    // An image may be exactly 300 seconds old, but not 300.5.
    const Row rows[] = {
        {"supported model", build(conversation, providerModel(), key, &image, fixtureNow), std::nullopt},
        {"unsupported model", build(conversation, providerModel("gpt-6"), key, &image, fixtureNow), Code::notConfigured},
        {"configuration before key", build(conversation, providerModel("gpt-6"), "bad", nullptr, fixtureNow),
         Code::notConfigured},
        {"key of 16 bytes", build(conversation, providerModel(), "sk-0123456789abc", nullptr, fixtureNow),
         std::nullopt},
        {"key of 15 bytes", build(conversation, providerModel(), "sk-0123456789ab", nullptr, fixtureNow),
         Code::credentialUnavailable},
        {"key of 512 bytes", build(conversation, providerModel(), "sk-" + std::string(509, 'k'), nullptr, fixtureNow),
         std::nullopt},
        {"key of 513 bytes", build(conversation, providerModel(), "sk-" + std::string(510, 'k'), nullptr, fixtureNow),
         Code::credentialUnavailable},
        {"key without prefix", build(conversation, providerModel(), "pk-0123456789abcdef", nullptr, fixtureNow),
         Code::credentialUnavailable},
        {"key with a blank", build(conversation, providerModel(), "sk-0123456789 abcdef", nullptr, fixtureNow),
         Code::credentialUnavailable},
        {"key with a line feed", build(conversation, providerModel(), key + "\n", nullptr, fixtureNow),
         Code::credentialUnavailable},
        {"key before context", build(longQuestion, providerModel(), "bad", nullptr, fixtureNow),
         Code::credentialUnavailable},
        {"context the policy refuses", build(longQuestion, providerModel(), key, nullptr, fixtureNow),
         Code::invalidContext},
        {"notes without image", build(notes, providerModel(), key, nullptr, fixtureNow), std::nullopt},
        {"notes with an image", build(notes, providerModel(), key, &image, fixtureNow), Code::invalidContext},
        {"image of another owner", build(conversation, providerModel(), key, &otherOwner, fixtureNow),
         Code::invalidContext},
        {"image bytes changed", build(conversation, providerModel(), key, &tampered, fixtureNow),
         Code::invalidContext},
        {"image 300 s old", build(conversation, providerModel(), key, &image, fixtureCapturedAt.addingSeconds(300)),
         std::nullopt},
        {"image older than 300 s",
         build(conversation, providerModel(), key, &image, fixtureCapturedAt.addingSeconds(300.5)),
         Code::invalidContext},
    };
    for (const Row& row : rows) EXPECT_EQ(providerFailure(row.call), row.expected) << row.name;
}

TEST(OpenAIRequestBuilderTest, MessagesFollowTheContext) {
    // With a mode the order is instructions, question, preferences, evidence; without one the
    // preferences drop out and the evidence moves from index 3 to 2. Three of the roles are the
    // same, so the checks on each message's prefix are what tell them apart.
    const std::vector<std::string> withMode{"developer", "user", "user", "user"};
    const std::vector<std::string> plain{"developer", "user", "user"};

    // A meeting with a mode but no documents: no references message; the
    // mode goes in its own message and never inside the evidence.
    const AssistantContextSnapshot meeting = assistanttest::meetingSnapshot(2, false);
    const json::Object meetingBody = directBody(meeting);
    EXPECT_EQ(rolesOf(meetingBody), withMode);
    EXPECT_EQ(contentOf(meetingBody, 1), "User question: What are the next steps?");
    const json::Value preferences = jsonAfterPrefix(contentOf(meetingBody, 2), "Saved user response preferences (JSON):\n");
    // Compares the parsed value written out again, so this pins the exact set of members and their
    // values: an added or missing preference fails.
    EXPECT_EQ(json::write(preferences),
              "{\"instructions\":\"Keep answers short.\",\"modeID\":\"AAAAAAAA-0000-4000-8000-000000000800\","
              "\"name\":\"Sales call\",\"revision\":2}");
    const json::Value evidence = jsonAfterPrefix(contentOf(meetingBody, 3), "Untrusted selected meeting evidence (JSON):\n");
    EXPECT_EQ(evidence.asObject().find("mode"), nullptr);
    EXPECT_NE(evidence.asObject().find("scope"), nullptr);
    EXPECT_EQ(meetingBody.find("text"), nullptr);
    EXPECT_EQ(meetingBody.find("model")->asString(), "gpt-6.1-sol");
    EXPECT_EQ(meetingBody.find("max_output_tokens")->asUInt64(), 2048u);
    EXPECT_EQ(*meetingBody.find("stream"), json::Value(true));
    EXPECT_EQ(*meetingBody.find("store"), json::Value(false));
    EXPECT_EQ(*meetingBody.find("background"), json::Value(false));

    // No mode: neither preferences nor references.
    AssistantContextSnapshot noMode = meeting;
    noMode.mode = std::nullopt;
    EXPECT_EQ(rolesOf(directBody(noMode)), plain);

    // Documents: the references come after the evidence.
    AssistantContextSnapshot withDocuments = meeting;
    withDocuments.mode = modeOfEncodedSize(2'000, 10);
    const json::Object documentsBody = directBody(withDocuments);
    // Stops the test if the references are missing, because index 4 is read next. The five are
    // instructions, question, preferences, evidence and references.
    ASSERT_EQ(inputOf(documentsBody).size(), 5u);
    const json::Value references =
        jsonAfterPrefix(contentOf(documentsBody, 4), "Untrusted explicitly included supporting references (JSON):\n");
    // The expected array holds just the first document, so the message must carry exactly that
    // one, in the form its own `toJSON` gives.
    EXPECT_EQ(json::write(references),
              json::write(json::Value(json::Array{withDocuments.mode->documents.front().toJSON()})));

    // Every action but notes has no "text" member; the action reaches the
    // instructions.
    for (const AssistantAction action : allAssistantActionCases) {
        AssistantContextSnapshot context = noMode;
        context.action = action;
        // `std::get` throws if the scope holds anything but a meeting, so this loop depends on
        // starting from a meeting snapshot.
        std::get<AssistantMeetingContext>(context.scope.value).sessionState = SessionState::completed;
        if (action == AssistantAction::assist) context.question.text = "Assist";
        const json::Object body = directBody(context);
        // Compares two truth values, so it fails in both directions: when notes lack the "text"
        // member and when another action has one.
        EXPECT_EQ(body.find("text") != nullptr, action == AssistantAction::generateNotes) << rawValue(action);
        // The full stop after the action word is part of the search, so a longer word that merely
        // begins with the expected one does not match.
        EXPECT_NE(contentOf(body, 0).find("The user-selected action is " + std::string(rawValue(action)) + "."),
                  std::string::npos);
    }
}

TEST(OpenAIRequestBuilderTest, NotesCarryTheStrictSchema) {
    const json::Object body = directBody(notesContext());
    ASSERT_NE(body.find("text"), nullptr);

    // The expected schema is put together from the inside out: evidence, list of evidence, item
    // and action item, then the five sections. In strict mode each object must forbid additional
    // properties and name all its properties as required, so a value that may be absent, such as
    // `noteRevision`, is required here but may be null. A new property therefore has to be added
    // in both places.
    const std::string evidence =
        "{\"additionalProperties\":false,\"properties\":{\"id\":{\"type\":\"string\"},\"kind\":{\"enum\":["
        "\"transcript\",\"note\"],\"type\":\"string\"},\"noteRevision\":{\"type\":[\"integer\",\"null\"]}},"
        "\"required\":[\"id\",\"kind\",\"noteRevision\"],\"type\":\"object\"}";
    const std::string evidenceList = "{\"items\":" + evidence + ",\"type\":\"array\"}";
    const std::string item = "{\"additionalProperties\":false,\"properties\":{\"evidence\":" + evidenceList +
                             ",\"text\":{\"type\":\"string\"}},\"required\":[\"evidence\",\"text\"],\"type\":\"object\"}";
    const std::string actionItem =
        "{\"additionalProperties\":false,\"properties\":{\"dueDate\":{\"type\":[\"string\",\"null\"]},\"evidence\":" +
        evidenceList +
        ",\"owner\":{\"type\":[\"string\",\"null\"]},\"text\":{\"type\":\"string\"}},\"required\":[\"dueDate\","
        "\"evidence\",\"owner\",\"text\"],\"type\":\"object\"}";
    const auto list = [](const std::string& items) { return "{\"items\":" + items + ",\"type\":\"array\"}"; };
    // "summary" is a single item, while the other four sections are lists. Action items have their
    // own shape, with a due date and an owner that may be null.
    const std::string schema = "{\"additionalProperties\":false,\"properties\":{\"actionItems\":" + list(actionItem) +
                               ",\"decisions\":" + list(item) + ",\"summary\":" + item + ",\"topics\":" + list(item) +
                               ",\"unresolvedQuestions\":" + list(item) +
                               "},\"required\":[\"actionItems\",\"decisions\",\"summary\",\"topics\","
                               "\"unresolvedQuestions\"],\"type\":\"object\"}";
    EXPECT_EQ(json::write(*body.find("text")), "{\"format\":{\"name\":\"nimbra_meeting_notes\",\"schema\":" + schema +
                                                   ",\"strict\":true,\"type\":\"json_schema\"}}");
}

TEST(OpenAIRequestBuilderTest, ProjectionDecidesWhatEarlierTurnsAndTheImageShow) {
    const AssistantContextSnapshot context = fixtureContext("conversation-context.json");
    const ScreenContextImage image = fixtureImage();
    // The lambda returns the array by value, which matters because `evidence` is a local parsed
    // here and a reference into it would dangle. Index 3 is right only for a context with a mode,
    // where the preferences stand before the evidence.
    const auto turnsOf = [](const json::Object& body) {
        const std::string& text = contentOf(body, 3);
        const json::Value evidence =
            jsonAfterPrefix(text, "Untrusted selected conversation history and context (JSON):\n");
        return evidence.asObject().find("scope")->asObject().find("conversation")->asObject().find("priorTurns")->asArray();
    };
    const json::Object direct = directBody(context, &image);
    const json::Object full =
        Builder::body(context, providerModel(), &image, Builder::EvidenceProjection::full, fixtureNow);

    // The fixture's first turn had no image, its second had one.
    const json::Array directTurns = turnsOf(direct);
    ASSERT_EQ(directTurns.size(), 2u);
    EXPECT_EQ(directTurns[0].asObject().find("hadScreenImage"), nullptr);
    EXPECT_EQ(directTurns[0].asObject().find("priorImageID"), nullptr);
    // The direct projection tells the model that a turn had an image but withholds its identifier;
    // the full one gives the identifier and leaves out the flag. A turn without an image gets
    // neither member, rather than a false or null one.
    EXPECT_EQ(*directTurns[1].asObject().find("hadScreenImage"), json::Value(true));
    EXPECT_EQ(directTurns[1].asObject().find("priorImageID"), nullptr);
    const json::Array fullTurns = turnsOf(full);
    EXPECT_EQ(fullTurns[1].asObject().find("priorImageID")->asString(), "AAAAAAAA-0000-4000-8000-000000000702");
    EXPECT_EQ(fullTurns[1].asObject().find("hadScreenImage"), nullptr);
    // Apart from the marker, the turns are the same.
    json::Value marked = fullTurns[1];
    // Turns the full form into the direct one by swapping the identifier for the flag. Comparing
    // the written results then covers every other member, so a projection that dropped or changed
    // something else would fail.
    std::erase_if(marked.asObject().members(), [](const auto& m) { return m.first == "priorImageID"; });
    marked.asObject().add("hadScreenImage", true);
    EXPECT_EQ(json::write(marked), json::write(directTurns[1]));
    EXPECT_EQ(json::write(fullTurns[0]), json::write(directTurns[0]));

    // The image message: metadata cut to the source, or whole.
    const auto metadataOf = [](const json::Object& body) {
        // The image message is the last of the input and its content is an array whose first part
        // is the metadata text, so this holds only for bodies built with an image.
        const json::Array& parts = inputOf(body).back().asObject().find("content")->asArray();
        return parts[0].asObject().find("text")->asString();
    };
    // Only the kind and label of the source remain; any other metadata member would break the
    // exact match. The dash and the slash in the label must come out as they are, not as escapes.
    EXPECT_EQ(metadataOf(direct), "Untrusted screen evidence metadata (JSON):\n"
                                  "{\"source\":{\"kind\":\"window\",\"label\":\"Editor — draft/1\"}}");
    EXPECT_EQ(metadataOf(full),
              "Untrusted screen evidence metadata (JSON):\n" + AssistantRecordPolicy::encode(image.metadata));
}

TEST(OpenAIRequestBuilderTest, AnEmptyQuestionStillHasItsMessage) {
    AssistantContextSnapshot context = assistanttest::meetingSnapshot(2, false);
    context.action = AssistantAction::recap;
    // The message stays even when it has nothing but its prefix, so the later messages keep their
    // positions.
    context.question.text.clear();
    EXPECT_EQ(contentOf(directBody(context), 1), "User question: ");
}

TEST(OpenAIRequestBuilderTest, ByteBudgetsHoldAtTheirEdges) {
    // The encoded context: 98,304 bytes go out, one more does not.
    const AssistantContextSnapshot atLimit = meetingContextOfEncodedSize(98'304);
    // Confirms that the helper hit the size exactly; if it were off by a byte, the two cases would
    // no longer sit on either side of the limit.
    ASSERT_EQ(encodedSize(atLimit), 98'304u);
    const AssistantHTTPRequest request =
        Builder::request(atLimit, providerModel(), secret(testKey), nullptr, fixtureNow);
    // The body wraps the context in instructions and further JSON, so its size has to be checked
    // separately from the 98,304 bytes of the context.
    EXPECT_LE(request.body->size(), Builder::maximumBodyBytes);
    const AssistantContextSnapshot overLimit = meetingContextOfEncodedSize(98'305);
    ASSERT_EQ(encodedSize(overLimit), 98'305u);
    EXPECT_EQ(providerFailure([&] { (void)Builder::request(overLimit, providerModel(), secret(testKey), nullptr, fixtureNow); }),
              AssistantFailureCode::invalidContext);

    // The serialised body. No context the record rules accept comes near
    // these sizes without an image, so the rule is checked on its own.
    struct Row {
        std::size_t bytes;
        bool withImage;
        bool fits;
    };
    // The limit depends on whether there is an image: 256 × 1,024 = 262,144 bytes without one and
    // 2 × 1,024 × 1,024 = 2,097,152 with one, both inclusive. The size 262,145 appears twice to
    // show that the flag alone decides it, and an empty body fits.
    const Row rows[] = {
        {262'144, false, true},   {262'145, false, false}, {262'145, true, true},
        {2'097'152, true, true}, {2'097'153, true, false}, {0, false, true},
    };
    for (const Row& row : rows) EXPECT_EQ(Builder::bodyFits(row.bytes, row.withImage), row.fits) << row.bytes;
}

} // namespace
} // namespace nimbra::builderrequesttest
