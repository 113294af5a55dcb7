#include "application/notes/MeetingTitleSuggestion.hpp"

#include <unicode/brkiter.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "foundation/Text.hpp"

namespace nimbra {
namespace {

void checkICU(UErrorCode status, const char* what) {
    if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

std::string utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// ---- Automatic titles ------------------------------------------------------

// Date fields of an automatic title: abbreviated month, day, hour in the
// locale's cycle with its day period, minute.
constexpr char16_t automaticTitleSkeleton[] = u"MMMdjm";

// Beyond about 270,000 years ICU's calendars stop giving real dates; a title
// date that far off (or not finite) belongs to a damaged record.
constexpr double maximumFormattableMilliseconds = 8.64e15;

// Formatters are costly to build (the pattern generator loads the locale's
// whole date data), so each thread keeps the last one it used.
struct CachedTitleFormatter {
    std::string localeName;
    std::string zoneID;
    std::unique_ptr<icu::DateFormat> formatter;
};

icu::Locale localeOf(const TitleDateFormat& format) {
    if (!format.localeIdentifier()) return icu::Locale::getDefault();
    return icu::Locale(format.localeIdentifier()->c_str());
}

std::unique_ptr<icu::TimeZone> zoneOf(const TitleDateFormat& format) {
    // Detected again at every call: a laptop that moved zones names its next
    // meeting in the new one.
    if (!format.timeZoneIdentifier()) return std::unique_ptr<icu::TimeZone>(icu::TimeZone::detectHostTimeZone());
    return std::unique_ptr<icu::TimeZone>(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(*format.timeZoneIdentifier())));
}

// The one formatter that both names and recognises automatic titles.
const icu::DateFormat& titleFormatter(const TitleDateFormat& format) {
    thread_local CachedTitleFormatter cache;
    const icu::Locale locale = localeOf(format);
    std::unique_ptr<icu::TimeZone> zone = zoneOf(format);
    icu::UnicodeString zoneID;
    zone->getID(zoneID);
    const std::string zoneName = utf8(zoneID);
    if (cache.formatter && cache.localeName == locale.getName() && cache.zoneID == zoneName) return *cache.formatter;

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    checkICU(status, "date pattern generator");
    const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(automaticTitleSkeleton), status);
    checkICU(status, "automatic title pattern");
    auto formatter = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
    checkICU(status, "automatic title formatter");
    formatter->adoptTimeZone(zone.release());

    cache = CachedTitleFormatter{locale.getName(), zoneName, std::move(formatter)};
    return *cache.formatter;
}

// The automatic title of `date`, or nothing for a date no calendar holds.
std::optional<std::string> formattedTitle(const icu::DateFormat& formatter, Date date) {
    const double milliseconds = date.unixSeconds() * 1000.0;
    if (!std::isfinite(milliseconds) || std::fabs(milliseconds) > maximumFormattableMilliseconds) return std::nullopt;
    icu::UnicodeString text;
    formatter.format(milliseconds, text);
    std::string title = utf8(text);
    title += MeetingTitleSuggestion::automaticTitleSuffix;
    return title;
}

// ---- Character classes -----------------------------------------------------

const icu::UnicodeSet& frozenSet(const char16_t* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    auto* set = new icu::UnicodeSet(icu::UnicodeString(pattern), status); // lives as long as the program
    checkICU(status, "character set");
    set->freeze(); // frozen sets may be read from any thread
    return *set;
}

const icu::UnicodeSet& letterOrNumberSet() {
    static const icu::UnicodeSet& set = frozenSet(u"[[:L:][:N:]]");
    return set;
}

const icu::UnicodeSet& letterSet() {
    static const icu::UnicodeSet& set = frozenSet(u"[:L:]");
    return set;
}

bool holdsLetterOrNumber(std::string_view text) {
    // Ill-formed bytes read as U+FFFD, which is neither. A stored text is far
    // below ICU's 32-bit lengths; past them only the first 2 GiB are read.
    const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    return letterOrNumberSet().spanUTF8(text.data(), length, USET_SPAN_NOT_CONTAINED) < length;
}

// The characters that end a line of the reply.
bool isLineBreak(UChar32 c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Space, tab and the other space separators.
bool isBlank(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

// Quotes, markdown marks and the space, trimmed around a title.
bool isWrappingMark(UChar32 c) {
    constexpr std::array<UChar32, 11> marks{u'"', u'\'', u'`', u'*', u'_', u'#', 0x201C, 0x201D, 0x2018, 0x2019, u' '};
    return std::find(marks.begin(), marks.end(), c) != marks.end();
}

bool isEndingPunctuation(UChar32 c) { return c == u'.' || c == u'!' || c == u':' || c == u';' || c == u','; }

// ---- Grapheme clusters -----------------------------------------------------

// The cluster boundaries of `s`, 0 and s.length() included.
std::vector<int32_t> clusterBoundaries(const icu::UnicodeString& s) {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        checkICU(status, "grapheme break iterator");
        return it;
    }();
    std::vector<int32_t> boundaries;
    iterator->setText(s); // read now, before `s` can change
    for (int32_t b = iterator->first(); b != icu::BreakIterator::DONE; b = iterator->next()) boundaries.push_back(b);
    if (boundaries.empty()) boundaries.push_back(0);
    return boundaries;
}

bool isBoundary(const std::vector<int32_t>& boundaries, int32_t offset) {
    return std::binary_search(boundaries.begin(), boundaries.end(), offset);
}

// The one scalar the cluster [begin, end) is made of, or nothing for a
// cluster of several: a quote carrying a combining mark is not a quote.
std::optional<UChar32> singleScalar(const icu::UnicodeString& s, int32_t begin, int32_t end) {
    const UChar32 c = s.char32At(begin);
    if (begin + U16_LENGTH(c) != end) return std::nullopt;
    return c;
}

// `s` without the whole clusters at both ends that are one scalar matching
// `trimmed`.
template <class Predicate>
icu::UnicodeString trimmedClusters(const icu::UnicodeString& s, Predicate trimmed) {
    const std::vector<int32_t> b = clusterBoundaries(s);
    std::size_t first = 0;
    std::size_t last = b.size() - 1; // clusters [first, last) remain
    auto matches = [&](std::size_t i) {
        const std::optional<UChar32> c = singleScalar(s, b[i], b[i + 1]);
        return c && trimmed(*c);
    };
    while (first < last && matches(first)) ++first;
    while (last > first && matches(last - 1)) --last;
    return icu::UnicodeString(s, b[first], b[last] - b[first]);
}

// ---- Regular expressions ---------------------------------------------------

const icu::RegexPattern& compiledPattern(const char16_t* source) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError error;
    // Lives as long as the program; a compiled pattern may be shared between
    // threads, each making its own matcher.
    icu::RegexPattern* pattern = icu::RegexPattern::compile(icu::UnicodeString(source), 0, error, status);
    checkICU(status, "regular expression");
    return *pattern;
}

// A bracketed citation with the white space before it; group 1 is the
// citation itself.
const icu::RegexPattern& citationPattern() {
    static const icu::RegexPattern& pattern = compiledPattern(u"\\s*(\\[[^\\]]*\\])");
    return pattern;
}

const icu::RegexPattern& whiteSpaceRunPattern() {
    static const icu::RegexPattern& pattern = compiledPattern(u"\\s+");
    return pattern;
}

// `line` without its citations. A match that would cut a cluster (a closing
// bracket carrying a combining mark) is not a citation and stays; white
// space before a citation goes from its first whole cluster on.
icu::UnicodeString withoutCitations(const icu::UnicodeString& line) {
    const std::vector<int32_t> boundaries = clusterBoundaries(line);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(citationPattern().matcher(line, status));
    checkICU(status, "citation matcher");
    icu::UnicodeString out;
    int32_t copied = 0;
    int32_t from = 0;
    while (from <= line.length() && matcher->find(from, status)) {
        int32_t start = matcher->start(status);
        const int32_t citation = matcher->start(1, status);
        const int32_t end = matcher->end(status);
        checkICU(status, "citation match");
        if (!isBoundary(boundaries, citation) || !isBoundary(boundaries, end)) {
            from = citation + 1;
            continue;
        }
        while (!isBoundary(boundaries, start)) ++start; // stops at `citation` at the latest
        out.append(line, copied, start - copied);
        copied = end;
        from = end;
    }
    checkICU(status, "citation search");
    out.append(line, copied, line.length() - copied);
    return out;
}

// Inline Markdown inside the title ("**Michael** will write the plan"): the
// emphasis, code and strike-through marks go wherever they stand; an
// underscore stays only inside a word ("snake_case"), where it is no mark.
icu::UnicodeString withoutInlineMarkdown(const icu::UnicodeString& line) {
    const auto wordCharacter = [&](int32_t index) {
        return index >= 0 && index < line.length() && u_isalnum(line.charAt(index));
    };
    icu::UnicodeString out;
    for (int32_t i = 0; i < line.length();) {
        const char16_t c = line.charAt(i);
        if (c == u'*' || c == u'`') {
            ++i;
        } else if (c == u'~' && i + 1 < line.length() && line.charAt(i + 1) == u'~') {
            i += 2;
        } else if (c == u'_') {
            int32_t end = i;
            while (end < line.length() && line.charAt(end) == u'_') ++end;
            if (wordCharacter(i - 1) && wordCharacter(end)) out.append(line, i, end - i);
            i = end;
        } else {
            out.append(c);
            ++i;
        }
    }
    return out;
}

icu::UnicodeString withSingleSpaces(const icu::UnicodeString& line) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(whiteSpaceRunPattern().matcher(line, status));
    checkICU(status, "white space matcher");
    icu::UnicodeString out = matcher->replaceAll(icu::UnicodeString(u" "), status);
    checkICU(status, "white space replacement");
    return out;
}

// ---- Reply lines -----------------------------------------------------------

// ICU indexes text with 32-bit offsets; a reply line is never near this.
constexpr std::size_t maximumLineBytes = std::size_t{1} << 28;

// One line of the reply in NFC, with every control character other than a
// line break read as a space and blanks trimmed at both ends.
icu::UnicodeString cleanedLine(std::string_view bytes) {
    if (bytes.size() > maximumLineBytes) {
        std::size_t end = maximumLineBytes;
        while (end > 0 && U8_IS_TRAIL(static_cast<std::uint8_t>(bytes[end]))) --end;
        bytes = bytes.substr(0, end);
    }
    const std::string normalized = text::nfc(bytes);
    icu::UnicodeString line = icu::UnicodeString::fromUTF8(normalized);
    for (int32_t i = 0; i < line.length(); ++i) {
        // Every control character is one UTF-16 unit.
        if (u_charType(line.charAt(i)) == U_CONTROL_CHAR && line.charAt(i) != u'\t') line.setCharAt(i, u' ');
    }
    return trimmedClusters(line, isBlank);
}

// The first line of `reply` that is not blank, cleaned.
std::optional<icu::UnicodeString> firstLine(std::string_view reply) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply.data());
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i <= reply.size();) {
        std::size_t next = i;
        bool atBreak = i == reply.size();
        if (!atBreak) {
            UChar32 c;
            U8_NEXT(bytes, next, reply.size(), c);
            atBreak = c >= 0 && isLineBreak(c);
        }
        if (atBreak) {
            if (i > lineStart) {
                icu::UnicodeString line = cleanedLine(reply.substr(lineStart, i - lineStart));
                if (!line.isEmpty()) return line;
            }
            if (i == reply.size()) break;
            lineStart = next;
        }
        i = next;
    }
    return std::nullopt;
}

bool beginsWithTitleLabel(const icu::UnicodeString& line, const std::vector<int32_t>& boundaries) {
    constexpr std::size_t labelCharacters = 6; // "title:"
    if (boundaries.size() <= labelCharacters) return false;
    icu::UnicodeString head(line, 0, boundaries[labelCharacters]);
    head.toLower(icu::Locale::getRoot());
    return text::canonicallyEquivalent(utf8(head), "title:");
}

std::size_t wordCount(const icu::UnicodeString& line, const std::vector<int32_t>& boundaries) {
    std::size_t words = 0;
    bool inWord = false;
    for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
        const std::optional<UChar32> c = singleScalar(line, boundaries[i], boundaries[i + 1]);
        const bool space = c && *c == u' ';
        if (!space && !inWord) ++words;
        inWord = !space;
    }
    return words;
}

} // namespace

// ---- TitleDateFormat -------------------------------------------------------

TitleDateFormat TitleDateFormat::fixed(std::string_view localeIdentifier, std::string_view timeZoneIdentifier) {
    const std::string locale(localeIdentifier);
    char tag[ULOC_FULLNAME_CAPACITY];
    UErrorCode status = U_ZERO_ERROR;
    uloc_toLanguageTag(locale.c_str(), tag, sizeof tag, /*strict=*/true, &status);
    if (locale.empty() || U_FAILURE(status) || icu::Locale(locale.c_str()).isBogus()) {
        throw std::invalid_argument("unknown locale: " + locale);
    }
    const std::string zone(timeZoneIdentifier);
    std::unique_ptr<icu::TimeZone> parsed(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
    if (*parsed == icu::TimeZone::getUnknown()) throw std::invalid_argument("unknown time zone: " + zone);

    TitleDateFormat format;
    format.localeIdentifier_ = locale;
    format.timeZoneIdentifier_ = zone;
    return format;
}

namespace MeetingTitleSuggestion {

std::string automaticTitle(Date date, const TitleDateFormat& format) {
    std::optional<std::string> title = formattedTitle(titleFormatter(format), date);
    return title ? std::move(*title) : std::string(untitledMeeting);
}

bool isAutomaticTitle(std::string_view title, Date createdAt, const TitleDateFormat& format) {
    const std::string_view trimmed = text::trimmedWhitespace(title);
    if (trimmed.empty() || text::canonicallyEquivalent(trimmed, untitledMeeting)) return true;
    // A new meeting is named a moment before its record is made, and the
    // minute may turn in between.
    const icu::DateFormat& formatter = titleFormatter(format);
    for (const double shift : {-120.0, -60.0, 0.0, 60.0}) {
        const std::optional<std::string> candidate = formattedTitle(formatter, createdAt.addingSeconds(shift));
        if (candidate && text::canonicallyEquivalent(trimmed, *candidate)) return true;
    }
    return false;
}

bool hasUsableTranscript(const MeetingSnapshot& meeting) {
    return std::any_of(meeting.segments.begin(), meeting.segments.end(),
                       [](const TranscriptSegment& segment) { return holdsLetterOrNumber(segment.text()); });
}

MeetingSnapshot sampled(const MeetingSnapshot& meeting) {
    struct Usable {
        const TranscriptSegment* segment;
        std::string id;
    };
    std::vector<Usable> usable;
    for (const TranscriptSegment& segment : meeting.segments) {
        if (holdsLetterOrNumber(segment.text())) usable.push_back({&segment, segment.id.description()});
    }
    std::stable_sort(usable.begin(), usable.end(), [](const Usable& a, const Usable& b) {
        if (a.segment->startOffsetMicroseconds != b.segment->startOffsetMicroseconds) {
            return a.segment->startOffsetMicroseconds < b.segment->startOffsetMicroseconds;
        }
        return a.id < b.id;
    });

    std::vector<TranscriptSegment> chosen;
    const std::size_t n = usable.size();
    if (n <= maximumSampledSegments) {
        chosen.reserve(n);
        for (const Usable& u : usable) chosen.push_back(*u.segment);
    } else {
        // Spread evenly: the step is above 1, so positions are distinct, and
        // the last one lands exactly on n - 1.
        chosen.reserve(maximumSampledSegments);
        const double step = static_cast<double>(n - 1) / static_cast<double>(maximumSampledSegments - 1);
        for (std::size_t i = 0; i < maximumSampledSegments; ++i) {
            const auto position = static_cast<std::size_t>(std::round(step * static_cast<double>(i)));
            chosen.push_back(*usable[std::min(position, n - 1)].segment);
        }
    }

    MeetingSnapshot result = meeting;
    result.segments = std::move(chosen);
    return result;
}

std::optional<std::string> sanitize(std::string_view reply) {
    // Only the first line that is not blank counts.
    std::optional<icu::UnicodeString> first = firstLine(reply);
    if (!first) return std::nullopt;
    icu::UnicodeString line = withoutInlineMarkdown(*first);

    // Quotes and markdown around the title.
    line = trimmedClusters(line, isWrappingMark);

    // A "Title:" label in any letter case.
    if (std::vector<int32_t> b = clusterBoundaries(line); beginsWithTitleLabel(line, b)) line.remove(0, b[6]);

    // Citations such as "[1]", then what wrapped the title inside them.
    line = trimmedClusters(withoutCitations(line), isWrappingMark);

    // Ending punctuation, then what it hid.
    for (;;) {
        const std::vector<int32_t> b = clusterBoundaries(line);
        if (b.size() < 2) break;
        const std::optional<UChar32> last = singleScalar(line, b[b.size() - 2], b.back());
        if (!last || !isEndingPunctuation(*last)) break;
        line.truncate(b[b.size() - 2]);
    }
    line = trimmedClusters(line, isWrappingMark);

    // One space for every run of white space.
    line = withSingleSpaces(line);

    // What is not a title.
    const std::vector<int32_t> boundaries = clusterBoundaries(line);
    const std::size_t characters = boundaries.size() - 1;
    if (characters < 3) return std::nullopt;
    icu::UnicodeString upper = line;
    upper.toUpper(icu::Locale::getRoot());
    if (text::canonicallyEquivalent(utf8(upper), "NONE")) return std::nullopt;
    if (letterSet().span(line, 0, USET_SPAN_NOT_CONTAINED) == line.length()) return std::nullopt;
    if (wordCount(line, boundaries) > 14) return std::nullopt;

    // At most 80 characters, cut between clusters.
    if (characters > maximumTitleCharacters) {
        line = trimmedClusters(icu::UnicodeString(line, 0, boundaries[maximumTitleCharacters]), isBlank);
    }
    return text::nfc(utf8(line));
}

} // namespace MeetingTitleSuggestion
} // namespace nimbra
