#pragma once

// The "Add files" chooser: the desktop's open dialog (see FileDialogs; the
// message under the file list shows in Qt's own dialog only), opened in the
// folder of the last reference file, window-modal over the modes page, for
// one existing PDF, text or Markdown file. The answer comes back through the shell's dialog helper:
// Cancel, Escape, the page or console going away, the page's token being
// cancelled and the quit drain all answer none.
//
//     ModeDocumentChooser chooser = makeModeDocumentChooser([page] { return page.data(); });
//
// Thread-safety: GUI thread only; the chooser is awaited on the main executor.

#include <functional>
#include <memory>

#include "appcore/modes/ModesPageController.hpp"

class QFileDialog;
class QWidget;

namespace nimbra {
class SettingsFile;
}

namespace nimbra::gui {

// `parent`: the window the dialog opens over at the time of asking (none:
// the chooser answers none). `settings`: where the folder of the last
// reference file is kept (none: nothing remembered).
ModeDocumentChooser makeModeDocumentChooser(std::function<QWidget*()> parent,
                                            std::function<std::shared_ptr<SettingsFile>()> settings = {});

// The dialog the chooser opens, set up but not opened.
QFileDialog* makeModeDocumentDialog(QWidget* parent, const SettingsFile* settings = nullptr);

} // namespace nimbra::gui
