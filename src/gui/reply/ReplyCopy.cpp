/*
 * Puts plain text on the clipboard, shows a Copy menu that deletes itself on closing, and decides
 * from the focus reason whether a selection ends.
 */
#include "gui/reply/ReplyCopy.hpp"

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QMenu>

namespace nimbra::gui::ReplyCopy {

void copyPlainText(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

void popUpMenu(QWidget* owner, QPoint globalPosition, bool enabled, std::function<void()> copy) {
    auto* menu = new QMenu(owner);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* action = menu->addAction(QStringLiteral("Copy"));
    action->setShortcut(QKeySequence::Copy);
    action->setEnabled(enabled);
    // `owner` is the connection's context: once it is destroyed the connection goes too, so a
    // `copy` that captures it is not called.
    QObject::connect(action, &QAction::triggered, owner, std::move(copy));
    menu->popup(globalPosition);
}

bool endsSelection(Qt::FocusReason reason) noexcept {
    return reason == Qt::MouseFocusReason || reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason;
}

} // namespace nimbra::gui::ReplyCopy
