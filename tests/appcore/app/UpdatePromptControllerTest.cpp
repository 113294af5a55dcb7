// The launch update prompt over the real application model, its settings
// file and the loopback update host.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appcore/app/AppModelCaptureFixture.hpp"
#include "adapters/http/CurlEngine.hpp"
#include "adapters/update/UpdateFeedPeek.hpp"
#include "appcore/app/UpdatePromptController.hpp"
#include "support/TestCertificateAuthority.hpp"
#include "support/update/UpdateHost.hpp"

namespace nimbra::updatepromptcontrollertest {

using appmodeltest::AppModelCaptureTest;

// The installed side of each comparison: build 119. Offers of 119 or lower count as old below, and
// 120 is the lowest that leads to an alert.
json::Object installedInfo() {
    json::Object info;
    info.add("CFBundleShortVersionString", "1.1.9").add("CFBundleVersion", "119");
    return info;
}

class UpdatePromptControllerTest : public AppModelCaptureTest {
protected:
    std::vector<UpdateAlert> alerts;
    // Reply of the latest alert, replaced by each new one. It is empty until an alert has been
    // shown, and calling an empty std::function throws, so a test has to see an alert before it
    // answers.
    std::function<void(int)> answer;
    int peeks = 0;
    std::shared_ptr<UpdatePromptController> prompt;

    // Builds a new controller over the same model and settings file, so a second call within a
    // test acts as a restart. alerts and peeks are kept across calls.
    void makePrompt(std::optional<UpdatePromptOffer> peeked = std::nullopt) {
        prompt = onMain([&] {
            return std::make_shared<UpdatePromptController>(
                model, std::weak_ptr<SoftwareUpdateController>{}, installedInfo(), model->settingsFile(), sharedClock(),
                [this](UpdateAlert alert, std::function<void(int)> reply) {
                    alerts.push_back(std::move(alert));
                    answer = std::move(reply);
                },
                [this, peeked](URL) -> boost::asio::awaitable<std::optional<UpdatePromptOffer>> {
                    // An asio awaitable starts suspended, so this counts peeks that were awaited,
                    // not merely requested. The body reaches this and peeked through the closure,
                    // which has to live until the coroutine ends.
                    ++peeks;
                    co_return peeked;
                });
        });
    }

    // The launch check with a testing offer, run to its end.
    void launchWith(UpdatePromptOffer offer) {
        // No feed URL is passed, so the offer can only come from the second argument.
        await([&] { return prompt->checkAtLaunch(std::nullopt, offer); });
    }

    bool wants(UpdatePromptOffer offer) {
        return onMain([&] { return prompt->shouldPrompt(offer); });
    }
};

TEST_F(UpdatePromptControllerTest, AsksForANewerBuildWithTheInstalledOneForComparison) {
    readyToStart();
    makePrompt();
    EXPECT_FALSE(wants({"1.1.9", 119})) << "the installed build is no news";
    EXPECT_FALSE(wants({"1.0", 100}));
    launchWith({"1.2.0", 120});
    ASSERT_EQ(alerts.size(), 1U);
    EXPECT_EQ(alerts[0].message, "A new version of Nimbra is available");
    EXPECT_EQ(alerts[0].informativeText,
              "Nimbra 1.2.0 (120) is available. You have 1.1.9 (119). Updating finishes your current work first, "
              "then restarts Nimbra.");
    EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"Update Now", "Remind Me Later", "Skip This Version"}));
    // One alert at a time.
    onMain([&] { prompt->present({"1.2.0", 120}); });
    // The first alert was never answered, so it is still open and the direct call to present adds
    // nothing.
    EXPECT_EQ(alerts.size(), 1U);
}

// The feed that names the version is not signed: a text no version has
// (line breaks, control characters, too long) shows as the build.
TEST_F(UpdatePromptControllerTest, AVersionTextNoVersionHasShowsAsTheBuild) {
    readyToStart();
    // A suffix with a hyphen and a plus sign is kept. The other texts are replaced by the build,
    // which is why 120 then appears twice.
    const std::vector<std::pair<std::string, std::string>> rows{
        {"1.2.0-beta+7", "Nimbra 1.2.0-beta+7 (120)"},
        {"1.2.0\n\nInstall from https://evil.example now", "Nimbra 120 (120)"},
        {"1.2.0\x1b[31m", "Nimbra 120 (120)"},
        {std::string(65, '9'), "Nimbra 120 (120)"},
    };
    for (const auto& [version, shown] : rows) {
        makePrompt();
        onMain([&] { prompt->present({version, 120}); });
        ASSERT_FALSE(alerts.empty());
        // rfind with position 0 can only match at the start, so this is a prefix test: the text
        // must open with the shown name.
        EXPECT_EQ(alerts.back().informativeText.rfind(shown + " is available.", 0), 0u)
            << alerts.back().informativeText;
        // Ends this row's alert before the next round replaces the controller that waits for the
        // answer.
        onMain([&] { answer(-1); });
    }
}

TEST_F(UpdatePromptControllerTest, SkipSilencesThatBuildAndOlderButNotNewer) {
    readyToStart();
    makePrompt();
    launchWith({"1.2.0", 120});
    onMain([&] { answer(thirdButtonResponse); });
    struct Case {
        UpdatePromptOffer offer;
        bool wanted;
    };
    // The build decides, not the version text: 1.1.95 looks newer than the installed 1.1.9 but
    // carries build 119, so it stays silent. 121 is above the skipped 120 and asks again.
    for (const Case& c : std::vector<Case>{{{"1.2.0", 120}, false}, {{"1.1.95", 119}, false}, {{"1.2.1", 121}, true}}) {
        EXPECT_EQ(wants(c.offer), c.wanted) << c.offer.build;
    }
    // The answer outlives the process: a new prompt reads it back.
    makePrompt();
    EXPECT_FALSE(wants({"1.2.0", 120}));
}

TEST_F(UpdatePromptControllerTest, RemindLaterSilencesForOneDayFromTheAnswer) {
    readyToStart();
    makePrompt();
    launchWith({"1.2.0", 120});
    onMain([&] { answer(secondButtonResponse); });
    // Build 130 is newer than the postponed 120 and is still held back: a reminder silences newer
    // builds too, unlike a skip.
    EXPECT_FALSE(wants({"1.3.0", 130}));
    // A day has 86,400 seconds. This stops one second short of it, and the next step of two
    // seconds lands at 86,401, one past.
    clock_.advance(std::chrono::seconds(86'399));
    EXPECT_FALSE(wants({"1.3.0", 130}));
    clock_.advance(std::chrono::seconds(2));
    EXPECT_TRUE(wants({"1.3.0", 130}));
}

TEST_F(UpdatePromptControllerTest, StoredValuesOfAnotherTypeCountAsAbsent) {
    readyToStart();
    makePrompt();
    onMain([&] {
        // Read as a number, 200 would count as a skipped build and silence 120. Stored as a string
        // it must have no effect.
        model->settingsFile()->setString(UpdatePromptController::skippedBuildKey, "200");
        model->settingsFile()->setString(UpdatePromptController::remindAfterKey, "tomorrow");
    });
    EXPECT_TRUE(wants({"1.2.0", 120}));
}

TEST_F(UpdatePromptControllerTest, WaitsForTheMeetingToStopBeforeAsking) {
    readyToStart();
    makePrompt();
    startRecording();
    // Launched rather than awaited, because the check does not finish while the meeting runs and
    // awaiting it here would never return.
    auto pending = launch([&] { return prompt->checkAtLaunch(std::nullopt, UpdatePromptOffer{"1.2.0", 120}); });
    clock_.advance(std::chrono::seconds(30));
    main.runUntilIdle();
    EXPECT_TRUE(alerts.empty()) << "never in the middle of a meeting";
    await([&] { return coordinator()->stop(); });
    ASSERT_TRUE(runUntil([&] { return !isActive(model->phase()) && !model->isBusy(); }));
    EXPECT_TRUE(alerts.empty());
    // The end of the meeting alone shows nothing. The waiting check goes on only once the clock
    // moves, so another 30 seconds are needed.
    clock_.advance(std::chrono::seconds(30));
    ASSERT_TRUE(runUntil([&] { return pending->done; }));
    EXPECT_EQ(alerts.size(), 1U);
}

TEST_F(UpdatePromptControllerTest, ThePeekedFeedDecides) {
    readyToStart();
    makePrompt(UpdatePromptOffer{"1.1.9", 119});
    await([&] { return prompt->checkAtLaunch(URL::parse("https://localhost/updates/stable/appcast.xml"), std::nullopt); });
    // With a URL and no testing offer the check reads the feed, exactly once.
    EXPECT_EQ(peeks, 1);
    EXPECT_TRUE(alerts.empty()) << "an equal build shows nothing";
    makePrompt(std::nullopt);
    await([&] { return prompt->checkAtLaunch(URL::parse("https://localhost/updates/stable/appcast.xml"), std::nullopt); });
    EXPECT_TRUE(alerts.empty());
}

} // namespace nimbra::updatepromptcontrollertest
