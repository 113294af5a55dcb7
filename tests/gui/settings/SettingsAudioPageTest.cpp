// The Audio & overlay page over the signed-in model: showing it writes no
// opacity (a stored value off the slider's steps stays stored), the slider
// writes each position it is moved to and takes a refused value back, the
// slider and its caption follow reduce transparency and the compositing
// manager live, the reduce-transparency choice is kept in the user
// defaults, and the show-on-start switch and the overlay button act on the
// model and follow it.

#include <gtest/gtest.h>

#include <QtWidgets/QSlider>

#include "adapters/settings/SettingsFile.hpp"
#include "appcore/settings/OverlayOpacityPolicy.hpp"
#include "gui/settings/AudioSetupView.hpp"
#include "gui/settings/OverlayOpacitySettingsView.hpp"
#include "gui/settings/SettingsAudioPage.hpp"
#include "gui/settings/SettingsPieces.hpp"
#include "gui/settings/AudioSetupFixture.hpp"

namespace nimbra::gui::settingsaudiopagetest {
namespace {

using namespace audiosetupfixture;

class SettingsAudioPageTest : public AudioSetupPagesTest {
protected:
    SettingsAudioPage* open(bool compositing, int width = 760) {
        page = show(make([&] { return new SettingsAudioPage(model->areas()); }), width, 1200);
        onMain([&] { page->setCompositing(compositing); });
        main.runUntilIdle();
        return page;
    }

    // Preference documents written to the workspace since exchange `first`.
    std::size_t preferenceWritesSince(std::size_t first) {
        std::size_t count = 0;
        for (const auto& exchange : server().exchangesSince(first)) {
            if (exchange.action == "put" && exchange.request.body.find("backgroundOpacity") != std::string::npos) {
                ++count;
            }
        }
        return count;
    }

    std::string caption() { return text(page->opacity()->captionLabel()); }

    SettingsAudioPage* page = nullptr;
};

TEST_F(SettingsAudioPageTest, ShowingWritesNoOpacity) {
    start();
    onMain([&] { model->setOverlayBackgroundOpacity(0.63); });
    ASSERT_TRUE(runUntil([&] { return model->overlayBackgroundOpacity() == 0.63; }));
    main.runUntilIdle();
    const std::size_t before = server().exchanges().size();
    open(true);
    onMain([&] { page->refresh(); });
    main.runUntilIdle();
    QSlider* slider = page->opacity()->slider();
    EXPECT_EQ(onMain([&] { return slider->value(); }), 13);
    EXPECT_EQ(text(page->opacity()->percentLabel()), "63%");
    EXPECT_EQ(onMain([&] { return slider->accessibleDescription().toStdString(); }), "63%");
    EXPECT_EQ(onMain([&] { return model->overlayBackgroundOpacity(); }), 0.63) << "showing the page wrote the opacity";
    EXPECT_EQ(preferenceWritesSince(before), 0U);
}

TEST_F(SettingsAudioPageTest, TheSliderWritesEachPositionAndTakesARefusalBack) {
    start();
    open(true);
    QSlider* slider = page->opacity()->slider();
    ASSERT_TRUE(onMain([&] { return slider->isEnabled(); }));
    struct Row {
        int position;
        double written;
        const char* percent;
    };
    for (const Row& row : {Row{14, 0.7, "70%"}, Row{4, 0.2, "20%"}, Row{20, 1.0, "100%"}, Row{9, 0.45, "45%"}}) {
        onMain([&] { slider->setValue(row.position); });
        main.runUntilIdle();
        EXPECT_EQ(onMain([&] { return model->overlayBackgroundOpacity(); }), row.written) << row.position;
        EXPECT_EQ(text(page->opacity()->percentLabel()), row.percent);
    }

    // While the account changes, the model takes no preference: the slider
    // goes back to the stored value.
    onMain([&] { model->setCloudWorkspaceChanging(true); });
    onMain([&] { slider->setValue(16); });
    main.runUntilIdle();
    const double held = onMain([&] { return model->overlayBackgroundOpacity(); });
    EXPECT_EQ(onMain([&] { return slider->value(); }), OverlayOpacityPolicy::position(held));
    onMain([&] { model->setCloudWorkspaceChanging(false); });
}

TEST_F(SettingsAudioPageTest, TheSliderFollowsReduceTransparencyAndTheCompositorLive) {
    start();
    open(true);
    QSlider* slider = page->opacity()->slider();
    auto* reduce = page->reduceTransparencyRow();
    EXPECT_EQ(onMain([&] { return reduce->titleLabel()->text().toStdString(); }), "Reduce transparency");
    EXPECT_EQ(text(reduce->detailLabel()), "Use solid backgrounds instead of translucent ones.");
    EXPECT_FALSE(onMain([&] { return reduce->toggle()->isChecked(); })) << "reduce transparency is off by default";
    EXPECT_EQ(caption(), "Changes apply immediately. Text and buttons stay fully visible.");

    click(reduce->toggle());
    EXPECT_TRUE(onMain([&] { return model->reduceTransparency(); }));
    EXPECT_FALSE(onMain([&] { return slider->isEnabled(); }));
    EXPECT_EQ(caption(), "Reduce transparency is on. The overlay uses a solid background.");
    // Kept in the user defaults for the next start.
    EXPECT_EQ(SettingsFile(folder_ / "settings.json").boolValue(AppModel::reduceTransparencyKey), true);

    // Turned off elsewhere: the page follows without being made again.
    onMain([&] { model->setReduceTransparency(false); });
    main.runUntilIdle();
    EXPECT_TRUE(onMain([&] { return slider->isEnabled() && !reduce->toggle()->isChecked(); }));

    // The compositing manager goes and comes back.
    onMain([&] { page->setCompositing(false); });
    EXPECT_FALSE(onMain([&] { return slider->isEnabled(); }));
    EXPECT_EQ(caption(), "No compositing manager is running. The overlay uses a solid background.");
    onMain([&] { page->setCompositing(true); });
    EXPECT_TRUE(onMain([&] { return slider->isEnabled(); }));
}

TEST_F(SettingsAudioPageTest, ShowOnStartAndTheOverlayButton) {
    start();
    open(true);
    auto* showOnStart = page->showOnStartSwitch();
    EXPECT_EQ(onMain([&] { return showOnStart->accessibleName().toStdString(); }), "Show overlay when a meeting starts");
    const bool before = onMain([&] { return model->showOverlayOnStart(); });
    click(showOnStart);
    EXPECT_EQ(onMain([&] { return model->showOverlayOnStart(); }), !before);
    EXPECT_EQ(onMain([&] { return showOnStart->isChecked(); }), !before);

    auto* button = page->overlayButton();
    const bool visible = onMain([&] { return model->overlayIsVisible(); });
    EXPECT_EQ(onMain([&] { return button->text().toStdString(); }), visible ? "Hide overlay" : "Show overlay");
    click(button);
    EXPECT_EQ(onMain([&] { return model->overlayIsVisible(); }), !visible);
    EXPECT_EQ(onMain([&] { return button->text().toStdString(); }), visible ? "Show overlay" : "Hide overlay");
    // Changed elsewhere (a shortcut): the label follows.
    onMain([&] { model->toggleOverlay(); });
    main.runUntilIdle();
    EXPECT_EQ(onMain([&] { return button->text().toStdString(); }), visible ? "Hide overlay" : "Show overlay");
}

TEST_F(SettingsAudioPageTest, NarrowRowsStack) {
    start();
    open(true, 760);
    EXPECT_TRUE(onMain([&] { return page->visibilityRow()->horizontal(); }));
    EXPECT_TRUE(onMain([&] { return page->opacity()->row()->horizontal(); }));
    onMain([&] { page->resize(300, 1400); });
    main.runUntilIdle();
    EXPECT_FALSE(onMain([&] { return page->visibilityRow()->horizontal(); }));
    EXPECT_FALSE(onMain([&] { return page->opacity()->row()->horizontal(); }));
}

} // namespace
} // namespace nimbra::gui::settingsaudiopagetest
