#include "gui/shell/AwaitedDialog.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <memory>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QDialog>

#include "foundation/async/OneShot.hpp"

namespace nimbra::gui {

DialogTermination& DialogTermination::shared() {
    // Lives as long as the process; made on the GUI thread at first use.
    static auto* termination = new DialogTermination();
    return *termination;
}

DialogTermination::~DialogTermination() = default;

void DialogTermination::announce() {
    if (announced_) return;
    announced_ = true;
    Q_EMIT announcedNow();
}

namespace {

// The one answer of an open dialog: the first of its result, its end, or
// the quit drain's start; whatever comes after is ignored.
struct DialogAnswer {
    OneShot<std::optional<int>> shot;
    bool given = false;

    void give(std::optional<int> answer) {
        if (given) return;
        given = true;
        shot.resume(answer);
    }
};

} // namespace

boost::asio::awaitable<std::optional<int>> awaitDialog(QDialog* dialog, DialogTermination& termination) {
    if (dialog == nullptr || termination.announced()) co_return std::nullopt;

    auto answer = std::make_shared<DialogAnswer>();
    const QPointer<QDialog> watched(dialog);
    std::vector<QMetaObject::Connection> connections;
    connections.push_back(QObject::connect(dialog, &QDialog::finished, [answer](int result) { answer->give(result); }));
    connections.push_back(QObject::connect(dialog, &QObject::destroyed, [answer] { answer->give(std::nullopt); }));
    if (QObject* parent = dialog->parent()) {
        connections.push_back(QObject::connect(parent, &QObject::destroyed, [answer] { answer->give(std::nullopt); }));
    }
    connections.push_back(QObject::connect(&termination, &DialogTermination::announcedNow, [answer, watched] {
        // Answered first, so the close below is not taken for the user's no.
        answer->give(std::nullopt);
        if (watched != nullptr) watched->reject();
    }));

    dialog->open();
    const std::optional<int> result = co_await answer->shot.wait();
    for (const QMetaObject::Connection& connection : connections) QObject::disconnect(connection);
    co_return result;
}

} // namespace nimbra::gui
