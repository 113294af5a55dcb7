#pragma once

// The meeting list and the live meeting: what the sessions page, the meeting
// pages and the active meeting's views read. A transcript snapshot during a
// recording changes this area only, so `meetingsWillChange()` is the signal
// that wakes on every snapshot and every second of the clock; views that do
// not show meetings never subscribe to it.
//
// `meetingIndexWillChange()` is the narrow part of it: it fires when a
// meeting is listed, unlisted, renamed or changes phase, when the active
// meeting, a deletion or the saving badge changes — not when a transcript
// grows or the clock ticks. A view that shows only those (a menu of meeting
// titles, a saving badge) follows it instead of `meetingsWillChange()`.
//
// Thread-safety: main executor only.

#include <optional>
#include <string>
#include <unordered_set>

#include "appcore/presentation/MeetingPresentationProjection.hpp"
#include "domain/Identity.hpp"

namespace nimbra {

class ObjectWillChange;

class AppMeetingList {
public:
    virtual ~AppMeetingList() = default;

    virtual ObjectWillChange& meetingsWillChange() = 0;
    virtual ObjectWillChange& meetingIndexWillChange() = 0;

    // Shared and immutable: a copy costs one reference, and an unchanged
    // list is the very same list object.
    virtual const MeetingPresentationList& sessions() const = 0;
    // The same list for a view that shows only what the index announces
    // (which meetings are listed, their ids, titles and phases): a read
    // follows `meetingIndexWillChange()` alone, so a growing transcript or
    // the clock does not wake it; the rows' other facts may be older.
    virtual const MeetingPresentationList& listedSessions() const = 0;
    virtual const std::optional<SessionID>& activeSessionID() const = 0;
    virtual double elapsedSeconds() const = 0;
    virtual const std::string& sourceDescription() const = 0;
    virtual bool isSavingTranscript() const = 0;

    virtual const std::unordered_set<SessionID>& locallyDeletedSessions() const = 0;
    virtual const std::unordered_set<SessionID>& deletingSessionIDs() const = 0;
    // The meeting was deleted in this run, or its deletion is running.
    virtual bool sessionIsUnavailable(SessionID id) const = 0;
};

} // namespace nimbra
