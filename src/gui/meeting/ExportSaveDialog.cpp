#include "gui/meeting/ExportSaveDialog.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <QtCore/QPointer>
#include <QtWidgets/QFileDialog>

#include "gui/shell/AwaitedDialog.hpp"
#include "gui/shell/FileDialogs.hpp"

namespace nimbra::gui {

QFileDialog* makeExportSaveDialog(QWidget* window, const QString& title, const QString& fileName, bool markdown,
                                  const SettingsFile* settings) {
    auto* dialog = new QFileDialog(window, title);
    dialog->setObjectName(QStringLiteral("exportSaveDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    // New folders may be made; an existing file is replaced only after asking.
    dialog->setOption(QFileDialog::ReadOnly, false);
    dialog->setOption(QFileDialog::DontConfirmOverwrite, false);
    dialog->setNameFilter(markdown ? QStringLiteral("Markdown (*.md)") : QStringLiteral("Plain text (*.txt)"));
    dialog->setDefaultSuffix(markdown ? QStringLiteral("md") : QStringLiteral("txt"));
    dialog->setWindowModality(Qt::WindowModal);
    // The folder of the last export, else the user's documents, rather than
    // wherever the program was started.
    FileDialogs::prepare(*dialog, settings, FileDialogs::exportFolderKey);
    dialog->selectFile(fileName);
    return dialog;
}

namespace {

boost::asio::awaitable<std::optional<std::filesystem::path>> chooseExportFile(
    std::function<QWidget*()> window, std::function<std::shared_ptr<SettingsFile>()> settingsOf, std::string title,
    std::string fileName, bool markdown) {
    QWidget* parent = window ? window() : nullptr;
    if (!parent) co_return std::nullopt;
    const std::shared_ptr<SettingsFile> settings = settingsOf ? settingsOf() : nullptr;
    QPointer<QFileDialog> dialog = makeExportSaveDialog(parent, QString::fromStdString(title),
                                                        QString::fromStdString(fileName), markdown, settings.get());
    const std::optional<int> answer = co_await awaitDialog(dialog.data());
    std::optional<std::filesystem::path> chosen;
    if (dialog && answer == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) {
        chosen = std::filesystem::path(dialog->selectedFiles().front().toStdString());
        FileDialogs::remember(settings.get(), FileDialogs::exportFolderKey, dialog->selectedFiles().front());
    }
    // Gone already when the console went away with it. The answer came on a
    // later turn than the dialog's own signal, so it can go at once.
    delete dialog.data();
    co_return chosen;
}

} // namespace

ExportDestinationChooser makeExportSaveDialogChooser(std::function<QWidget*()> window,
                                                     std::function<std::shared_ptr<SettingsFile>()> settings) {
    return [window = std::move(window), settings = std::move(settings)](std::string title, std::string fileName,
                                                                        bool markdown) {
        return chooseExportFile(window, settings, std::move(title), std::move(fileName), markdown);
    };
}

} // namespace nimbra::gui
