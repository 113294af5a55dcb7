#pragma once

// Meeting titles: the automatic title a new meeting gets from its start time,
// and the short title the AI model suggests once the meeting has stopped.
// A suggested title only ever replaces an automatic one, so a title the user
// typed is never overwritten.
//
//     if (MeetingTitleSuggestion::isAutomaticTitle(meeting.session.title, meeting.session.createdAt)
//         && MeetingTitleSuggestion::hasUsableTranscript(meeting)) {
//         MeetingSnapshot request = MeetingTitleSuggestion::sampled(meeting);   // + `question`
//         if (auto title = MeetingTitleSuggestion::sanitize(reply)) rename(*title);
//     }
//
// Automatic titles are formatted by ICU in a `TitleDateFormat`: the user's
// (ICU's default locale, read from the environment, and the system time zone,
// read again at every call), or a fixed locale and zone. Naming and
// recognition must use the same format: a title formed under another locale
// or time zone is not recognised.
//
// Texts compare under canonical equivalence; character limits count
// user-perceived characters (grapheme clusters), and a cut never splits one.
//
// Thread-safety: pure functions over values; callable from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "domain/Meeting.hpp"
#include "foundation/Date.hpp"

namespace nimbra {

// The locale and time zone an automatic title is formatted in.
class TitleDateFormat {
public:
    // The user's: ICU's default locale and the system time zone at the time
    // of each call.
    TitleDateFormat() = default;

    // A fixed ICU locale ("de_DE", "en_US@calendar=japanese") and IANA time
    // zone ("Europe/Berlin"). Throws std::invalid_argument for a malformed
    // locale or a zone ICU does not know (which ICU would silently read as
    // GMT).
    static TitleDateFormat fixed(std::string_view localeIdentifier, std::string_view timeZoneIdentifier);

    // Absent for the user's.
    const std::optional<std::string>& localeIdentifier() const noexcept { return localeIdentifier_; }
    const std::optional<std::string>& timeZoneIdentifier() const noexcept { return timeZoneIdentifier_; }

    bool operator==(const TitleDateFormat&) const = default;

private:
    std::optional<std::string> localeIdentifier_;
    std::optional<std::string> timeZoneIdentifier_;
};

namespace MeetingTitleSuggestion {

// Limits of a title request.
inline constexpr int maximumOutputTokens = 1'024;
// Encoded context budget of a title request, in bytes.
inline constexpr std::size_t maximumEncodedBytes = 12'288;
inline constexpr std::size_t maximumSampledSegments = 40;
// User-perceived characters of a suggested title.
inline constexpr std::size_t maximumTitleCharacters = 80;

// The prompt of a title request (332 bytes).
inline constexpr std::string_view question =
    "Write a short, specific title for this meeting based on what was actually discussed, like a calendar "
    "event name (3 to 7 words). Reply with the title only: no quotes, no markdown, no ending punctuation, no "
    "citations or identifiers. If there is not enough meaningful speech to tell what the meeting was about, "
    "reply with exactly: NONE";

// The title of a meeting without one.
inline constexpr std::string_view untitledMeeting = "Untitled meeting";
// What follows the date in an automatic title.
inline constexpr std::string_view automaticTitleSuffix = " meeting";

// `date` as abbreviated month, day, hour (with the abbreviated day period
// where the locale uses one) and minute, in the locale's own order, calendar
// and digits, followed by " meeting": "Jun 17, 10:18\u202FAM meeting" in
// en_US. A date ICU cannot place on a calendar (not finite, or hundreds of
// thousands of years away) gives "Untitled meeting", which is automatic too.
std::string automaticTitle(Date date, const TitleDateFormat& format = {});

// Whether `title` is one the user did not choose: blank, "Untitled meeting",
// or the automatic title of `createdAt` shifted by -120, -60, 0 or +60
// seconds (a title formed just before the meeting's record was made).
bool isAutomaticTitle(std::string_view title, Date createdAt, const TitleDateFormat& format = {});

// Whether the effective text of some segment holds a letter or a number.
bool hasUsableTranscript(const MeetingSnapshot& meeting);

// The meeting with its transcript reduced to at most 40 usable segments,
// ordered by start (then by the segment id's text) and spread evenly over
// the meeting; the first and the last are always kept. Gaps, notes and the
// record stay as they are.
MeetingSnapshot sampled(const MeetingSnapshot& meeting);

// The title to use from the model's reply, or nothing when the reply holds
// no usable title (the caller then keeps the current one). Takes the first
// non-blank line, strips quotes, markdown marks, a "Title:" label, bracketed
// citations and ending punctuation, collapses white space, refuses "NONE",
// titles without a letter, under 3 characters or over 14 words, and cuts
// the rest to 80 characters. Control characters other than line breaks are
// read as spaces, so none reaches a stored title. The result is in NFC.
std::optional<std::string> sanitize(std::string_view reply);

} // namespace MeetingTitleSuggestion
} // namespace nimbra
