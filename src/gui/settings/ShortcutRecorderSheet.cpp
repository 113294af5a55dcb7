/*
 * Lays out the sheet as one column and passes on what its recording field reports. The field's two
 * callbacks lead to the sheet's own recorded and cancelled, and the Cancel button ends in
 * cancelled too. The sheet neither checks nor stores a chord; that is left to whoever sets the
 * callbacks. Focus is steered to the field, so that key presses reach it.
 */
#include "gui/settings/ShortcutRecorderSheet.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "appcore/settings/KeyboardShortcutSettingsPolicy.hpp"
#include "gui/look/ConsoleLook.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/TextStyles.hpp"
#include "gui/settings/SettingsPieces.hpp"

namespace nimbra::gui {

namespace {

// The field's rounded, raised ground.
class RecorderFieldGround final : public QWidget {
public:
    explicit RecorderFieldGround(QWidget* parent) : QWidget(parent) {}

protected:
    // Fills only the rounded shape, so the sheet's background shows through at the four corners.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 10, 10);
        painter.fillPath(shape, NimbraTheme::elevated());
    }
};

} // namespace

ShortcutRecorderSheet::ShortcutRecorderSheet(KeyboardShortcutAction action,
                                             RecordingKeyView::StoredKeyCode storedKeyCode, QWidget* parent)
    : QDialog(parent), action_(action) {
    setObjectName(QStringLiteral("shortcutRecorderSheet"));
    setWindowModality(Qt::WindowModal);
    const QString title = ConsoleLook::text(ShortcutRecorder::titlePrefix) +
                          ConsoleLook::text(KeyboardShortcutSettingsPolicy::actionTitle(action));
    setWindowTitle(title);
    // With margins of 24 on both sides, 520 leaves 472 pixels for the column; the wrapped labels
    // break their lines at that width.
    setFixedWidth(sheetWidth);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(18);
    auto* heading = new QLabel(title, this);
    heading->setObjectName(QStringLiteral("recorderTitle"));
    // Plain text keeps Qt from guessing that a title with markup-like characters is rich text.
    heading->setTextFormat(Qt::PlainText);
    heading->setFont(TextStyles::font(TextStyle::title2, QFont::DemiBold));
    column->addWidget(heading);
    auto* explanation = new QLabel(ConsoleLook::text(ShortcutRecorder::explanation), this);
    explanation->setObjectName(QStringLiteral("recorderExplanation"));
    explanation->setTextFormat(Qt::PlainText);
    explanation->setWordWrap(true);
    explanation->setFont(TextStyles::font(TextStyle::body));
    explanation->setPalette(NimbraTheme::secondaryTextPalette(explanation->palette()));
    column->addWidget(explanation);

    // The field sits in the ground without margins, so the ground gets exactly the field's size
    // and its rounded fill lies right behind it.
    auto* ground = new RecorderFieldGround(this);
    auto* groundLayout = new QVBoxLayout(ground);
    groundLayout->setContentsMargins(0, 0, 0, 0);
    field_ = new RecordingKeyView(std::move(storedKeyCode), ground);
    field_->setFixedHeight(RecordingKeyView::fieldHeight);
    groundLayout->addWidget(field_);
    column->addWidget(ground);
    // The sheet's callback is looked up when a chord arrives, not here, so it can be set after
    // construction. The check matters because calling an empty std::function throws.
    field_->recorded = [this](std::uint32_t keyCode, KeyboardShortcutModifiers modifiers) {
        if (recorded) recorded(keyCode, modifiers);
    };
    field_->cancel = [this] {
        if (cancelled) cancelled();
    };

    auto* caption = new QLabel(ConsoleLook::text(ShortcutRecorder::caption), this);
    caption->setObjectName(QStringLiteral("recorderCaption"));
    caption->setTextFormat(Qt::PlainText);
    caption->setWordWrap(true);
    caption->setFont(TextStyles::font(TextStyle::caption));
    caption->setPalette(NimbraTheme::secondaryTextPalette(caption->palette()));
    column->addWidget(caption);

    cancel_ = new QPushButton(ConsoleLook::text(ShortcutRecorder::cancelTitle), this);
    cancel_->setObjectName(QStringLiteral("recorderCancel"));
    // The field keeps the keyboard: Return must be a key to record, not a
    // press of this button.
    cancel_->setAutoDefault(false);
    cancel_->setDefault(false);
    // A click still works, but neither it nor Tab can take the focus away from the field.
    cancel_->setFocusPolicy(Qt::NoFocus);
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (cancelled) cancelled();
    });
    column->addWidget(cancel_, 0, Qt::AlignLeft);
    // Focus given to the sheet itself goes on to the field.
    setFocusProxy(field_);
}

// Qt paints a parent before its children, so this fill ends up beneath the labels and the field.
void ShortcutRecorderSheet::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), NimbraTheme::background());
}

} // namespace nimbra::gui
