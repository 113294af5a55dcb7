#pragma once

// What every selectable part of a reply shares about copying: the clipboard
// is cleared, then given one plain string; the context menu offers "Copy";
// a selection goes when another widget takes the focus by click or Tab.
//
//     ReplyCopy::copyPlainText(selectedText());
//     ReplyCopy::popUpMenu(this, event->globalPos(), hasSelection(), [this] { copySelection(); });
//
// Thread-safety: GUI thread only.

#include <functional>

#include <QtCore/QPoint>
#include <QtCore/QString>

class QWidget;

namespace nimbra::gui::ReplyCopy {

// Clears the clipboard, then puts `text` on it as its only value.
void copyPlainText(const QString& text);

// Pops up (without blocking) a menu with one "Copy" action, enabled when
// `enabled`, that calls `copy`.
void popUpMenu(QWidget* owner, QPoint globalPosition, bool enabled, std::function<void()> copy);

// Whether losing the focus for `reason` ends a selection: another text was
// clicked or tabbed into. A context menu or a window switch keeps it.
bool endsSelection(Qt::FocusReason reason) noexcept;

} // namespace nimbra::gui::ReplyCopy
