#pragma once

// The Active session page while a meeting is being prepared and none is
// active yet: what is happening, what it means for the audio and the
// previous meeting, and "Cancel preparation" beside a spinner. After a
// cancellation request its texts say so and the button waits disabled.
//
//     auto* panel = new ConsolePreparationPanel([&] { model->dispatchStopSession(false); });
//     panel->apply(model->sessionPreparationCancellationRequested(), model->canCancelSessionPreparation());
//
// Object names for tests: "preparationTitle", "preparationDetail", "cancelPreparation".
//
// Thread-safety: GUI thread only.

#include <functional>

#include <QtWidgets/QWidget>

class QLabel;
class QPushButton;

namespace nimbra::gui {

class ConsolePreparationPanel final : public QWidget {
    Q_OBJECT

public:
    static constexpr int inset = 32;
    static constexpr int spacing = 16;

    explicit ConsolePreparationPanel(std::function<void()> cancel, QWidget* parent = nullptr);
    ~ConsolePreparationPanel() override;

    void apply(bool cancellationRequested, bool canCancel);

private:
    std::function<void()> cancel_;
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};

} // namespace nimbra::gui
