/*
 * Registers a factory that makes a MeetingChatView per meeting. The factory outlives this call
 * inside the registry, so it captures weak pointers and turns them into shared ones only when a
 * pane is made.
 */
#include "gui/assistant/AssistantPanes.hpp"

#include <memory>
#include <string>

#include "appcore/areas/AppAreas.hpp"
#include "gui/assistant/MeetingChatView.hpp"
#include "gui/console/ConsolePanes.hpp"

namespace nimbra::gui {

namespace {

// The areas the meeting chat reads, held weakly.
struct WeakChatAreas {
    std::weak_ptr<AppAssistantViews> assistant;
    std::weak_ptr<AppMeetingList> meetings;
    std::weak_ptr<AppMeetingRecords> records;
    std::weak_ptr<AppAccount> account;
    std::weak_ptr<AppPreferences> preferences;

    // Each area is locked separately: an expired one gives a null field while the others stay
    // usable, so the result can be partly filled.
    AppAreas lock() const {
        AppAreas areas;
        areas.assistant = assistant.lock();
        areas.meetings = meetings.lock();
        areas.records = records.lock();
        areas.account = account.lock();
        areas.preferences = preferences.lock();
        return areas;
    }
};

} // namespace

void registerAssistantChatPanes(ConsolePanes& panes, const AppAreas& areas) {
    panes.registerMeetingPane(std::string(ConsolePaneKeys::meetingChat),
                              [weak = WeakChatAreas{areas.assistant, areas.meetings, areas.records, areas.account,
                                                    areas.preferences}](const MeetingPresentation& meeting,
                                                                        QWidget* parent) -> QWidget* {
                                  // Locking here, not at registration, gives each new view the
                                  // areas that are alive at that moment.
                                  return new MeetingChatView(weak.lock(), meeting, parent);
                              });
}

} // namespace nimbra::gui
