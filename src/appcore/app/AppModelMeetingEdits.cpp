// Meeting-record edits as an application without them answers: no edit is
// prepared, so no issue awaits review and nothing is pruned. The record
// edits take this file's place when they are built.

#include "appcore/app/AppModel.hpp"

namespace nimbra {

void AppModel::pruneSessionMutationIssues() {}

} // namespace nimbra
