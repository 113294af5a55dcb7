// The follow-up after a stop as an application without titles, recaps and
// AI notes answers: nothing follows a stop. The follow-up takes this
// file's place when it is built.

#include "appcore/app/AppModel.hpp"

namespace nimbra {

void AppModel::startStopFollowUp(SessionID, bool, bool, bool) {}

} // namespace nimbra
