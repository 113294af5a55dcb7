#include "gui/console/ConsolePanes.hpp"

#include <QtCore/QVariant>
#include <QtWidgets/QWidget>

#include "gui/look/EmptyState.hpp"

namespace nimbra::gui {

namespace {

QWidget* missingPane(const std::string& key, QWidget* parent) {
    return new EmptyState("square.dashed", QString::fromStdString(key),
                          QStringLiteral("This page is not available yet."), parent);
}

} // namespace

void ConsolePanes::registerPane(std::string key, Factory factory) { factories_[std::move(key)] = std::move(factory); }

QWidget* ConsolePanes::make(const std::string& key, QWidget* parent) const {
    QWidget* pane = nullptr;
    if (const auto found = factories_.find(key); found != factories_.end() && found->second) {
        pane = found->second(parent);
    }
    if (pane == nullptr) pane = missingPane(key, parent);
    pane->setProperty("paneKey", QString::fromStdString(key));
    return pane;
}

bool ConsolePanes::has(const std::string& key) const {
    const auto found = factories_.find(key);
    return found != factories_.end() && found->second;
}

} // namespace nimbra::gui
