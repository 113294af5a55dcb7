// The live meeting recap as an application without its scheduler answers:
// a store may be installed and reset, and nothing is scheduled. The recap
// scheduler takes this file's place when it is built.

#include "appcore/app/AppModel.hpp"

#include "application/notes/MeetingRecapStore.hpp"

namespace nimbra {

void AppModel::installMeetingRecap(std::shared_ptr<MeetingRecapStore> store) { meetingRecapStore_ = std::move(store); }

void AppModel::cancelMeetingRecap() {}

void AppModel::resetMeetingRecap() {
    meetingRecapStore_.reset();
    meetingRecapIdentity_.reset();
    meetingRecapAttempts_.clear();
    meetingMergeAttempts_.clear();
    meetingRecapCoverageLogged_.clear();
    meetingRecapLastSegmentCount_.reset();
}

// No recap is scheduled without the recap worker.
void AppModel::meetingRecapSnapshotChanged() {}

} // namespace nimbra
