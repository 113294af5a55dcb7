// Preparing a start command as an application without capture commands
// answers: nothing is prepared. The capture commands replace this file.

#include "appcore/app/AppModel.hpp"

namespace nimbra {

std::optional<AppModel::CaptureCommand> AppModel::prepareStartSession(std::optional<CaptureConfiguration>) {
    return std::nullopt;
}

} // namespace nimbra
