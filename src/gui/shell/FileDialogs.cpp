/*
 * Picks the start folder of a file dialog and keeps the folder of the last chosen file, one per
 * settings key. What remember stores, startFolder reads back the next time prepare sets up a
 * dialog with the same key.
 */
#include "gui/shell/FileDialogs.hpp"

#include <optional>
#include <string>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>
#include <QtWidgets/QFileDialog>

#include "adapters/settings/SettingsFile.hpp"

namespace nimbra::gui::FileDialogs {

bool widgetDialogForced() { return qEnvironmentVariable(widgetDialogVariable) == QStringLiteral("1"); }

QString startFolder(const SettingsFile* settings, std::string_view key) {
    if (settings) {
        if (const std::optional<std::string> kept = settings->stringValue(key); kept && !kept->empty()) {
            const QString folder = QString::fromStdString(*kept);
            // The kept folder may have been deleted or unmounted since; then the search goes on to
            // Documents.
            if (QFileInfo(folder).isDir()) return folder;
        }
    }
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return !documents.isEmpty() && QDir(documents).exists() ? documents : QDir::homePath();
}

void prepare(QFileDialog& dialog, const SettingsFile* settings, std::string_view key) {
    dialog.setOption(QFileDialog::DontUseNativeDialog, widgetDialogForced());
    dialog.setDirectory(startFolder(settings, key));
}

void remember(SettingsFile* settings, std::string_view key, const QString& file) {
    if (!settings || file.isEmpty()) return;
    // Works on the path alone: "/home/a/notes.md" gives "/home/a".
    const QString folder = QFileInfo(file).absolutePath();
    if (folder.isEmpty()) return;
    // Skips the write when nothing changed; a key without a value never compares equal, so a first
    // choice is stored.
    if (settings->stringValue(key) == folder.toStdString()) return;
    (void)settings->setString(key, folder.toStdString());
}

} // namespace nimbra::gui::FileDialogs
