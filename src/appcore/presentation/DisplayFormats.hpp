#pragma once

// How every view writes lengths of time and dates: meeting lengths and
// transcript offsets as clock text, dates through ICU skeletons in the
// user's locale and time zone. Views call these and never format a number
// of seconds or a date themselves, so the console, the meeting pages and the
// assistant views read alike.
//
//     row.length = formattedDuration(meeting.elapsedSeconds);          // "1:02:03"
//     row.date = formattedDate(meeting.createdAt, "yMMMdjm");           // "Dec 15, 2026, 9:41 AM"
//
// A date is formatted in a `TitleDateFormat`: the user's (ICU's default
// locale, the system time zone read again at each call) or a fixed locale
// and zone for tests and pictures.
//
// Thread-safety: pure functions; callable from any thread.

#include <string>
#include <string_view>

#include "application/notes/MeetingTitleSuggestion.hpp"
#include "foundation/Date.hpp"

namespace nimbra {

// `seconds` as "mm:ss" below one hour and "h:mm:ss" from one hour on (hours
// without a leading zero and without bound), truncated toward zero. A
// negative length, one that is not a number, and one past what a signed
// 64-bit count of seconds holds all read "00:00": a broken clock never
// shows as a huge or garbled time.
std::string formattedDuration(double seconds);

// `date` written with the best pattern of `skeleton` (an ICU skeleton such
// as "yMMMd", "jm" or "EEEEMMMMd") for the locale of `format`, in its time
// zone. A date no calendar holds (not finite, or hundreds of thousands of
// years away) gives an empty text; an empty skeleton too.
std::string formattedDate(Date date, std::string_view skeleton, const TitleDateFormat& format = {});

} // namespace nimbra
