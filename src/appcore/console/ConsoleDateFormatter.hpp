#pragma once

// The dates of the console's pages, all through one ICU formatter in one
// locale and time zone: a meeting row's creation time, a meeting's facts and
// a recovery checkpoint. Pages are handed one and never build dates of their
// own, so a test or a picture fixes the locale and the zone in one place.
//
//     const ConsoleDateFormatter dates;                                   // the user's locale and zone
//     row->setDate(dates.row(meeting.createdAt));                         // "Dec 15, 9:41 AM"
//     const auto fixed = ConsoleDateFormatter(TitleDateFormat::fixed("en_US", "Europe/Berlin"));
//
// Thread-safety: a value; its members may be called from any thread.

#include <string>
#include <string_view>

#include "application/notes/MeetingTitleSuggestion.hpp"
#include "foundation/Date.hpp"

namespace nimbra {

class ConsoleDateFormatter {
public:
    // Abbreviated month, day, hour (with the day period where the locale
    // uses a 12-hour clock) and minute: no year, weekday or seconds.
    static constexpr std::string_view rowSkeleton = "MMMdjmm";
    // The same with the year.
    static constexpr std::string_view factSkeleton = "yMMMdjmm";
    // The same as a row, with seconds.
    static constexpr std::string_view checkpointSkeleton = "MMMdjmmss";

    // The user's locale and the system time zone (read at each call).
    ConsoleDateFormatter() = default;
    explicit ConsoleDateFormatter(TitleDateFormat format) : format_(std::move(format)) {}

    std::string row(Date date) const { return format(date, rowSkeleton); }
    std::string fact(Date date) const { return format(date, factSkeleton); }
    std::string checkpoint(Date date) const { return format(date, checkpointSkeleton); }
    // Empty for a date no calendar holds.
    std::string format(Date date, std::string_view skeleton) const;

    const TitleDateFormat& dateFormat() const noexcept { return format_; }
    // The ICU locale the dates (and the console's searches) follow: the
    // fixed one, else ICU's default.
    std::string localeIdentifier() const;

private:
    TitleDateFormat format_;
};

} // namespace nimbra
