#pragma once

// Dialogs from coroutines: `awaitDialog` opens a dialog with `open()` (never
// `exec()`, which would run a second event loop inside the coroutine) and
// waits for its answer through a `OneShot`. The answer is the dialog's
// result code (`QDialog::Accepted`/`Rejected`, or the button a
// `NimbraAlert` reports), or none when the dialog cannot answer any more:
// it or its parent widget was destroyed, or the application started to
// quit. The caller keeps owning the dialog and reads what else it needs
// (`selectedFiles()`…) from it after an answer.
//
//     auto* chooser = new QFileDialog(window, tr("Export"));
//     chooser->setAttribute(Qt::WA_DeleteOnClose, false);
//     std::optional<int> answer = co_await awaitDialog(chooser);
//     if (answer == QDialog::Accepted) save(chooser->selectedFiles().front());
//
// `DialogTermination` is the quit drain's word to every dialog: once
// `announce()` is called (the shell calls it once, when the drain starts),
// open dialogs close and answer none, and dialogs asked for later answer
// none at once without being shown.
//
// Thread-safety: GUI thread only; the awaiting coroutine runs on the main
// executor, which the GUI thread runs.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include <QtCore/QObject>

class QDialog;

namespace nimbra::gui {

class DialogTermination final : public QObject {
    Q_OBJECT

public:
    // The process's own, which the shell announces.
    static DialogTermination& shared();

    DialogTermination() = default;
    ~DialogTermination() override;

    // From now on every dialog answers none. Later calls change nothing.
    void announce();
    bool announced() const { return announced_; }

Q_SIGNALS:
    void announcedNow();

private:
    bool announced_ = false;
};

// Opens `dialog` and returns its result code, or none (see above). A null
// dialog answers none.
boost::asio::awaitable<std::optional<int>> awaitDialog(QDialog* dialog,
                                                       DialogTermination& termination = DialogTermination::shared());

} // namespace nimbra::gui
