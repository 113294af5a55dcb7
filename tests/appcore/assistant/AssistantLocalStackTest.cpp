// The app's own assistant client against a real local service stack that
// has no upstream yet: what the user is told names the stack's settings
// file and what to put there, not that the account has no AI assistance.

#include <curl/curl.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "adapters/http/CurlGlobal.hpp"
#include "adapters/http/LocalServiceTrust.hpp"
#include "adapters/provider/OpenAIAssistantProvider.hpp"
#include "appcore/assistant/AssistantLocalServices.hpp"
#include "appcore/assistant/AssistantRequestCardPolicy.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "domain/Account.hpp"
#include "domain/AssistantFixtures.hpp"
#include "domain/AssistantRuntime.hpp"
#include "foundation/Crypto.hpp"
#include "foundation/json/Json.hpp"
#include "services/local/LocalServiceStack.hpp"
#include "support/FakeAccountAuthenticating.hpp"
#include "adapters/provider/ProviderTransportTestSupport.hpp"

namespace nimbra::assistantlocalstacktest {
namespace {

using namespace std::chrono_literals;
using Code = AssistantFailureCode;

// Curl's write callback. The bytes are not null-terminated, so the length is passed explicitly,
// and the full count must be returned because curl treats any other number as a write error and
// aborts the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// One request; the body, or empty when it did not answer 200.
std::string fetch(const std::string& url, const std::filesystem::path& authority,
                  const std::optional<std::string>& form = std::nullopt) {
    std::string body;
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // With no authority given, curl keeps its default trust settings. The plain HTTP sign-in page
    // uses that case; the HTTPS token endpoint needs the stack's own authority.
    if (!authority.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, authority.c_str());
    if (form) {
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        // Setting the fields turns the request into a POST. Curl keeps the pointer without
        // copying, so the form string has to stay alive until the transfer is done.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, form->c_str());
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
    long status = 0;
    // The status stays 0 when the transfer itself fails, so a connection error and a non-200
    // answer both come back as an empty body.
    if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Curl only borrows the header list, so it is freed after the transfer has run.
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    return status == 200 ? body : std::string();
}

// Returns what follows the first "name=" up to an ampersand or a double quote, so the code can be
// cut out of a link inside a page: code=abc&state=1 gives abc. With neither terminator the count
// is huge and substr stops at the end of the text. An absent name gives an empty string.
std::string queryValue(const std::string& text, const std::string& name) {
    const std::size_t start = text.find(name + "=");
    if (start == std::string::npos) return {};
    const std::size_t from = start + name.size() + 1;
    return text.substr(from, text.find_first_of("&\"", from) - from);
}

// The local account's access token: the browser's step on the sign-in page,
// then the app's token exchange.
std::string signIn(const services::LocalServiceStack& stack) {
    // The PKCE secret, within the standard's 43 to 128 characters. The authorize request carries
    // only its SHA-256 in base64url, and the token request must send this same string for the two
    // to match.
    const std::string verifier(64, 'v');
    const std::string page =
        fetch("http://127.0.0.1:" + std::to_string(stack.signInPagePort()) +
                  "/oauth2/authorize?response_type=code&client_id=nimbralocal"
                  "&redirect_uri=nimbra%3A%2F%2Fauth%2Fcallback&code_challenge_method=S256&code_challenge=" +
                  crypto::base64URLEncode(crypto::sha256(verifier)) + "&state=state-1",
              {});
    // Exchanges the code found in the page for a token. The redirect address is repeated exactly
    // as in the authorize request, since OAuth ties the code to it.
    const std::string token =
        fetch("https://127.0.0.1:" + std::to_string(stack.identityPort()) + "/oauth2/token",
              stack.certificateAuthorityFile(),
              "grant_type=authorization_code&code=" + queryValue(page, "code") +
                  "&redirect_uri=nimbra%3A%2F%2Fauth%2Fcallback&code_verifier=" + verifier + "&client_id=nimbralocal");
    if (token.empty()) throw std::runtime_error("the local account did not sign in");
    return json::getString(*json::parse(token).asObject().find("access_token"));
}

// A configuration of the production shape; the stack answers on loopback.
ManagedServiceConfiguration serviceConfiguration() {
    return ManagedServiceConfiguration::make(ManagedServiceSettings{
        .cognitoOrigin = *URL::parse("https://nimbra.auth.us-east-1.amazoncognito.com"),
        .clientID = "4f2a9c1b7d",
        .callbackURL = *URL::parse("nimbra://auth/callback"),
        .apiBaseURL = *URL::parse("https://api.nimbra.example/v1"),
        .previewAssistantAPIBaseURL = std::nullopt,
        .testingIdentityProvider = std::nullopt,
        .interactiveAssistantProfile = ManagedInteractiveAssistantProfile::claudeSonnetOCRV2,
        .testingAssistantLabel = std::nullopt,
        .testingMaximumOutputTokens = std::nullopt,
        .testingSwitches = {},
        .nativeOptimizationProfile = ManagedNativeOptimizationProfile::latencyFlowV9,
    });
}

// Gives each test its own temporary folder, curl's global setup and an I/O thread to run
// coroutines on.
class AssistantLocalStackTest : public ::testing::Test {
protected:
    AssistantLocalStackTest() {
        // The template must be a writable string, because mkdtemp replaces the trailing X
        // characters in place; the folder's real name is read from it afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-local-assistant-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
    }
    ~AssistantLocalStackTest() override {
        // The installed trust is not held by the fixture, so without this reset it would carry
        // over to later tests in the same process.
        http::installLocalServiceTrust(std::nullopt);
        std::filesystem::remove_all(dir_);
    }

    // Declared first so that it is destroyed last, after the I/O thread.
    http::CurlGlobal curl_;
    std::filesystem::path dir_;
    providertest::IoThread io_;
};

TEST_F(AssistantLocalStackTest, WithoutAnUpstreamTheUserIsToldWhatToPutInTheSettingsFile) {
    // The stack's settings file sits beside the app's, as the program's
    // defaults have it.
    const std::filesystem::path settingsFolder = dir_ / "config" / "nimbra";
    services::LocalServiceStack stack(
        {.dataDirectory = dir_ / "data", .configurationFile = settingsFolder / "local-services.json"});
    // Everything below depends on the stack having no upstream; the test itself writes nothing to
    // the settings file path.
    ASSERT_FALSE(stack.assistantConfigured());
    const std::string token = signIn(stack);

    // The app as a bundle made for the stack runs it: the stack's authority
    // and ports, for the API's loopback name.
    const http::LocalServiceTrust trust{
        .certificateAuthorityFile = stack.certificateAuthorityFile().string(),
        .connectTo = {"localhost:443:127.0.0.1:" + std::to_string(stack.apiPort())},
    };
    http::installLocalServiceTrust(trust);
    auto gate = std::make_shared<ApplicationWorkGate>();
    OpenAIAssistantProvider::TestingHooks hooks;
    hooks.managedConfiguration = serviceConfiguration();
    // The account object is a fake, but the token it is given was issued by the running stack.
    hooks.account = std::make_shared<testing::FakeAccountAuthenticating>(token, std::string(services::LocalServiceStack::accountSubject));
    hooks.workGate = gate;
    OpenAIAssistantProviderEnvironment environment;
    // Carries no port, so HTTPS implies 443, which is what the connectTo entry matches. Another
    // host or port would not be redirected to the stack.
    environment.managedBaseURLForTesting = *URL::parse("https://localhost/");
    auto provider = OpenAIAssistantProvider::make(io_.executor(), std::move(hooks), environment);

    AssistantContextSnapshot context = assistanttest::meetingSnapshot(2, false);
    context.question.text = "What was decided?";
    const AssistantModelConfiguration model{AssistantProviderKind::managedService, "managed-default", 900, 45.5};
    // The captures live in the lambda object and not in the coroutine's frame, so the lambda is
    // kept in a named variable that outlasts the run.
    auto asking = [provider, context, model]() -> boost::asio::awaitable<void> {
        // No temporaries inside the co_await (g++ 12).
        const CancellationToken cancellation;
        auto stream = co_await provider->stream(context, model, cancellation);
        // Reads the stream to its end and ignores the events, so a failure surfaces whether it is
        // raised on opening the stream or while reading it.
        while (co_await stream.next()) {
        }
    };
    const std::optional<Code> code = providertest::failureOf([&] { providertest::run(io_.io(), asking()); });
    // Stops the test here on a mismatch, because the code is dereferenced below.
    ASSERT_EQ(code, Code::accessDenied);

    // Only the app's own settings path is passed in; the message is expected to name
    // local-services.json in that same folder.
    const auto files = assistantLocalServicesFor(trust, settingsFolder / "settings.json");
    const std::string said = AssistantRequestCardPolicy::failureText(*code, AssistantProviderKind::managedService, files);
    // The setting names are searched for with their quotation marks, so the message has to show
    // them as they are written in JSON.
    for (const std::string& needed : {(settingsFolder / "local-services.json").string(),
                                      std::string("\"upstreamResponsesURL\""), std::string("\"upstreamAPIKey\""),
                                      std::string("\"upstreamModel\"")}) {
        EXPECT_NE(said.find(needed), std::string::npos) << needed << " in: " << said;
    }
    // The same failure code has a general account message, which must not appear when the local
    // stack's files are known.
    EXPECT_EQ(said.find("not available for this account"), std::string::npos) << said;
    // Without the stack the code keeps its own words.
    EXPECT_EQ(AssistantRequestCardPolicy::failureText(*code, AssistantProviderKind::managedService, std::nullopt),
              "AI assistance is not available for this account.");
}

} // namespace
} // namespace nimbra::assistantlocalstacktest
