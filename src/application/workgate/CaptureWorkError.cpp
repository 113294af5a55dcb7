/*
 * Picks a fixed sentence for each capture admission code, telling the user what happened and, in
 * most cases, what to do next.
 */
#include "application/workgate/CaptureWorkError.hpp"

namespace nimbra {

std::string CaptureWorkError::description() const {
    switch (code_) {
    case Code::incompatibleGate:
        // Adjacent literals join into one string, so the space after "trying" must stay or the
        // words run together.
        return "Audio setup is not connected to the same application work authority. Restart Nimbra before trying "
               "again.";
    case Code::unavailable: return "This audio command has expired. Choose the current meeting action again.";
    case Code::invalidPurpose:
        return "This command cannot perform the requested audio action. Choose the current action again.";
    case Code::alreadyClaimed:
        return "This audio command has already been accepted. Wait for its current operation to finish.";
    case Code::retiring:
        return "Previous audio work is still returning. Wait for cleanup; an uncertain device release requires "
               "restarting Nimbra.";
    case Code::creditUnavailable:
        return "Audio work is at its reserved limit. Wait for the current operation to return before trying again.";
    case Code::receiverNotAcknowledged:
        return "The meeting write has not been acknowledged. Previously saved content remains available.";
    }
    // No enumerator gets here, as each one returns above; a code added without a case would fall
    // through to an empty description.
    return {};
}

} // namespace nimbra
