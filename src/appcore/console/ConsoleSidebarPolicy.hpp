#pragma once

// What the console's sidebar shows, decided without a widget: its five rows
// and which one is selected, the account button's texts, state and
// accessibility, the colour of the capture dot and the overlay toggle's
// texts. The sidebar view reads the model, builds the inputs and shows what
// these functions answer.
//
//     for (const auto& row : ConsoleSidebarPolicy::rows())
//         button(row)->setChecked(ConsoleSidebarPolicy::isSelected(row, model.destination()));
//     const AccountButton account = ConsoleSidebarPolicy::accountButton(AccountButtonInput::of(*account, *capture));
//
// Thread-safety: pure functions over values.

#include <array>
#include <string>
#include <string_view>

#include "appcore/presentation/MeetingPresentation.hpp"
#include "domain/Account.hpp"

namespace nimbra {

class AppAccount;
class AppCapture;
class AppNavigation;
class AppOverlay;

// One navigation row: its title, symbol and the page it opens.
struct ConsoleNavigationItem {
    std::string_view title;
    std::string_view symbol;
    ConsoleDestination destination;
};

// What the account button reads.
struct AccountButtonInput {
    AccountState state = AccountState::signedOut();
    bool isBusy = false;
    bool isTestingEnvironment = false;
    bool canSignIn = false;
    std::string captureStatusLabel;

    bool operator==(const AccountButtonInput&) const = default;
    // The values of a model now.
    static AccountButtonInput of(const AppAccount& account, const AppCapture& capture);
};

// The account button as shown.
struct AccountButton {
    std::string name;        // the first line
    std::string description; // read by the value and the tooltip
    bool enabled = false;
    bool showsProgress = false;
    std::string accessibleName;
    std::string accessibleValue;
    std::string tooltip;
    bool operator==(const AccountButton&) const = default;
};

// Everything the sidebar shows, read from the model at once.
struct SidebarInput {
    ConsoleDestination destination;
    AccountButtonInput account;
    CapturePhase phase = CapturePhase::idle;
    bool overlayIsVisible = false;

    static SidebarInput of(const AppNavigation& navigation, const AppAccount& account, const AppCapture& capture,
                           const AppOverlay& overlay);
    bool operator==(const SidebarInput&) const = default;
};

// The capture dot's colours, by theme role.
enum class CaptureDotColor { accent, warning, secondary };

namespace ConsoleSidebarPolicy {

inline constexpr std::string_view connectingName = "Connecting…";
inline constexpr std::string_view unnamedAccount = "Your account";
inline constexpr std::string_view signInName = "Sign in";
inline constexpr std::string_view signInTestingName = "Sign in to testing";
inline constexpr std::string_view googleDescription = "Continue with Google";
inline constexpr std::string_view testingDescription = "Separate testing account";
inline constexpr std::string_view openSettingsNamePrefix = "Open account settings for ";
inline constexpr std::string_view openSettingsTooltipPrefix = "Open account settings · ";
inline constexpr std::string_view captureValueInfix = ". Capture: ";
inline constexpr std::string_view hideOverlay = "Hide overlay";
inline constexpr std::string_view showOverlay = "Show overlay";
inline constexpr std::string_view overlayToggleHelp =
    "Show or hide the overlay. Closing this console leaves recording active; use Stop to end capture.";
inline constexpr std::string_view testEnvironmentLine = "TEST ENVIRONMENT";

// The five rows, in order; none is ever hidden or disabled.
const std::array<ConsoleNavigationItem, 5>& rows();
// The page the sidebar marks: a meeting page counts as the Sessions page.
ConsoleDestination sidebarDestination(const ConsoleDestination& destination);
bool isSelected(const ConsoleNavigationItem& row, const ConsoleDestination& destination);

std::string accountName(const AccountState& state, bool isBusy, bool isTestingEnvironment);
std::string accountDescription(const AccountState& state, bool isTestingEnvironment);
AccountButton accountButton(const AccountButtonInput& input);

CaptureDotColor captureDotColor(CapturePhase phase);
std::string_view overlayToggleName(bool overlayIsVisible);

} // namespace ConsoleSidebarPolicy

} // namespace nimbra
