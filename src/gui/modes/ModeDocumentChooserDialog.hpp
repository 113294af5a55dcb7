#pragma once

// The "Add files" chooser: Qt's own open dialog (never the platform's, which
// would run an event loop of its own and drop our title, message and
// filters), window-modal over the modes page, for one existing PDF, text or
// Markdown file. The answer comes back through the shell's dialog helper:
// Cancel, Escape, the page or console going away, the page's token being
// cancelled and the quit drain all answer none.
//
//     ModeDocumentChooser chooser = makeModeDocumentChooser([page] { return page.data(); });
//
// Thread-safety: GUI thread only; the chooser is awaited on the main executor.

#include <functional>

#include "appcore/modes/ModesPageController.hpp"

class QFileDialog;
class QWidget;

namespace nimbra::gui {

// `parent`: the window the dialog opens over at the time of asking (none:
// the chooser answers none).
ModeDocumentChooser makeModeDocumentChooser(std::function<QWidget*()> parent);

// The dialog the chooser opens, set up but not opened.
QFileDialog* makeModeDocumentDialog(QWidget* parent);

} // namespace nimbra::gui
