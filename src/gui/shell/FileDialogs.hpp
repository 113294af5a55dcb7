#pragma once

// The program's file dialogs open as the desktop's own: Qt asks the
// platform (the desktop portal or the GTK dialog where the desktop has one,
// opened without a loop of its own) and falls back to its widget dialog
// only where there is none. The environment switch
// NIMBRA_WIDGET_FILE_DIALOG=1 forces the widget dialog, so the widget tests
// and pictures can drive and grab it on any desktop.
//
// Each dialog opens in the folder the user last chose a file in for the
// same purpose (kept in the program's settings under its key), else the
// user's Documents, else home.
//
//     FileDialogs::prepare(*dialog, settings.get(), FileDialogs::exportFolderKey);
//     …  once a file was chosen:
//     FileDialogs::remember(settings.get(), FileDialogs::exportFolderKey, chosen);
//
// Thread-safety: GUI thread only.

#include <string_view>

#include <QtCore/QString>

class QFileDialog;

namespace nimbra {
class SettingsFile;
}

namespace nimbra::gui::FileDialogs {

inline constexpr std::string_view exportFolderKey = "Nimbra.exportFolder";
inline constexpr std::string_view referenceFileFolderKey = "Nimbra.referenceFileFolder";
inline constexpr const char* widgetDialogVariable = "NIMBRA_WIDGET_FILE_DIALOG";

// Whether the environment asks for Qt's widget dialog ("1").
bool widgetDialogForced();

// The folder a dialog for `key` starts in: the remembered one while it is
// still a folder, else Documents when it exists, else home.
QString startFolder(const SettingsFile* settings, std::string_view key);

// Chooses the platform's dialog (unless forced otherwise) and the start folder.
void prepare(QFileDialog& dialog, const SettingsFile* settings, std::string_view key);

// Keeps the folder holding `file` for the next dialog of `key`.
void remember(SettingsFile* settings, std::string_view key, const QString& file);

} // namespace nimbra::gui::FileDialogs
