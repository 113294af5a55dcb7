// Pictures of the audio setup view (ready and needing repair), the Audio &
// overlay page (with and without a compositing manager, wide and narrow)
// and the AI & notes page (wide and narrow), each over the signed-in model
// and each checked for what it must show.

#include <gtest/gtest.h>

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QSlider>

#include "gui/look/NimbraTheme.hpp"
#include "gui/screenshots/ModelScreenshot.hpp"
#include "gui/settings/AudioSetupView.hpp"
#include "gui/settings/OverlayOpacitySettingsView.hpp"
#include "gui/settings/SettingsAIPage.hpp"
#include "gui/settings/SettingsAudioPage.hpp"
#include "gui/settings/SettingsPieces.hpp"
#include "gui/settings/AudioSetupFixture.hpp"

namespace nimbra::gui::audiosetupscreenshotstest {
namespace {

using namespace audiosetupfixture;
using enum ReadinessState;
using Source = AudioSourceKind;

// The page on the theme's background with the shell's page margins.
class AudioSetupPagesScreenshots : public AudioSetupPagesTest {
protected:
    // Puts the page into a holder and shows that. The fixture's widget then owns the holder, and
    // through it the page, so the returned pointer is good until the next show or the teardown.
    template <class Page>
    Page* frame(Page* page, int width, int height) {
        auto* holder = new QWidget();
        holder->setAutoFillBackground(true);
        QPalette palette = holder->palette();
        palette.setColor(QPalette::Window, NimbraTheme::background());
        holder->setPalette(palette);
        auto* column = new QVBoxLayout(holder);
        // The side margins take 64 pixels, so a 640 wide frame leaves 576 for the page.
        column->setContentsMargins(32, 30, 32, 24);
        page->setParent(holder);
        column->addWidget(page);
        show(holder, width, height);
        return page;
    }

    // The picture ends below the page's content: the frame is cut to the
    // height its content needs at its width (never shorter, so nothing is cut).
    void keep(const std::string& name) {
        // Resizing, measuring and grabbing happen in one call on the main executor, so no other
        // work queued there comes between them.
        onMain([&] {
            QLayout* column = widget->layout();
            const int width = widget->width();
            // Wrapped text needs more height the narrower it gets, so the layout is asked for the
            // height at the current width. The height given to frame is thus just a starting size.
            widget->resize(width, column->hasHeightForWidth() ? column->totalHeightForWidth(width)
                                                              : column->totalSizeHint().height());
            // Lets the new size reach the children before their places are measured.
            QApplication::processEvents();
            for (QWidget* child : widget->findChildren<QWidget*>()) {
                if (!child->isVisible()) continue;
                // Compares the child's lower edge in the frame's coordinates: one at y = 500 with
                // height 40 ends at 540 and needs a frame at least that high. Nested children are
                // checked as well, and hidden ones are passed over since their geometry may be
                // stale.
                EXPECT_LE(child->mapTo(widget.get(), QPoint(0, child->height())).y(), widget->height())
                    << name << ": " << child->objectName().toStdString() << " is cut";
            }
            (void)guitest::keepModelScreenshot(*widget, name);
        });
    }
};

TEST_F(AudioSetupPagesScreenshots, AudioSetupStandardReady) {
    start();
    // The microphone is ready and computer audio is authorized at the start of a meeting, a state
    // that has its own text but still counts as the ready picture.
    deliver(readiness(ready, authorizationAtStart));
    auto* view = frame(make([&] { return new AudioSetupView(model, model, model, false, AudioSetupView::Presentation::standard); }), 640, 560);
    EXPECT_EQ(onMain([&] { return view->checkButton()->text().toStdString(); }), "Recheck availability");
    EXPECT_EQ(text(view->parts(Source::systemAudio).repairText),
              "The sound server provides computer audio when you start a meeting.");
    keep("audio-setup-standard");
}

TEST_F(AudioSetupPagesScreenshots, AudioSetupHomeNeedsRepair) {
    start();
    deliver(readiness(permissionDenied, permissionRestricted));
    auto* view = frame(make([&] { return new AudioSetupView(model, model, model, true, AudioSetupView::Presentation::standard); }), 560, 240);
    // Goes through the fixture's click, which fails the test if the button is hidden or disabled.
    // The recording launcher answers, so no real settings program opens, and the notice checked
    // next appears.
    click(view->parts(Source::microphone).openSettings);
    EXPECT_EQ(text(view->settingsNoticeLabel()),
              "Check the input and output devices and their volume, then return here.");
    keep("audio-setup-home-repair");
}

TEST_F(AudioSetupPagesScreenshots, AudioPageWithCompositor) {
    start();
    // The microphone's missing permission is what the allow button below is checked for; the
    // speech assets are missing too, with a detail text.
    deliver(readiness(permissionRequired, ready, assetsRequired, "Fetch the English speech model."));
    auto* page = frame(make([&] { return new SettingsAudioPage(model->areas()); }), 760, 1180);
    // Set by hand, so the picture does not hang on what the test display happens to run. Pending
    // work then finishes before the slider is looked at.
    onMain([&] { page->setCompositing(true); });
    main.runUntilIdle();
    EXPECT_TRUE(onMain([&] { return page->opacity()->slider()->isEnabled(); }));
    EXPECT_TRUE(shown(page->audioSetup()->parts(Source::microphone).allowAccess));
    keep("settings-audio");
}

TEST_F(AudioSetupPagesScreenshots, AudioPageWithoutCompositorNarrow) {
    start();
    // The frame is 420 wide, which leaves the page 356 after the margins. That is narrow enough
    // for the visibility row to stop being horizontal, as checked below.
    auto* page = frame(make([&] { return new SettingsAudioPage(model->areas()); }), 420, 1500);
    onMain([&] { page->setCompositing(false); });
    main.runUntilIdle();
    EXPECT_FALSE(onMain([&] { return page->opacity()->slider()->isEnabled(); }));
    EXPECT_EQ(text(page->opacity()->captionLabel()),
              "No compositing manager is running. The overlay uses a solid background.");
    EXPECT_FALSE(onMain([&] { return page->visibilityRow()->horizontal(); }));
    keep("settings-audio-narrow");
}

TEST_F(AudioSetupPagesScreenshots, AIPage) {
    // Calls readyToStart itself, not start, in order to pass a profile; the sound settings
    // launcher is therefore not set here. With this profile the guidance row is there to be read.
    readyToStart({.profile = ManagedNativeOptimizationProfile::latencyFlowV8});
    auto* page = frame(make([&] { return new SettingsAIPage(model, model, model, model); }), 760, 1000);
    EXPECT_EQ(text(page->guidanceRow()->detailLabel()), "On-screen guidance needs an X11 session.");
    keep("settings-ai");
}

TEST_F(AudioSetupPagesScreenshots, AIPageNarrow) {
    start();
    auto* page = frame(make([&] { return new SettingsAIPage(model, model, model, model); }), 420, 1100);
    // With the default profile from start the guidance row is hidden, the counterpart of the wide
    // picture above.
    EXPECT_FALSE(shown(page->guidanceRow()));
    keep("settings-ai-narrow");
}

} // namespace
} // namespace nimbra::gui::audiosetupscreenshotstest
