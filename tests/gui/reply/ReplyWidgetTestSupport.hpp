#pragma once

// Helpers of the reply widget tests: a view paced by a manual clock and
// frames driven by hand, mouse drags sent as real events, and the clipboard
// read back as the user's paste would see it.

#include <chrono>
#include <memory>
#include <string>

#include <QtCore/QMimeData>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>

#include "foundation/Clock.hpp"
#include "gui/reply/AssistantResponseView.hpp"
#include "gui/reply/ReplyFrameTimer.hpp"

namespace nimbra::gui::replytest {

// A reply view on a manual clock, with frames by hand, shown offscreen.
struct PacedView {
    ManualClock clock;
    ReplyFrameTimer frames{ReplyFrameTimer::Mode::manual};
    std::unique_ptr<AssistantResponseView> view;
    int contentChanges = 0;

    explicit PacedView(int width = 640) : view(std::make_unique<AssistantResponseView>(clock, frames)) {
        QObject::connect(view.get(), &AssistantResponseView::contentChanged, [this] { ++contentChanges; });
        view->resize(width, 400);
        view->show();
    }

    // Lets a frame pass, then runs it.
    void nextFrame() {
        clock.advance(std::chrono::milliseconds(17));
        frames.tick();
    }
};

// Puts a rich, multi-format value on the clipboard, so a test can see that a
// copy replaced it by one plain string.
inline void fillClipboardWithRichData() {
    auto* data = new QMimeData;
    data->setHtml(QStringLiteral("<b>old</b>"));
    data->setText(QStringLiteral("old"));
    data->setData(QStringLiteral("application/x-nimbra-test"), QByteArray("old"));
    QGuiApplication::clipboard()->setMimeData(data);
}

inline QStringList clipboardFormats() {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    return data == nullptr ? QStringList{} : data->formats();
}

inline void sendMouse(QWidget* widget, QEvent::Type type, QPointF at, Qt::MouseButton button,
                      Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, widget->mapToGlobal(at), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// Presses the left button at `from`, moves to `to` with it held, releases.
inline void drag(QWidget* widget, QPointF from, QPointF to) {
    sendMouse(widget, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    sendMouse(widget, QEvent::MouseMove, (from + to) / 2, Qt::NoButton, Qt::LeftButton);
    sendMouse(widget, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    sendMouse(widget, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
}

} // namespace nimbra::gui::replytest
