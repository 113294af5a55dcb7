/*
 * Turns a string key into a widget through two separate maps, one for plain panes and one for
 * panes that take a meeting. Both make methods look the key up, call the factory they find and
 * pass the result through one shared step, which swaps in a placeholder for null and stamps the
 * key on the widget. The maps do not see each other, so one key may stand in both.
 */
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

namespace {

QWidget* labelled(QWidget* pane, const std::string& key, QWidget* parent) {
    // Null stands for an unknown key, an empty factory or a factory that returned null.
    if (pane == nullptr) pane = missingPane(key, parent);
    pane->setProperty("paneKey", QString::fromStdString(key));
    return pane;
}

template <typename Map>
bool registered(const Map& factories, const std::string& key) {
    const auto found = factories.find(key);
    // An empty std::function counts as unregistered, because calling one would throw.
    return found != factories.end() && found->second;
}

} // namespace

void ConsolePanes::registerPane(std::string key, Factory factory) { factories_[std::move(key)] = std::move(factory); }

QWidget* ConsolePanes::make(const std::string& key, QWidget* parent) const {
    const auto found = factories_.find(key);
    return labelled(found != factories_.end() && found->second ? found->second(parent) : nullptr, key, parent);
}

bool ConsolePanes::has(const std::string& key) const { return registered(factories_, key); }

void ConsolePanes::registerMeetingPane(std::string key, MeetingFactory factory) {
    meetingFactories_[std::move(key)] = std::move(factory);
}

QWidget* ConsolePanes::makeForMeeting(const std::string& key, const MeetingPresentation& meeting,
                                      QWidget* parent) const {
    const auto found = meetingFactories_.find(key);
    return labelled(found != meetingFactories_.end() && found->second ? found->second(meeting, parent) : nullptr, key,
                    parent);
}

bool ConsolePanes::hasMeetingPane(const std::string& key) const { return registered(meetingFactories_, key); }

} // namespace nimbra::gui
