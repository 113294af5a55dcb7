#pragma once

// Where an export goes: the desktop's save dialog (see FileDialogs),
// opened in the folder of the last export, window-modal on the console, with the
// export's title and proposed file name, a filter of "Markdown (*.md)" or
// "Plain text (*.txt)" and its suffix added to a bare name, new folders
// allowed and the question before an existing file is replaced. The answer
// comes back through the shell's dialog helper: Cancel, closing, the
// console going away or the quit drain starting all answer none.
//
//     ports.exportDestinationChooser = makeExportSaveDialogChooser([window] { return window->get(); });
//
// Thread-safety: GUI thread only; the chooser is awaited on the main executor.

#include <functional>
#include <memory>

#include "appcore/areas/AppModelPorts.hpp"

class QFileDialog;
class QWidget;

namespace nimbra {
class SettingsFile;
}

namespace nimbra::gui {

// `window`: the console window at the time of asking (none: no window,
// the chooser answers none). `settings`: where the folder of the last
// export is kept (none: nothing remembered).
ExportDestinationChooser makeExportSaveDialogChooser(std::function<QWidget*()> window,
                                                     std::function<std::shared_ptr<SettingsFile>()> settings = {});

// The dialog the chooser opens, set up but not opened (for the chooser and
// its tests).
QFileDialog* makeExportSaveDialog(QWidget* window, const QString& title, const QString& fileName, bool markdown,
                                  const SettingsFile* settings = nullptr);

} // namespace nimbra::gui
