#pragma once

// The application model as its views see it: one narrow interface per area.
// The composition root hands this to each area's pane registration; a view
// keeps only the areas it reads and runs its refresh through
// `FollowedReads`, so it follows the signals of exactly the members it read
// and a change wakes only the views that show it.
//
//     AppAreas areas = model->areas();           // in the composition root only
//     registerMeetingPanes(panes, areas, main);  // an area keeps what its views need
//
// Thread-safety: main executor only, as the model itself.

#include <memory>

namespace nimbra {

class AppAccount;
class AppAssistantViews;
class AppCapture;
class AppMeetingList;
class AppMeetingRecords;
class AppMeetingRecovery;
class AppNavigation;
class AppOverlay;
class AppPreferences;
class AppShortcuts;

struct AppAreas {
    std::shared_ptr<AppNavigation> navigation;
    std::shared_ptr<AppMeetingList> meetings;
    std::shared_ptr<AppCapture> capture;
    std::shared_ptr<AppMeetingRecovery> recovery;
    std::shared_ptr<AppMeetingRecords> records;
    std::shared_ptr<AppOverlay> overlay;
    std::shared_ptr<AppShortcuts> shortcuts;
    std::shared_ptr<AppAccount> account;
    std::shared_ptr<AppPreferences> preferences;
    std::shared_ptr<AppAssistantViews> assistant;
};

} // namespace nimbra
