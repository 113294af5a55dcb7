#include "gui/look/NimbraAlert.hpp"

#include <QtGui/QKeyEvent>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "gui/look/NimbraTheme.hpp"
#include "gui/look/TextStyles.hpp"

namespace nimbra::gui {

namespace {

constexpr int headingBodyGap = 8;
constexpr int textButtonsGap = 20;

// A label of the alert: plain text wrapped at the alert's measure, which
// may be selected and copied but never opens a link.
QLabel* alertLabel(const QString& text, const QString& name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setOpenExternalLinks(false);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    label->setFixedWidth(NimbraAlert::textWidth);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

} // namespace

NimbraAlert::NimbraAlert(const QString& heading, const QString& body, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("nimbraAlert"));
    setWindowTitle(heading);
    // Over its window, not over the whole application.
    setWindowModality(Qt::WindowModal);
    // As large as its texts make it: a window manager offers no resizing.
    setWindowFlag(Qt::MSWindowsFixedSizeDialogHint, true);
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    setSizeGripEnabled(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(margin, margin, margin, margin - 4);
    layout->setSpacing(0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    heading_ = alertLabel(heading, QStringLiteral("alertHeading"), this);
    heading_->setFont(TextStyles::font(TextStyle::title3, QFont::Bold));
    layout->addWidget(heading_);
    layout->addSpacing(headingBodyGap);
    body_ = alertLabel(body, QStringLiteral("alertBody"), this);
    body_->setFont(TextStyles::font(TextStyle::body));
    body_->setVisible(!body.isEmpty());
    layout->addWidget(body_);
    layout->addSpacing(textButtonsGap);
    box_ = new QDialogButtonBox(this);
    box_->setObjectName(QStringLiteral("alertButtons"));
    layout->addWidget(box_);
    connect(box_, &QDialogButtonBox::clicked, this, &NimbraAlert::press);
}

NimbraAlert::~NimbraAlert() = default;

QString NimbraAlert::heading() const { return heading_->text(); }

QString NimbraAlert::body() const { return body_->text(); }

void NimbraAlert::setBody(const QString& body) {
    body_->setText(body);
    body_->setVisible(!body.isEmpty());
    fitTexts();
}

QPushButton* NimbraAlert::addButton(const QString& text, QDialogButtonBox::ButtonRole role) {
    QPushButton* button = box_->addButton(text, role);
    button->setMinimumWidth(minimumButtonWidth);
    button->setAccessibleName(text);
    if (role == QDialogButtonBox::DestructiveRole) {
        // Never pressed by Return, even while it has focus.
        button->setAutoDefault(false);
        button->setDefault(false);
        button->setProperty("tint", QStringLiteral("destructive"));
        button->setStyleSheet(NimbraTheme::destructiveButtonStyleSheet());
    }
    settleDefault();
    return button;
}

QList<QAbstractButton*> NimbraAlert::buttons() const { return box_->buttons(); }

QDialogButtonBox::ButtonRole NimbraAlert::buttonRole(QAbstractButton* button) const {
    return box_->buttonRole(button);
}

void NimbraAlert::setDefaultButton(QPushButton* button) {
    if (!button || !box_->buttons().contains(button) || isDestructive(button)) return;
    default_ = button;
    settleDefault();
}

QPushButton* NimbraAlert::defaultButton() const {
    for (QAbstractButton* button : box_->buttons()) {
        auto* push = qobject_cast<QPushButton*>(button);
        if (push && push->isDefault()) return push;
    }
    return nullptr;
}

void NimbraAlert::setEscapeButton(QAbstractButton* button) {
    if (button && !box_->buttons().contains(button)) return;
    escape_ = button;
    settleDefault();
}

QAbstractButton* NimbraAlert::escapeButton() const { return escape_; }

void NimbraAlert::reject() {
    // Closed without a button (the window's close button, `close()`): the
    // answer reads as the escape button's, without reporting a press.
    if (!clicked_) clicked_ = escapeButton();
    QDialog::reject();
}

void NimbraAlert::keyPressEvent(QKeyEvent* event) {
    // Escape presses the escape button, as a click would.
    QAbstractButton* escape = escapeButton();
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && escape && escape->isEnabled()) {
        escape->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

void NimbraAlert::setVisible(bool visible) {
    // Before the fixed-size layout takes its size: a wrapped label's own
    // size hint guesses a width, and the application's style sheet may
    // change its font only when it is polished.
    if (visible) fitTexts();
    QDialog::setVisible(visible);
}

void NimbraAlert::fitTexts() {
    ensurePolished();
    for (QLabel* label : {heading_, body_}) {
        label->ensurePolished();
        label->setMinimumHeight(label->heightForWidth(textWidth));
    }
}

void NimbraAlert::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (QPushButton* chosen = defaultButton()) {
        chosen->setFocus(Qt::OtherFocusReason);
    } else if (QAbstractButton* escape = escapeButton()) {
        escape->setFocus(Qt::OtherFocusReason);
    }
}

void NimbraAlert::press(QAbstractButton* button) {
    if (clicked_ || !button) return;
    clicked_ = button;
    Q_EMIT buttonClicked(button);
    const QDialogButtonBox::ButtonRole role = box_->buttonRole(button);
    done(role == QDialogButtonBox::AcceptRole || role == QDialogButtonBox::DestructiveRole || role == QDialogButtonBox::YesRole
             ? QDialog::Accepted
             : QDialog::Rejected);
}

void NimbraAlert::settleDefault() {
    QPushButton* chosen = default_;
    if (!chosen) {
        for (QAbstractButton* button : box_->buttons()) {
            if (box_->buttonRole(button) == QDialogButtonBox::AcceptRole) {
                chosen = qobject_cast<QPushButton*>(button);
                break;
            }
        }
    }
    if (!chosen) chosen = qobject_cast<QPushButton*>(escapeButton());
    if (chosen && isDestructive(chosen)) chosen = nullptr;
    for (QAbstractButton* button : box_->buttons()) {
        auto* push = qobject_cast<QPushButton*>(button);
        if (!push) continue;
        push->setDefault(push == chosen);
        // Only the default is pressed by Return; a focused other button by Space.
        push->setAutoDefault(push == chosen);
    }
}

} // namespace nimbra::gui
