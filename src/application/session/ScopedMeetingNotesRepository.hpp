#pragma once

// The meeting store's admitted notes port. The session coordinator reads its
// `workGate()` first, before the capture store port's, to choose and check its
// own gate; the notes operations join this port with the notes saves.

#include <memory>

#include "application/session/SessionPorts.hpp"

namespace nimbra {

class ApplicationWorkGate;

class ScopedMeetingNotesRepository : public virtual MeetingRepository {
public:
    // The gate the store claims notes saves in; compared by object identity.
    virtual std::shared_ptr<ApplicationWorkGate> workGate() const = 0;
};

} // namespace nimbra
