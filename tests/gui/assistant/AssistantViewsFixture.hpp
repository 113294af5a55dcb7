#pragma once

// The assistant views over the real signed-in model: Qt's events and the
// model's main executor run on the test's thread, and `pumpUntil` turns both
// (with the reply views' frames) until a condition holds. The helpers read
// what a reply view shows, block by block, to compare it with a fresh view
// over the same text.

#include <functional>
#include <string>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtWidgets/QApplication>

#include "gui/reply/AssistantCodeBlock.hpp"
#include "gui/reply/AssistantResponseView.hpp"
#include "gui/reply/ReplyFrameTimer.hpp"
#include "gui/reply/ReplyTextLines.hpp"

namespace nimbra::gui::assistantviewstest {

// The text of every block a reply view shows, in order.
inline std::vector<QString> shownBlocks(const AssistantResponseView& view) {
    std::vector<QString> texts;
    for (std::size_t i = 0; i < view.blockCount(); ++i) {
        QWidget* block = view.blockWidget(i);
        if (auto* code = qobject_cast<AssistantCodeBlock*>(block)) {
            texts.push_back(QString::fromStdString(code->code()));
        } else if (auto* lines = qobject_cast<ReplyTextLines*>(block)) {
            texts.push_back(lines->text());
        } else {
            texts.push_back(QStringLiteral("<%1>").arg(QString::fromLatin1(block->metaObject()->className())));
        }
    }
    return texts;
}

// What a new reply view shows for the whole text at once.
inline std::vector<QString> freshRender(const std::string& text) {
    ReplyFrameTimer frames(ReplyFrameTimer::Mode::manual);
    AssistantResponseView view(SystemClock::shared(), frames);
    view.resize(640, 400);
    view.setText(text);
    return shownBlocks(view);
}

// Turns Qt's events and the frames as turns of the model's main executor
// (in the application Qt's loop is that executor), then reads `done` there,
// until it holds or the time runs out. `onMain` runs a step on the main
// executor and everything that is then ready.
template <class OnMain>
bool pumpUntil(ReplyFrameTimer& frames, OnMain&& onMain, const std::function<bool()>& done,
               int milliseconds = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (true) {
        onMain([&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            frames.tick();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        });
        if (onMain([&] { return done(); })) return true;
        if (timer.elapsed() > milliseconds) return false;
        QThread::msleep(2);
    }
}

} // namespace nimbra::gui::assistantviewstest
