#pragma once

// The app's own alert: the question as a bold heading, the explanation
// below it at a readable measure, and the buttons in the desktop's order
// (a `QDialogButtonBox` lays them out). No clip-art icon: the heading
// says what is at stake. A destructive choice is drawn in the recording
// red and is never the default, so Return never destroys anything; the
// default is the one set, else the first accepting button, else the
// escape button.
//
//     auto* alert = new NimbraAlert(tr("Delete this meeting?"), tr("Its notes go too."), window());
//     QPushButton* cancel = alert->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
//     QPushButton* remove = alert->addButton(tr("Delete"), QDialogButtonBox::DestructiveRole);
//     alert->setEscapeButton(cancel);
//     connect(alert, &NimbraAlert::buttonClicked, …);   // or read clickedButton() on finished
//     alert->open();                                    // window-modal over its parent
//
// A button click reports `buttonClicked` and finishes the alert (accepted
// for an accepting or destructive button, rejected otherwise). Escape
// clicks the escape button; closing the window finishes rejected with the
// escape button as `clickedButton()` but no `buttonClicked`. Without an
// escape button (never guessed: "Quit" may be the only rejecting one),
// Escape and closing finish with no button pressed.
//
// Thread-safety: GUI thread only.

#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>

class QLabel;
class QPushButton;

namespace nimbra::gui {

class NimbraAlert final : public QDialog {
    Q_OBJECT

public:
    // The measure of the text, and the least width of a button.
    static constexpr int textWidth = 360;
    static constexpr int minimumButtonWidth = 96;
    static constexpr int margin = 24;

    // `body` may be empty. Both are plain text, never markup or links. The
    // window title is the heading until set otherwise.
    NimbraAlert(const QString& heading, const QString& body, QWidget* parent = nullptr);
    ~NimbraAlert() override;

    QString heading() const;
    QString body() const;
    void setBody(const QString& body);

    // Adds a button titled `text`; `role` places it (accept, reject,
    // destructive…) and decides how the alert finishes.
    QPushButton* addButton(const QString& text, QDialogButtonBox::ButtonRole role);
    QList<QAbstractButton*> buttons() const;
    QDialogButtonBox::ButtonRole buttonRole(QAbstractButton* button) const;
    bool isDestructive(QAbstractButton* button) const {
        return buttonRole(button) == QDialogButtonBox::DestructiveRole;
    }

    // The button Return presses. A destructive button is refused (the
    // default stays as it was).
    void setDefaultButton(QPushButton* button);
    QPushButton* defaultButton() const;
    void setEscapeButton(QAbstractButton* button);
    QAbstractButton* escapeButton() const;
    // The button that finished the alert, if any.
    QAbstractButton* clickedButton() const { return clicked_; }

    void reject() override;
    void setVisible(bool visible) override;

Q_SIGNALS:
    void buttonClicked(QAbstractButton* button);

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void press(QAbstractButton* button);
    void settleDefault();
    // Each text as tall as it wraps in the font the style sheet gave it.
    void fitTexts();

    QLabel* heading_ = nullptr;
    QLabel* body_ = nullptr;
    QDialogButtonBox* box_ = nullptr;
    QPushButton* default_ = nullptr;
    QAbstractButton* escape_ = nullptr;
    QAbstractButton* clicked_ = nullptr;
};

} // namespace nimbra::gui
