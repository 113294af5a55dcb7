/*
 * Turns raw Qt key events into the steps of a shortcut recorder and acts on each step. event()
 * catches the key events before QWidget's own handling, handle() describes each one as a
 * ShortcutRecorderKey for recorder_, and take() applies the step that comes back: it runs or stops
 * the grace timer, repaints, or calls the owner's callbacks. The timer's end goes through take()
 * too, so its outcome is reported on the same path as that of a key event.
 */
#include "gui/settings/RecordingKeyView.hpp"

#include <algorithm>

#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>

#include "gui/look/ConsoleLook.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/platform/KeyboardShortcutQtKeyTable.hpp"
#include "gui/platform/NativeKeyboardShortcutLabels.hpp"
#include "gui/platform/QtLocalKeyboardMonitor.hpp"

namespace nimbra::gui {

namespace {

constexpr int recorderTextSize = 15;

} // namespace

// An empty storedKeyCode is replaced here, because storedCode() calls the function unchecked and
// an empty std::function would throw.
RecordingKeyView::RecordingKeyView(StoredKeyCode storedKeyCode, QWidget* parent)
    : QWidget(parent),
      storedKeyCode_(storedKeyCode ? std::move(storedKeyCode) : QtLocalKeyboardMonitor::programStoredKeyCode()) {
    setObjectName(QStringLiteral("recordingKeyView"));
    setFocusPolicy(Qt::StrongFocus);
    setFont(ConsoleLook::font(recorderTextSize));
    setMinimumHeight(fieldHeight);
    setAccessibleName(ConsoleLook::text(ShortcutRecorder::fieldAccessibleName));
    setAccessibleDescription(QString::fromStdString(ShortcutRecorder::accessibleValue(std::nullopt)));
    releaseGrace_ = new QTimer(this);
    releaseGrace_->setSingleShot(true);
    releaseGrace_->setInterval(ShortcutRecorder::releaseGrace);
    connect(releaseGrace_, &QTimer::timeout, this, [this] { take(recorder_.settleRelease()); });
}

RecordingKeyView::~RecordingKeyView() = default;

QSize RecordingKeyView::sizeHint() const { return {472, fieldHeight}; }

QString RecordingKeyView::drawnText() const {
    return QString::fromStdString(ShortcutRecorder::drawnText(pendingLabel()));
}

// Empty while nothing is pending. The drawn line and the accessible description both come from
// this label, so they agree.
std::optional<std::string> RecordingKeyView::pendingLabel() const {
    const auto& pending = recorder_.pending();
    if (!pending) return std::nullopt;
    return NativeKeyboardShortcutLabels::display(pending->keyCode, pending->modifiers);
}

bool RecordingKeyView::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // Every chord is the recorder's: no menu action or window shortcut
        // may take it first.
        event->accept();
        return true;
    case QEvent::KeyPress:
        // Straight to the recorder, before QWidget turns Tab into a focus move.
        keyPressEvent(static_cast<QKeyEvent*>(event));
        return true;
    case QEvent::KeyRelease: keyReleaseEvent(static_cast<QKeyEvent*>(event)); return true;
    default: return QWidget::event(event);
    }
}

void RecordingKeyView::keyPressEvent(QKeyEvent* event) {
    event->accept();
    handle(*event, ShortcutRecorderKey::Kind::press);
}

void RecordingKeyView::keyReleaseEvent(QKeyEvent* event) {
    event->accept();
    handle(*event, ShortcutRecorderKey::Kind::release);
}

bool RecordingKeyView::focusNextPrevChild(bool) { return false; }

void RecordingKeyView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    setFocus(Qt::OtherFocusReason);
    // A window shown just now may take its focus only once it is active.
    QTimer::singleShot(0, this, [this] {
        // The view is the timer's context object, so the call is dropped if the view is destroyed
        // first.
        if (!hasFocus()) setFocus(Qt::OtherFocusReason);
    });
}

// Two cases fall through to the Qt key table: a native scan code of 0, and a scan code for which
// the lookup returns nothing.
std::optional<std::uint32_t> RecordingKeyView::storedCode(const QKeyEvent& event) const {
    if (event.nativeScanCode() != 0) {
        if (auto code = storedKeyCode_(event.nativeScanCode())) return code;
    }
    return KeyboardShortcutQtKeyTable::storedCode(event.key());
}

void RecordingKeyView::handle(const QKeyEvent& event, ShortcutRecorderKey::Kind kind) {
    const ShortcutRecorderKey key{
        .kind = kind,
        .keyCode = storedCode(event),
        .modifiers = NativeKeyboardShortcutLabels::modifiers(event.modifiers()),
        .modifierKey = KeyboardShortcutQtKeyTable::isModifierKey(event.key()),
        .autoRepeat = event.isAutoRepeat(),
    };
    take(recorder_.handle(key));
}

void RecordingKeyView::take(const ShortcutRecorderStep& step) {
    // The grace runs exactly while the recorder waits on a release.
    if (recorder_.releasing()) {
        // start() on a running timer begins the interval again, so only a step that reports a
        // release does it. An ignored step during the grace leaves the countdown as it is.
        if (step.kind == ShortcutRecorderStep::Kind::releasing) releaseGrace_->start();
    } else {
        releaseGrace_->stop();
    }
    switch (step.kind) {
    case ShortcutRecorderStep::Kind::ignored:
    case ShortcutRecorderStep::Kind::releasing: return;
    case ShortcutRecorderStep::Kind::cancelled:
        // The owner may leave either callback unset, and calling an empty std::function would
        // throw.
        if (cancel) cancel();
        return;
    case ShortcutRecorderStep::Kind::pending:
        setAccessibleDescription(QString::fromStdString(ShortcutRecorder::accessibleValue(pendingLabel())));
        update();
        return;
    // A recorded step must carry its chord, which is read without a check.
    case ShortcutRecorderStep::Kind::recorded:
        // The presenter closes the sheet; nothing here is redrawn.
        if (recorded) recorded(step.chord->keyCode, step.chord->modifiers);
        return;
    }
}

void RecordingKeyView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(NimbraTheme::primaryText());
    const QString text = drawnText();
    const QFontMetrics metrics(font());
    // Centres the text but keeps 12 pixels free on the left: in a field 472 wide, a text of 100
    // starts at 186, while one of 460 would start at 6 and is moved to 12. A long text therefore
    // keeps its beginning visible and loses its end.
    const int x = std::max(12, (width() - metrics.horizontalAdvance(text)) / 2);
    const int y = std::max(8, (height() - metrics.height()) / 2);
    painter.drawText(QRect(x, y, width() - x, metrics.height()), Qt::AlignLeft | Qt::AlignTop, text);
}

} // namespace nimbra::gui
