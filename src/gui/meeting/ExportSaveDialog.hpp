#pragma once

// Where an export goes: Qt's own save dialog (never the platform's, which
// would run its own event loop), window-modal on the console, with the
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

#include "appcore/app/AppModelPorts.hpp"

class QFileDialog;
class QWidget;

namespace nimbra::gui {

// `window`: the console window at the time of asking (none: no window,
// the chooser answers none).
ExportDestinationChooser makeExportSaveDialogChooser(std::function<QWidget*()> window);

// The dialog the chooser opens, set up but not opened (for the chooser and
// its tests).
QFileDialog* makeExportSaveDialog(QWidget* window, const QString& title, const QString& fileName, bool markdown);

} // namespace nimbra::gui
