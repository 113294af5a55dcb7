#pragma once

// The audio setup view and the Audio & overlay and AI & notes pages over the
// signed-in application model: the capture fixture's model (real
// coordinator, fake capture service whose readiness the test sets), a sound
// settings launcher that records its calls, and helpers that deliver a
// readiness through the audio setup model's own check and show a widget.
//
//     readyToStart();
//     deliver(readiness(ReadinessState::permissionDenied, ReadinessState::ready));
//     auto* view = show(new AudioSetupView(model, model, model, true, AudioSetupView::Presentation::standard));

#include <memory>
#include <optional>
#include <string>

#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "appcore/app/AppModelCaptureFixture.hpp"
#include "appcore/settings/AudioSetupModel.hpp"
#include "appcore/settings/SoundSettingsLauncher.hpp"

namespace nimbra::gui::audiosetupfixture {

// Answers as the test says and counts the openings.
class RecordingLauncher final : public SoundSettingsLauncher {
public:
    bool available() const override { return found; }
    bool open() override {
        ++opens;
        return starts;
    }
    bool found = true;
    bool starts = true;
    int opens = 0;
};

inline CaptureReadiness readiness(ReadinessState microphone, ReadinessState computer,
                                  ReadinessState speech = ReadinessState::ready, std::string detail = {}) {
    return CaptureReadiness{{{AudioSourceKind::microphone, microphone, ""},
                             {AudioSourceKind::systemAudio, computer, ""}},
                            speech,
                            std::move(detail)};
}

class AudioSetupPagesTest : public appmodeltest::AppModelCaptureTest {
protected:
    void TearDown() override {
        onMain([&] { widget.reset(); });
        main.runUntilIdle();
        AppModelCaptureTest::TearDown();
    }

    // Signed in, started, the first readiness delivered, and the launcher set.
    void start() {
        readyToStart();
        onMain([&] { model->setSoundSettingsLauncher(launcher); });
    }

    // The fake capture service answers the next check with `given`; a check
    // runs through the audio setup model and delivers it.
    void deliver(const CaptureReadiness& given) {
        // A check the model started itself ends first.
        ASSERT_TRUE(runUntil([&] { return model->audioSetup()->phase() == AudioSetupPhase::idle; }));
        capture_->setReadiness(given);
        onMain([&] { model->audioSetup()->begin(false); });
        ASSERT_TRUE(runUntil([&] {
            return model->audioSetup()->phase() == AudioSetupPhase::idle && model->audioSetup()->readiness() == given;
        })) << "the readiness never arrived";
    }

    // Makes a page on the main executor (it subscribes to the model there).
    template <class F>
    auto make(F factory) {
        return onMain(factory);
    }

    // Shows `made` (which the fixture then owns) at `width` × `height`.
    template <class W>
    W* show(W* made, int width = 760, int height = 900) {
        onMain([&] {
            widget.reset(made);
            made->resize(width, height);
            made->show();
            QApplication::setActiveWindow(made);
        });
        main.runUntilIdle();
        return made;
    }

    void click(QWidget* target) {
        ASSERT_NE(target, nullptr);
        ASSERT_TRUE(onMain([&] { return target->isVisibleTo(widget.get()) && target->isEnabled(); }))
            << target->objectName().toStdString() << " cannot be clicked";
        onMain([&] { QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center()); });
        main.runUntilIdle();
    }

    bool shown(const QWidget* part) {
        return onMain([&] { return part != nullptr && part->isVisibleTo(widget.get()); });
    }

    std::string text(const QLabel* label) {
        return onMain([&] { return label->text().toStdString(); });
    }

    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
    std::unique_ptr<QWidget> widget;
};

} // namespace nimbra::gui::audiosetupfixture
