#include "gui/look/FocusRing.hpp"

#include <QtCore/QPointer>
#include <QtGui/QFocusEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QSplitter>
#include <QtWidgets/QWidget>

#include "gui/look/NimbraTheme.hpp"

namespace nimbra::gui::FocusRing {

namespace {

// On a window: whether its focus last came from the keyboard.
constexpr const char* windowKeyboardProperty = "focusRingKeyboard";

// How far the ring reaches past the control's edge.
constexpr int reach = static_cast<int>(gap + width);

double radiusOf(const QWidget& control) {
    const QVariant given = control.property(radiusProperty);
    if (given.isValid()) return given.toDouble();
    if (qobject_cast<const QCheckBox*>(&control) || qobject_cast<const QRadioButton*>(&control)) return 4;
    return defaultRadius;
}

// The ring itself: paints and takes no input.
class RingWidget final : public QWidget {
public:
    explicit RingWidget(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("focusRing"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }
    double radius = defaultRadius;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        paint(painter, QRectF(rect()).adjusted(reach, reach, -reach, -reach), radius);
    }
};

class Tracker final : public QObject {
public:
    explicit Tracker(QObject* parent) : QObject(parent) {}

    QWidget* target() const { return ring_ && ring_->isVisible() ? target_.data() : nullptr; }

    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::FocusIn:
            if (watched->isWidgetType() && static_cast<QWidget*>(watched) == QApplication::focusWidget()) {
                // Each window remembers how its focus last came: one that
                // opens starts without a ring, one that returns has what it had.
                QWidget* window = static_cast<QWidget*>(watched)->window();
                const bool before = window->property(windowKeyboardProperty).toBool();
                keyboard_ = arrivedByKeyboard(before, static_cast<QFocusEvent*>(event)->reason());
                window->setProperty(windowKeyboardProperty, keyboard_);
                follow(static_cast<QWidget*>(watched));
                place();
            }
            break;
        case QEvent::FocusOut:
            if (watched == target_) {
                // The focus may only have left the window for a while: it
                // comes back with the reason that keeps the ring.
                hide();
            }
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            // The user works with the mouse now.
            keyboard_ = false;
            if (watched->isWidgetType()) static_cast<QWidget*>(watched)->window()->setProperty(windowKeyboardProperty, false);
            hide();
            break;
        case QEvent::Move:
        case QEvent::Resize:
            if (ring_ && ring_->isVisible() && carries(watched)) place();
            break;
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ParentChange:
        case QEvent::EnabledChange:
            if (watched == target_ && target_) place();
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // Where the ring is laid: the control's parent, or the nearest ancestor
    // with room for the whole ring (a control flush with its parent's edge
    // would have it cut away), never past the content of a scrolled area
    // (the ring scrolls with the control) nor past the window. A splitter
    // would take the ring as a pane of its own: never one of those.
    static QWidget* hostFor(const QWidget& control) {
        QWidget* host = control.parentWidget();
        const QRect ring = QRect(QPoint(0, 0), control.size()).adjusted(-reach, -reach, reach, reach);
        while (host->parentWidget() != nullptr && !host->isWindow()) {
            const bool splitter = qobject_cast<QSplitter*>(host) != nullptr;
            const bool room = host->rect().contains(ring.translated(control.mapTo(host, QPoint(0, 0))));
            const QWidget* above = host->parentWidget();
            const bool scrolled = above->parentWidget() != nullptr &&
                                  qobject_cast<const QAbstractScrollArea*>(above->parentWidget()) != nullptr &&
                                  static_cast<const QAbstractScrollArea*>(above->parentWidget())->viewport() == above;
            if (!splitter && (room || scrolled)) break;
            host = host->parentWidget();
        }
        return host;
    }

    // Whether a move or resize of `widget` moves the control within the host.
    bool carries(const QObject* watched) const {
        if (!target_ || !ring_ || !watched->isWidgetType()) return false;
        const auto* widget = static_cast<const QWidget*>(watched);
        const QWidget* host = ring_->parentWidget();
        return widget == target_ || (widget->isAncestorOf(target_) && host->isAncestorOf(widget));
    }

    void follow(QWidget* control) {
        if (control == target_) return;
        if (target_) disconnect(target_, &QObject::destroyed, this, nullptr);
        target_ = control;
        // A control that goes takes its ring along, even where its parent stays.
        connect(control, &QObject::destroyed, this, [this] { hide(); });
    }

    void hide() {
        if (ring_) ring_->hide();
    }

    void place() {
        QWidget* control = target_.data();
        if (!keyboard_ || control == nullptr || control->isWindow() || !control->isVisible() ||
            !control->hasFocus() || control->parentWidget() == nullptr) {
            hide();
            return;
        }
        QWidget* host = hostFor(*control);
        if (!ring_) {
            ring_ = new RingWidget(host);
        } else if (ring_->parentWidget() != host) {
            ring_->setParent(host);
        }
        ring_->radius = radiusOf(*control);
        const QRect where(control->mapTo(host, QPoint(0, 0)), control->size());
        ring_->setGeometry(where.adjusted(-reach, -reach, reach, reach));
        ring_->raise();
        ring_->show();
        ring_->update();
    }

    QPointer<QWidget> target_;
    // Made on first use inside the first window that needs it; it moves to
    // the parent of each control it rings. A window that goes takes it along.
    QPointer<RingWidget> ring_;
    bool keyboard_ = false;
};

QPointer<Tracker>& tracker() {
    static QPointer<Tracker> made;
    return made;
}

} // namespace

void install(QApplication& application) {
    if (tracker()) return;
    tracker() = new Tracker(&application);
    application.installEventFilter(tracker());
}

QWidget* shownOn() { return tracker() ? tracker()->target() : nullptr; }

void paint(QPainter& painter, const QRectF& control, double radius) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(NimbraTheme::accent(), width));
    painter.setBrush(Qt::NoBrush);
    const double out = gap + width / 2;
    painter.drawRoundedRect(control.adjusted(-out, -out, out, out), radius + out, radius + out);
    painter.restore();
}

} // namespace nimbra::gui::FocusRing
