/*
 * Turns the account model's state into what the sign-in landing shows. LandingInput::of takes the
 * values that matter out of the model, so that two readings can be compared without it; status and
 * hint then choose from plain values alone.
 */
#include "appcore/console/SignInLandingPolicy.hpp"

#include "appcore/account/AccountWorkspaceModel.hpp"

namespace nimbra {

LandingInput LandingInput::of(const AccountWorkspaceModel& account) {
    return LandingInput{
        .canSignIn = account.canSignIn(),
        .isBusy = account.isBusy(),
        .notice = account.notice(),
        .identityProvider = account.identityProvider(),
    };
}

namespace SignInLandingPolicy {

LandingStatus status(bool isBusy, const std::optional<std::string>& notice) {
    // The spinner replaces any notice while an attempt runs.
    if (isBusy) return LandingStatus{.kind = LandingStatus::Kind::busy, .text = {}, .offersCancel = true};
    // A notice that is present but empty still counts as a notice.
    if (notice) return LandingStatus{.kind = LandingStatus::Kind::notice, .text = *notice, .offersCancel = false};
    return LandingStatus{};
}

std::string_view hint(ManagedIdentityProvider provider) {
    return provider == ManagedIdentityProvider::google ? googleHint : testingHint;
}

} // namespace SignInLandingPolicy

} // namespace nimbra
