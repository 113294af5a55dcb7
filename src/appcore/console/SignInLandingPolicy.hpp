#pragma once

// What the full-window sign-in landing shows, decided without a widget: the
// status slot under the button (a spinner while the sign-in runs, else the
// account's last notice, else nothing), the button's state and hint, and the
// Cancel that ends a browser sign-in nobody will finish (nothing tells us on
// Linux that the browser tab was closed).
//
//     const LandingStatus status = SignInLandingPolicy::status(account.isBusy(), account.notice());
//     spinner->setVisible(status.kind == LandingStatus::Kind::busy);
//
// Thread-safety: pure functions over values.

#include <optional>
#include <string>
#include <string_view>

#include "domain/Account.hpp"

namespace nimbra {

struct LandingStatus {
    enum class Kind { none, busy, notice };
    Kind kind = Kind::none;
    // The notice's text; empty otherwise.
    std::string text;
    // Whether the Cancel button stands under the spinner.
    bool offersCancel = false;
    bool operator==(const LandingStatus&) const = default;
};

class AccountWorkspaceModel;

// What the landing reads of the account model.
struct LandingInput {
    bool canSignIn = false;
    bool isBusy = false;
    std::optional<std::string> notice;
    ManagedIdentityProvider identityProvider = ManagedIdentityProvider::google;

    static LandingInput of(const AccountWorkspaceModel& account);
    bool operator==(const LandingInput&) const = default;
};

namespace SignInLandingPolicy {

inline constexpr std::string_view title = "Nimbra";
inline constexpr std::string_view signIn = "Sign in";
inline constexpr std::string_view signingIn = "Signing in";
inline constexpr std::string_view cancel = "Cancel";
inline constexpr std::string_view googleHint = "Opens Google sign-in for your Nimbra account.";
inline constexpr std::string_view testingHint = "Opens sign-in for your separate testing account.";
// The slot's fixed height, so the mark, title and button never move.
inline constexpr int statusHeight = 36;
inline constexpr int noticeMaximumWidth = 320;

LandingStatus status(bool isBusy, const std::optional<std::string>& notice);
std::string_view hint(ManagedIdentityProvider provider);

} // namespace SignInLandingPolicy

} // namespace nimbra
