/*
 * Drives the tray icon and its menu from one recomputation. `reads_` calls `refresh`, which
 * gathers the current input, and `apply` turns that into menu entries and into the label behind
 * the icon and tooltip. The constructor makes the menu, icon and binding before the first
 * `reads_.run()`, because `refresh` uses all three.
 */
#include "gui/shell/ShellTray.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <QtGui/QCursor>
#include <QtWidgets/QMenu>
#include <QtWidgets/QSystemTrayIcon>

#include "appcore/app/AppModel.hpp"
#include "gui/look/NimbraBrandArtwork.hpp"

namespace nimbra::gui {

namespace {

const QIcon& trayIcon(ShellTrayIcon icon) {
    switch (icon) {
    case ShellTrayIcon::recording: return nimbraRecordingIcon();
    case ShellTrayIcon::brand: break;
    }
    return nimbraMenuBarIcon();
}

} // namespace

ShellTray::ShellTray(std::shared_ptr<AppModel> model, ShellActions actions, QObject* parent)
    : QObject(parent), model_(model), actions_(std::move(actions)), menu_(std::make_unique<QMenu>()) {
    menu_->setObjectName(QStringLiteral("trayMenu"));
    icon_ = new QSystemTrayIcon(this);
    icon_->setContextMenu(menu_.get());
    items_ = std::make_unique<ShellMenuBinding>(menu_.get(), model ? ShellMenuAreas::of(model->areas()) : ShellMenuAreas{},
                                                actions_);
    // The update controller announces nothing through the model: read its
    // state again whenever the menu opens, in a pass that follows what it read.
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] { reads_.run(); });
    // Only the plain click needs handling here; the context click is served by `setContextMenu`.
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
    });
    reads_.run();
}

// Left to its QObject parent, the icon would be deleted only in the base destructor, after the
// `menu_` member was gone.
ShellTray::~ShellTray() {
    // The icon goes before the menu it shows.
    delete icon_;
}

bool ShellTray::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void ShellTray::show() { icon_->show(); }

QMenu* ShellTray::menu() { return menu_.get(); }

void ShellTray::refresh() {
    apply(ShellMenuBinding::currentInput(items_->areas(), actions_));
}

void ShellTray::apply(const ShellMenuInput& input) {
    items_->apply(ShellMenuPolicy::trayMenu(input));
    const ShellTrayLabel label = ShellMenuPolicy::trayLabel(input);
    // The menu has been updated by this point, so returning early skips only the icon and tooltip.
    // `labelShown_` makes the first call go through even when its label equals the default
    // `label_`.
    if (labelShown_ && label == label_) return;
    // A new title with the same icon, such as another status under the brand icon, changes just
    // the tooltip.
    const bool iconChanged = !labelShown_ || label.icon != label_.icon;
    label_ = label;
    labelShown_ = true;
    if (iconChanged) icon_->setIcon(trayIcon(label.icon));
    icon_->setToolTip(QString::fromStdString(label.title));
}

} // namespace nimbra::gui
