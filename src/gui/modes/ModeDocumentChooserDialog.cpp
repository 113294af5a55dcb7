#include "gui/modes/ModeDocumentChooserDialog.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <QtCore/QEvent>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QLabel>

#include "appcore/modes/ModesPagePolicy.hpp"
#include "gui/modes/ModesWidgets.hpp"
#include "gui/shell/AwaitedDialog.hpp"
#include "gui/shell/FileDialogs.hpp"

namespace nimbra::gui {

namespace {

// Puts the chooser's message under the file list of Qt's own dialog, whose
// grid layout takes one more row. That layout exists once the widget
// dialog is made: at once when it is forced, at the first showing when the
// platform has no dialog of its own, never for the platform's dialog.
class ChooserMessagePlacer final : public QObject {
public:
    explicit ChooserMessagePlacer(QFileDialog* dialog) : QObject(dialog), dialog_(dialog) {
        if (!place()) dialog->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == dialog_ && event->type() == QEvent::Show && place()) dialog_->removeEventFilter(this);
        return false;
    }

private:
    bool place() {
        auto* grid = qobject_cast<QGridLayout*>(dialog_->layout());
        if (!grid) return false;
        auto* message = new QLabel(modeswidgets::text(ModesPagePolicy::chooserMessage), dialog_);
        message->setObjectName(QStringLiteral("chooserMessage"));
        message->setTextFormat(Qt::PlainText);
        message->setWordWrap(true);
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
        return true;
    }

    QFileDialog* dialog_;
};

} // namespace

QFileDialog* makeModeDocumentDialog(QWidget* parent, const SettingsFile* settings) {
    auto* dialog = new QFileDialog(parent, modeswidgets::text(ModesPagePolicy::chooserTitle));
    dialog->setObjectName(QStringLiteral("modeDocumentDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    // The desktop's dialog, in the folder of the last reference file.
    FileDialogs::prepare(*dialog, settings, FileDialogs::referenceFileFolderKey);
    dialog->setOption(QFileDialog::ReadOnly, true);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    QStringList filters;
    for (const auto& filter : ModesPagePolicy::chooserNameFilters())
        filters << QString::fromStdString(filter);
    dialog->setNameFilters(filters);
    dialog->setLabelText(QFileDialog::Accept, modeswidgets::text(ModesPagePolicy::chooserPrompt));
    dialog->setWindowModality(Qt::WindowModal);
    new ChooserMessagePlacer(dialog);
    return dialog;
}

namespace {

boost::asio::awaitable<std::optional<URL>> runModeDocumentDialog(
    std::function<QWidget*()> parentOf, std::function<std::shared_ptr<SettingsFile>()> settingsOf,
    CancellationToken token) {
    QWidget* parent = parentOf ? parentOf() : nullptr;
    if (!parent || token.isCancelled()) co_return std::nullopt;
    const std::shared_ptr<SettingsFile> settings = settingsOf ? settingsOf() : nullptr;
    QPointer<QFileDialog> dialog = makeModeDocumentDialog(parent, settings.get());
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
            FileDialogs::remember(settings.get(), FileDialogs::referenceFileFolderKey, file);
        }
    }
    // The answer came on a later turn than the dialog's own signal, so it can
    // go at once (gone already when its parent went).
    delete dialog.data();
    co_return chosen;
}

} // namespace

ModeDocumentChooser makeModeDocumentChooser(std::function<QWidget*()> parent,
                                            std::function<std::shared_ptr<SettingsFile>()> settings) {
    return [parent = std::move(parent), settings = std::move(settings)](CancellationToken token) {
        return runModeDocumentDialog(parent, settings, std::move(token));
    };
}

} // namespace nimbra::gui
