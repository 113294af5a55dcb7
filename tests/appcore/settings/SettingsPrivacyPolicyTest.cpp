// The privacy page's decisions: the capture privacy pill and lines, and the
// screen paragraph over the service configuration and the on-screen
// guidance switch.

#include "appcore/settings/SettingsPrivacyPolicy.hpp"

#include <gtest/gtest.h>

#include "foundation/URL.hpp"

namespace nimbra::settingsprivacypolicytest {
namespace {

namespace Policy = SettingsPrivacyPolicy;
using Colour = SettingsPrivacyPill::Colour;

// A production-shaped configuration; a rollout profile comes only with the
// interactive profile, as the bundle check demands.
ManagedServiceConfiguration configuration(std::optional<ManagedNativeOptimizationProfile> profile = std::nullopt) {
    // Designated initialisers must follow the order in which the settings struct declares its
    // fields. The URL literals have to parse, because the results are dereferenced directly. The
    // default argument leaves both profiles empty; passing a profile fills both.
    return ManagedServiceConfiguration::make(ManagedServiceSettings{
        .cognitoOrigin = *URL::parse("https://nimbra.auth.us-east-1.amazoncognito.com"),
        .clientID = "4f2a9c1b7d",
        .callbackURL = *URL::parse("nimbra://auth/callback"),
        .apiBaseURL = *URL::parse("https://api.nimbra.example/v1"),
        .previewAssistantAPIBaseURL = std::nullopt,
        .testingIdentityProvider = std::nullopt,
        .interactiveAssistantProfile =
            profile ? std::optional(ManagedInteractiveAssistantProfile::claudeSonnetOCRV2) : std::nullopt,
        .testingAssistantLabel = std::nullopt,
        .testingMaximumOutputTokens = std::nullopt,
        .testingSwitches = {},
        .nativeOptimizationProfile = profile,
    });
}

// The rows cover the four combinations of the two flags. Availability is decided first: without it
// the enabled flag makes no difference, and both rows give the same "Unavailable" pill with the
// struck-out eye. Only an available and enabled switch gets the accent colour.
TEST(SettingsPrivacyPolicy, PillFollowsCapturePrivacy) {
    struct Row {
        bool enabled;
        bool available;
        SettingsPrivacyPill expected;
    };
    const Row rows[] = {
        {true, true, {"On", "eye", Colour::accent, "Capture privacy on"}},
        {false, true, {"Off", "eye", Colour::secondary, "Capture privacy off"}},
        {false, false, {"Unavailable", "eye.slash", Colour::secondary, "Capture privacy unavailable"}},
        // An unavailable switch never claims protection.
        {true, false, {"Unavailable", "eye.slash", Colour::secondary, "Capture privacy unavailable"}},
    };
    for (const Row& row : rows) {
        // The flags are the only name a row has. gtest prints them as words run together, so the
        // last row would be reported as "truefalse".
        EXPECT_EQ(Policy::pill(row.enabled, row.available), row.expected) << row.enabled << row.available;
    }
}

TEST(SettingsPrivacyPolicy, UnavailableCapturePrivacySaysWhyInsteadOfTheHints) {
    // The order matters, because whole lists are compared: the eye button line comes first, then
    // the compatibility line.
    const std::vector<std::string> hints{std::string(Policy::eyeButtonLine), std::string(Policy::compatibilityLine)};
    EXPECT_EQ(Policy::captureLines(true, std::nullopt), hints);
    // A given reason replaces both hints, so the list shrinks from two lines to one.
    EXPECT_EQ(Policy::captureLines(false, std::string("Not on this system.")),
              std::vector<std::string>{"Not on this system."});
    // Unavailable without a reason falls back to the hints, so the page is not left with an empty
    // list.
    EXPECT_EQ(Policy::captureLines(false, std::nullopt), hints);
}

// Three things decide the paragraph in turn. Without a configuration, or with one that has no
// optimisation profile, it is the image paragraph whatever the guidance switch says. With a
// profile it is the text paragraph, unless a pointer rollout profile, guidance and a pointer
// channel come together, which gives the screenshot paragraph.
TEST(SettingsPrivacyPolicy, ScreenParagraphTellsWhatLeavesTheComputer) {
    using Profile = ManagedNativeOptimizationProfile;
    const std::string_view image = Policy::screenImageParagraph;
    const std::string_view text = Policy::screenTextParagraph;
    const std::string_view screenshot = Policy::screenTextWithScreenshotParagraph;
    // The pointer flag comes last and has a default, so a row may leave it out and still be filled
    // by position. Only the rows without a pointer channel spell it out.
    struct Row {
        const char* name;
        std::optional<ManagedServiceConfiguration> configuration;
        bool guidance;
        std::string_view expected;
        // A pointer channel exists (guidance can show on this desktop).
        bool pointer = true;
    };
    // For latencyFlowV8, guidance on with a pointer gives the screenshot text; turning off either
    // one brings back the plain text. The screenContextV1 profile stays on the plain text even
    // with both on.
    const Row rows[] = {
        {"no configuration", std::nullopt, true, image},
        {"no profile, guidance off", configuration(), false, image},
        {"no profile, guidance on", configuration(), true, image},
        {"profile, guidance off", configuration(Profile::screenContextV1), false, text},
        {"profile, guidance on", configuration(Profile::screenContextV1), true, text},
        {"pointer rollout, guidance off", configuration(Profile::latencyFlowV8), false, text},
        {"pointer rollout v9, guidance off", configuration(Profile::latencyFlowV9), false, text},
        // Guidance sends a screenshot with every display capture.
        {"pointer rollout, guidance on", configuration(Profile::latencyFlowV8), true, screenshot},
        {"pointer rollout v9, guidance on", configuration(Profile::latencyFlowV9), true, screenshot},
        // Off X11 no pointer channel exists: nothing but text is sent.
        {"pointer rollout, guidance on, no pointer", configuration(Profile::latencyFlowV8), true, text, false},
        {"pointer rollout, guidance off, no pointer", configuration(Profile::latencyFlowV8), false, text, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Policy::screenParagraph(row.configuration, row.guidance, row.pointer), row.expected) << row.name;
    }
    // The rows compare the policy's constants with its own results, so a change of wording would
    // pass them unseen. This literal fixes the one paragraph that tells the user a screenshot is
    // sent.
    EXPECT_EQ(screenshot, "Screen awareness reads English text on this computer and sends that text with the request. "
                          "With on-screen guidance on, a screenshot of your display is sent too. A screen with no "
                          "readable text stops the request.");
}

} // namespace
} // namespace nimbra::settingsprivacypolicytest
