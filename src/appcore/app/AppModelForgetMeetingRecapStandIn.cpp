// Forgetting a deleted meeting's live recap as an application without the
// recap scheduler answers: only the per-meeting bookkeeping goes. The recap
// scheduler takes this file's place when it is built.

#include "appcore/app/AppModel.hpp"

namespace nimbra {

void AppModel::forgetMeetingRecap(SessionID id) {
    meetingRecapAttempts_.erase(id);
    meetingMergeAttempts_.erase(id);
    meetingRecapCoverageLogged_.erase(id);
}

} // namespace nimbra
