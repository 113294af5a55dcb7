#pragma once

// The console window's whole content, registered under
// `ConsolePanes::rootKey`: the full-window sign-in landing while the model
// asks for it, otherwise the sidebar beside the detail area, which holds the
// notice banner over the page the model's destination names. A new page is
// made at every change of destination (a meeting page per meeting id, the
// Active page anew when what it shows changes), so every page's own state
// (search, sort, scroll) starts afresh. Pages of other areas (the meeting
// page, AI Modes, Settings, Home's audio repair) come from the pane
// registry. The whole content is disabled while the cloud workspace is
// connected or disconnected.
//
//     registerConsolePanes(panes, model->areas(), ConsoleViewOptions{});
//     ConsoleWindow window(model->areas(), panes, actions);     // makes the root pane
//
// It reads the model again on every change announcement of the areas it
// shows (navigation, the meeting list, capture, the overlay's visibility and
// the account) and passes each part only its own values; parts change only
// what differs.
//
// Thread-safety: GUI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtWidgets/QWidget>

#include "appcore/areas/AppAreas.hpp"
#include "appcore/console/ConsoleDateFormatter.hpp"
#include "appcore/console/PolicyLinks.hpp"
#include "appcore/observation/FollowedReads.hpp"
#include "appcore/presentation/MeetingPresentation.hpp"
#include "gui/console/ConsolePanes.hpp"

class QObject;
class QScrollArea;
class QVBoxLayout;

namespace nimbra {
class SessionsSearchIndex;
}

namespace nimbra::gui {

class CompositorCheck;
class ConsoleNoticeBanner;
class ConsoleSidebar;
class SignInLandingView;

struct ConsoleViewOptions {
    // The dates of every console page and the locale of their searches.
    ConsoleDateFormatter dates{};
    // The policy pages; none: the links are hidden.
    std::optional<PolicyLinks> links{};
    // Opens a web page; none: the desktop's browser.
    std::function<void(const std::string& url)> openLink{};
    // Decides the landing's transparency; none: the opaque forms.
    CompositorCheck* compositor = nullptr;

    // The running program's: the user's locale and zone, the policy links
    // of the `Info.json` beside the program, the desktop's browser and a
    // compositor check owned by `owner`.
    static ConsoleViewOptions forProgram(QObject* owner);
};

class ConsoleView final : public QWidget {
    Q_OBJECT

public:
#if defined(NIMBRA_TESTING_SEAMS)
    // What the view follows after its last refresh.
    const FollowedReads& readsForTesting() const { return reads_; }
#endif
    // What the detail area shows, as far as a new page must be made for it.
    struct PageKey {
        enum class Kind { home, sessions, meeting, activeMeeting, preparing, ready, modes, settings };
        Kind kind = Kind::home;
        std::optional<SessionID> meeting{};
        bool operator==(const PageKey&) const = default;
    };

    // `areas` may be empty: the view then shows nothing of the model.
    ConsoleView(const AppAreas& areas, const ConsolePanes& panes, ConsoleViewOptions options,
                QWidget* parent = nullptr);
    ~ConsoleView() override;

    // Reads the model and updates every part (the change signal calls it).
    void refresh();

    static PageKey pageKeyFor(const AppNavigation& navigation, const AppMeetingList& meetings,
                              const AppCapture& capture);

    SignInLandingView* landing() const { return landing_; }
    ConsoleSidebar* sidebar() const { return sidebar_; }
    ConsoleNoticeBanner* banner() const { return banner_; }
    QWidget* page() const { return page_; }
    const PageKey& pageKey() const { return pageKey_; }

private:
    // The areas the view reads and commands, held weakly; `lock` gives all
    // of them or none.
    struct Areas {
        std::weak_ptr<AppNavigation> navigation;
        std::weak_ptr<AppMeetingList> meetings;
        std::weak_ptr<AppCapture> capture;
        std::weak_ptr<AppOverlay> overlay;
        std::weak_ptr<AppAccount> account;
        std::optional<AppAreas> lock() const;
    };

    void replacePage(const PageKey& key, const AppAreas& model);
    void applyPage(const AppAreas& model);

    Areas areas_;
    const ConsolePanes& panes_;
    ConsoleViewOptions options_;
    QVBoxLayout* root_ = nullptr;
    QWidget* split_ = nullptr;
    ConsoleSidebar* sidebar_ = nullptr;
    ConsoleNoticeBanner* banner_ = nullptr;
    QVBoxLayout* detail_ = nullptr;
    QWidget* page_ = nullptr;
    QScrollArea* pageScroll_ = nullptr;
    PageKey pageKey_;
    SignInLandingView* landing_ = nullptr;
    // The sessions search's folded meetings, kept from the first visit of
    // the Sessions page on; each visit brings it up to date with the list.
    std::shared_ptr<SessionsSearchIndex> searchIndex_;
    FollowedReads reads_{[this] { refresh(); }};
};

// Registers the console's root pane (and so every console page of this
// area) over `areas`. The program calls it once, before the window exists;
// `panes` must outlive every window made from it.
void registerConsolePanes(ConsolePanes& panes, const AppAreas& areas, ConsoleViewOptions options);

} // namespace nimbra::gui
