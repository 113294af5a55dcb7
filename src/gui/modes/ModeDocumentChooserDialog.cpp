#include "gui/modes/ModeDocumentChooserDialog.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 misreads Asio's coroutine frame allocator (docs/TRAPS.md).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QStandardPaths>
#include <QtCore/QUrl>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QLabel>

#include "appcore/modes/ModesPagePolicy.hpp"
#include "gui/modes/ModesWidgets.hpp"
#include "gui/shell/AwaitedDialog.hpp"

namespace nimbra::gui {

QFileDialog* makeModeDocumentDialog(QWidget* parent) {
    auto* dialog = new QFileDialog(parent, modeswidgets::text(ModesPagePolicy::chooserTitle));
    dialog->setObjectName(QStringLiteral("modeDocumentDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setOption(QFileDialog::ReadOnly, true);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    QStringList filters;
    for (const auto& filter : ModesPagePolicy::chooserNameFilters())
        filters << QString::fromStdString(filter);
    dialog->setNameFilters(filters);
    dialog->setLabelText(QFileDialog::Accept, modeswidgets::text(ModesPagePolicy::chooserPrompt));
    dialog->setWindowModality(Qt::WindowModal);
    // The message under the file list: Qt's own dialog has a grid layout
    // that takes one more row.
    auto* message = new QLabel(modeswidgets::text(ModesPagePolicy::chooserMessage), dialog);
    message->setObjectName(QStringLiteral("chooserMessage"));
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    }
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    dialog->setDirectory(QDir(documents).exists() ? documents : QDir::homePath());
    return dialog;
}

namespace {

boost::asio::awaitable<std::optional<URL>> runModeDocumentDialog(std::function<QWidget*()> parentOf,
                                                                 CancellationToken token) {
    QWidget* parent = parentOf ? parentOf() : nullptr;
    if (!parent || token.isCancelled()) co_return std::nullopt;
    QPointer<QFileDialog> dialog = makeModeDocumentDialog(parent);
    // The page going away cancels the token: the dialog closes unanswered.
    const CancellationRegistration closing = token.onCancel([dialog] {
        if (dialog) dialog->reject();
    });
    const std::optional<int> answer = co_await awaitDialog(dialog.data());
    std::optional<URL> chosen;
    if (dialog && !token.isCancelled() && answer == QDialog::Accepted && dialog->selectedFiles().size() == 1) {
        const QString file = dialog->selectedFiles().front();
        if (QFileInfo(file).isFile()) {
            chosen = URL::parse(QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded).toStdString());
        }
    }
    // The answer came on a later turn than the dialog's own signal, so it can
    // go at once (gone already when its parent went).
    delete dialog.data();
    co_return chosen;
}

} // namespace

ModeDocumentChooser makeModeDocumentChooser(std::function<QWidget*()> parent) {
    return [parent = std::move(parent)](CancellationToken token) {
        return runModeDocumentDialog(parent, std::move(token));
    };
}

} // namespace nimbra::gui
