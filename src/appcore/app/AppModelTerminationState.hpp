#pragma once

// The quit drain's private state. Only the model's files that run the quit
// include it, so a change here recompiles those files alone.

#include <functional>
#include <optional>
#include <string>

#include "appcore/app/AppModel.hpp"
#include "foundation/async/CancellationToken.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra {

struct AppModel::TerminationState {
    TerminationOrigin origin = TerminationOrigin::user;
    std::optional<Task<void>> drain;
    // Cancelled by `quitAnyway()`: every join of the drain ends.
    CancellationToken abandon;
    bool abandoned = false;
    // The notes drafts the drain saves pass the notes admission.
    bool savingNotes = false;
    // The drain step being waited for ("" when none).
    std::string step;
    // The drain's waits run (from their first step to the teardown).
    bool running = false;
    // The drain has lasted the offer delay.
    bool stalled = false;
    // What it still waits for is published (stalled, or the meeting waits
    // for storage).
    bool offered = false;
    std::function<void()> requestAction;
};

} // namespace nimbra
