// The Sessions filter: what a search keeps (letter case, accents, composed
// and decomposed spellings, width, Turkish dotted capitals, provisional and
// gap lines, titles, a single space), the excerpt a kept row shows, the
// stable order by creation date, and the cached filter against the plain
// one over seeded random edits of the meeting list.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appcore/console/SessionsSearch.hpp"
#include "foundation/Text.hpp"
#include "foundation/TextClusters.hpp"
#include "foundation/TextSearch.hpp"

namespace nimbra::sessionssearchtest {
namespace {

// One process-wide counter gives each new line its id and its time, so ids don't repeat across
// tests and later lines carry later times. Without the second argument the line is final, the kind
// that a search reads.
TimelineEntry line(std::string text, bool provisional = false) {
    static int counter = 0;
    ++counter;
    return TimelineEntry{std::to_string(counter), static_cast<double>(counter), std::move(text),
                         TimelineEntry::Kind::speech("Microphone", provisional)};
}

// Built through line() so that it takes its id and time from the same counter; only the kind
// differs afterwards.
TimelineEntry gap(std::string text) {
    TimelineEntry entry = line(std::move(text));
    entry.kind = TimelineEntry::Kind::gap();
    return entry;
}

// The id is random, so two meetings with the same title and date are still different meetings to a
// cache. The result is const: a test that needs an edit copies the meeting and publishes the copy,
// which keeps the id.
std::shared_ptr<const MeetingPresentation> meeting(std::string title, std::vector<TimelineEntry> lines,
                                                   double created = 0) {
    auto made = std::make_shared<MeetingPresentation>();
    made->id = SessionID(UUID::random());
    made->title = std::move(title);
    made->createdAt = Date{created};
    made->timeline = std::move(lines);
    return made;
}

// Only the pointers go into the list, so a meeting that is in two lists is the same object in
// both.
MeetingPresentationList listOf(std::vector<std::shared_ptr<const MeetingPresentation>> items) {
    return MeetingPresentationList(MeetingPresentationList::Items(items.begin(), items.end()));
}

// A search answers with positions in the list, in the order to show them. Turning them into titles
// keeps that order, so comparisons check both what was kept and how it was sorted.
std::vector<std::string> titles(const MeetingPresentationList& list, const std::vector<std::size_t>& indices) {
    std::vector<std::string> out;
    for (std::size_t index : indices) out.push_back(list[index].title);
    return out;
}

// Each row goes through the cached filter, the plain filter and the meeting's own excerpt, so the
// three can't drift apart on these cases.
TEST(SessionsSearchTest, KeepsWhatThePersonSearchingMeans) {
    // A kept row can still have no excerpt: the match may be in the title, or run across two lines
    // so that no single line holds it.
    struct Row {
        const char* name;
        std::string title;
        std::vector<TimelineEntry> lines;
        std::string search;
        const char* locale;
        bool kept;
        std::optional<std::string> excerpt;
    };
    const std::vector<Row> rows{
        {"title in another letter case", "Budget Review", {line("nothing here")}, "budget", "en_US", true,
         std::nullopt},
        {"final line in another letter case", "Weekly", {line("The BUDGET is late")}, "budget", "en_US", true,
         "The BUDGET is late"},
        {"diacritics count", "Café planning", {line("un café noir")}, "cafe", "en_US", false, std::nullopt},
        {"accented search finds the accent", "Planning", {line("un café noir")}, "café", "en_US", true,
         "un café noir"},
        {"decomposed search, composed text", "Café planning", {}, "cafe\u0301", "en_US", true, std::nullopt},
        {"composed search, decomposed line", "Planning", {line("un cafe\u0301 noir")}, "café", "en_US", true,
         "un cafe\u0301 noir"},
        {"a letter is not the start of an accented one", "Planning", {line("cafe\u0301")}, "cafe", "en_US", false,
         std::nullopt},
        {"full-width letters are other letters", "ａｂｃ notes", {line("ＡＢＣ")}, "abc", "en_US", false,
         std::nullopt},
        {"full-width in another case", "Notes", {line("ＡＢＣ")}, "ａｂｃ", "en_US", true, "ＡＢＣ"},
        {"dotted capital I under Turkish", "İstanbul trip", {}, "istanbul", "tr_TR", true, std::nullopt},
        {"dotted capital I elsewhere", "İstanbul trip", {}, "istanbul", "en_US", false, std::nullopt},
        {"dotless under Turkish", "Istanbul trip", {}, "istanbul", "tr_TR", false, std::nullopt},
        {"provisional lines are not searched", "Weekly", {line("budget draft", true)}, "budget", "en_US", false,
         std::nullopt},
        {"gap texts are not searched", "Weekly", {gap("budget gap")}, "budget", "en_US", false, std::nullopt},
        {"the earliest matching line is the excerpt", "Weekly",
         {line("first budget line"), line("second budget line")}, "budget", "en_US", true, "first budget line"},
        {"a provisional line before a final one", "Weekly", {line("budget soon", true), line("budget now")},
         "budget", "en_US", true, "budget now"},
        {"a single space", "Weekly sync", {}, " ", "en_US", true, std::nullopt},
        {"a single space and no space", "Standup", {line("ok"), line("fine")}, " ", "en_US", false, std::nullopt},
        {"the joined text spans lines", "Standup", {line("ok"), line("fine")}, "ok\nfi", "en_US", true,
         std::nullopt},
        {"sharp s folds to ss", "Straße", {}, "strasse", "en_US", true, std::nullopt},
        {"half of a folded ligature", "Notes", {line("the ﬁle")}, "f", "en_US", false, std::nullopt},
    };
    for (const Row& row : rows) {
        const auto item = meeting(row.title, row.lines);
        const MeetingPresentationList list = listOf({item});
        // A new search for each row applies that row's locale and starts with nothing cached.
        SessionsSearch search(row.locale);
        // The list holds one meeting, so the only possible answers are position 0 and nothing.
        const std::vector<std::size_t> expected = row.kept ? std::vector<std::size_t>{0} : std::vector<std::size_t>{};
        EXPECT_EQ(search.matches(list, row.search, true), expected) << row.name;
        EXPECT_EQ(SessionsSearchPolicy::uncachedMatches(list, row.search, true, row.locale), expected) << row.name;
        // The row's excerpt is the model's own.
        EXPECT_EQ(item->searchExcerpt(row.search, row.locale), row.excerpt) << row.name;
    }
}

TEST(SessionsSearchTest, AnEmptySearchKeepsEveryMeetingAndMakesNoCache) {
    // The dates 30, 20 and 10 fall in list order, so newest first gives A, B, C and the other
    // direction C, B, A.
    const MeetingPresentationList list =
        listOf({meeting("A", {line("x")}, 30), meeting("B", {}, 20), meeting("C", {line("y", true)}, 10)});
    SessionsSearch search("en_US");
    EXPECT_EQ(titles(list, search.matches(list, "", true)), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(titles(list, search.matches(list, "", false)), (std::vector<std::string>{"C", "B", "A"}));
    // Both empty searches above must be answered from the dates alone, with no text folded.
    EXPECT_EQ(search.cachedMeetingCount(), 0u);
    // The first search folds every meeting.
    EXPECT_EQ(titles(list, search.matches(list, "a", true)), (std::vector<std::string>{"A"}));
    // Meetings without a match count too, as do B without lines and C with only a provisional one.
    EXPECT_EQ(search.cachedMeetingCount(), 3u);
}

// The index folds off the calling thread: a search before it is ready
// leaves the meetings out and says so, the listener hears when entries
// land, and a changed or removed meeting is folded again or dropped.
TEST(SessionsSearchTest, TheIndexFoldsMeetingsOffTheSearchingThread) {
    // The test keeps its own hold on the index, because it must call update and wait on it
    // directly while the search only reads from it.
    auto index = std::make_shared<SessionsSearchIndex>("en_US");
    std::mutex heardMutex;
    std::condition_variable heardChanged;
    int heard = 0;
    // The address of the counter serves as the listener's key and is passed again to remove it.
    // The callback may run on another thread, so it takes the mutex before it touches the counter.
    index->setListener(&heard, [&] {
        const std::lock_guard lock(heardMutex);
        ++heard;
        heardChanged.notify_all();
    });
    auto first = std::make_shared<MeetingPresentation>(*meeting("Planning", {line("alpha budget")}, 2));
    const auto second = meeting("Review", {line("beta budget")}, 1);
    SessionsSearch search(index);
    MeetingPresentationList list = listOf({first, second});

    // The index learns of meetings only through update, so this comes before the first search and
    // again after each change of the list.
    index->update(list);
    {
        std::unique_lock lock(heardMutex);
        // The condition covers a notice that came before the wait began, as well as a wake-up
        // without one.
        heardChanged.wait(lock, [&] { return heard > 0; });
    }
    // One notice doesn't prove that both meetings are folded, so the exact checks below wait for
    // the whole build.
    index->waitUntilBuilt();
    EXPECT_FALSE(index->building());
    EXPECT_EQ(index->entryCount(), 2u);
    EXPECT_EQ(titles(list, search.matches(list, "budget", true)), (std::vector<std::string>{"Planning", "Review"}));
    EXPECT_FALSE(search.incomplete());

    // A new line: that meeting waits for the worker, the other one is kept.
    auto grown = std::make_shared<MeetingPresentation>(*first);
    // The copy keeps the id of the first meeting, so the index sees a changed meeting and not a
    // new one. The original stays as it was published.
    grown->timeline.push_back(line("gamma ray"));
    list = listOf({grown, second});
    index->update(list);
    const std::vector<std::size_t> early = search.matches(list, "budget", true);
    // The search races the worker here, and both outcomes are right. If the fold isn't done, the
    // changed meeting is left out and the search says it is incomplete; if it is done, "alpha
    // budget" still matches and both are kept.
    if (search.incomplete()) {
        EXPECT_EQ(titles(list, early), std::vector<std::string>{"Review"});
    } else {
        EXPECT_EQ(titles(list, early), (std::vector<std::string>{"Planning", "Review"}));
    }
    index->waitUntilBuilt();
    EXPECT_EQ(titles(list, search.matches(list, "gamma", true)), std::vector<std::string>{"Planning"});
    EXPECT_FALSE(search.incomplete());

    // A removed meeting leaves the index.
    list = listOf({second});
    index->update(list);
    index->waitUntilBuilt();
    EXPECT_EQ(index->entryCount(), 1u);
    // The callback refers to local variables of this test, so it is taken out before they go out
    // of scope.
    index->removeListener(&heard);
}

// Turning the whole list around for oldest first would give three, two, one. The three meetings
// dated 10 must stay one, two, three in both directions, and also when a filter drops "two" from
// between them.
TEST(SessionsSearchTest, EqualDatesKeepTheirOrderBothWays) {
    const MeetingPresentationList list = listOf({meeting("late", {}, 50), meeting("one", {}, 10),
                                                 meeting("two", {}, 10), meeting("three", {}, 10),
                                                 meeting("early", {}, 5)});
    SessionsSearch search("en_US");
    EXPECT_EQ(titles(list, search.matches(list, "", true)),
              (std::vector<std::string>{"late", "one", "two", "three", "early"}));
    EXPECT_EQ(titles(list, search.matches(list, "", false)),
              (std::vector<std::string>{"early", "one", "two", "three", "late"}));
    EXPECT_EQ(titles(list, search.matches(list, "e", false)),
              (std::vector<std::string>{"early", "one", "three", "late"}));
}

// One search object lives through all the steps, so each answer depends on whether its cache
// noticed the last edit. Each step copies the meeting, changes the copy and publishes a new list.
TEST(SessionsSearchTest, TheCacheFollowsRenamesNewLinesAndDeletions) {
    auto first = std::make_shared<MeetingPresentation>(*meeting("Planning", {line("alpha")}, 2));
    const auto second = meeting("Review", {line("beta")}, 1);
    SessionsSearch search("en_US");
    MeetingPresentationList list = listOf({first, second});
    // This search finds nothing but fills the cache with both meetings, which gives the next steps
    // something that can go stale.
    EXPECT_EQ(titles(list, search.matches(list, "gamma", true)), std::vector<std::string>{});

    // A line appended to the same meeting: the timeline grew.
    auto grown = std::make_shared<MeetingPresentation>(*first);
    grown->timeline.push_back(line("gamma ray"));
    list = listOf({grown, second});
    EXPECT_EQ(titles(list, search.matches(list, "gamma", true)), std::vector<std::string>{"Planning"});

    // A correction: same length, new storage.
    auto corrected = std::make_shared<MeetingPresentation>(*grown);
    // "gamma ray" and "delta ray" have the same length and the timeline still has two lines, so
    // comparing sizes would miss the edit. The old word must stop matching and the new one must
    // start.
    corrected->timeline.edit()[1].text = "delta ray";
    list = listOf({corrected, second});
    EXPECT_EQ(titles(list, search.matches(list, "gamma", true)), std::vector<std::string>{});
    EXPECT_EQ(titles(list, search.matches(list, "delta", true)), std::vector<std::string>{"Planning"});

    // A rename.
    auto renamed = std::make_shared<MeetingPresentation>(*corrected);
    // The timeline is untouched here, so the cache has to watch the title on its own.
    renamed->title = "Gamma launch";
    list = listOf({renamed, second});
    EXPECT_EQ(titles(list, search.matches(list, "gamma", true)), std::vector<std::string>{"Gamma launch"});

    // A deleted meeting leaves the cache.
    list = listOf({second});
    EXPECT_EQ(titles(list, search.matches(list, "beta", true)), std::vector<std::string>{"Review"});
    // The entry is dropped during the search over the shorter list; no separate call tells the
    // cache about a deletion.
    EXPECT_EQ(search.cachedMeetingCount(), 1u);
}

// Words with the cases the containment must get right.
const std::vector<std::string> vocabulary{
    "budget", "Budget", "café",   "cafe\u0301", "CAFÉ",  "Straße", "strasse", "İstanbul", "istanbul", "ﬁle",
    "file",   "naïve",  "naive",  "ａｂｃ",         "ＡＢＣ", "abc",    "Ωmega",   "ωmega",    "ok",       "I",
    "ı",      "résumé", "RESUME", "e\u0301",    "ß",     "SS",     "x\r\ny",  "日本",     "emoji 👍🏽", "Zoë"};

// The words are joined by single spaces with none at the ends, so a space query matches a text of
// two words or more.
std::string randomText(std::mt19937& random, int words) {
    std::string text;
    for (int i = 0; i < words; ++i) {
        if (i) text.push_back(' ');
        text += vocabulary[random() % vocabulary.size()];
    }
    return text;
}

// A query cut out of a word (so that it often matches), sometimes a whole
// word or two, sometimes a space.
std::string randomQuery(std::mt19937& random) {
    // One draw in five is a space, one is two whole words, and the other three are a piece of a
    // word.
    switch (random() % 5) {
    case 0:
        return " ";
    case 1:
        return randomText(random, 2);
    default: {
        const std::string& word = vocabulary[random() % vocabulary.size()];
        // The start is below the word's size and the length is at least 1, so the piece is never
        // empty and stays inside the word. These are bytes: composed "café" has five, and a start
        // of 4 takes just the second byte of its last letter.
        const std::size_t from = random() % word.size();
        const std::size_t length = 1 + random() % (word.size() - from);
        // The fold repairs a cut character; the query may be ill-formed.
        return word.substr(from, length);
    }
    }
}

TEST(SessionsSearchTest, TheCachedFilterAgreesWithThePlainOneOverRandomEdits) {
    std::random_device device;
    const char* fixed = std::getenv("NIMBRA_SEARCH_SEED");
    // A seed in the environment repeats a failed run; without one each run draws a new seed,
    // printed and recorded before any random choice is made.
    const unsigned seed = fixed ? static_cast<unsigned>(std::strtoul(fixed, nullptr, 10)) : device();
    std::cout << "search seed: " << seed << " (NIMBRA_SEARCH_SEED repeats it)\n";
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);

    std::vector<std::shared_ptr<const MeetingPresentation>> items;
    for (int i = 0; i < 12; ++i) {
        std::vector<TimelineEntry> lines;
        for (int k = 0; k < 6; ++k) lines.push_back(line(randomText(random, 3), random() % 5 == 0));
        // Twelve meetings share four possible dates, so there are ties and the comparison also
        // covers their order.
        items.push_back(meeting(randomText(random, 2), std::move(lines), static_cast<double>(random() % 4)));
    }
    for (const char* locale : {"en_US", "tr_TR"}) {
        // The cache must survive all 150 rounds of edits, so it is made once per locale. The
        // edited meetings carry on into the second locale.
        SessionsSearch search(locale);
        for (int round = 0; round < 150; ++round) {
            // One edit of the list, as the model publishes them.
            const std::size_t at = random() % items.size();
            // The edit goes to a copy, because the cache may still hold the published meeting and
            // must be able to tell the two apart.
            auto edited = std::make_shared<MeetingPresentation>(*items[at]);
            switch (random() % 5) {
            case 0:
                edited->title = randomText(random, 2);
                break;
            case 1:
                edited->timeline.push_back(line(randomText(random, 3), random() % 4 == 0));
                break;
            case 2:
                // An empty timeline is skipped, since the remainder by its size would divide by
                // zero.
                if (!edited->timeline.empty())
                    edited->timeline.edit()[random() % edited->timeline.size()].text = randomText(random, 3);
                break;
            case 3:
                // At least three meetings stay, so the random position above always has something
                // to choose from.
                if (items.size() > 3) {
                    items.erase(items.begin() + static_cast<std::ptrdiff_t>(at));
                    // After the erase this position belongs to another meeting or lies past the
                    // end, so the copy must not be written back below.
                    edited.reset();
                }
                break;
            default:
                items.push_back(meeting(randomText(random, 2), {line(randomText(random, 4))},
                                        static_cast<double>(random() % 4)));
                break;
            }
            // After an append, or a deletion that was held back, the copy is unchanged. Storing it
            // still replaces the object, so the cache also meets a new object with the same
            // content.
            if (edited) items[at] = edited;
            const MeetingPresentationList list = listOf(items);
            for (int q = 0; q < 4; ++q) {
                // Typed a character at a time (each query extends the one
                // before), with a Backspace now and then.
                const std::string whole = randomQuery(random);
                const bool newestFirst = random() % 2 == 0;
                std::vector<std::string> typed;
                for (std::size_t end = 1; end <= whole.size(); ++end) {
                    // A cut is skipped when the next byte continues a UTF-8 character. For a
                    // two-byte letter the cut after one byte is passed over and the one after two
                    // is used.
                    if (end < whole.size() && (static_cast<unsigned char>(whole[end]) & 0xC0) == 0x80) continue;
                    typed.push_back(whole.substr(0, end));
                    // A Backspace repeats the query before the last one: after "b" and "bu" comes
                    // "b" again. This makes a query shorter than its predecessor, so results
                    // narrowed for "bu" can't simply be narrowed further.
                    if (random() % 6 == 0 && typed.size() > 1) typed.push_back(typed[typed.size() - 2]);
                }
                for (const std::string& query : typed) {
                    // The run stops at the first difference, and the message holds what is needed
                    // to repeat it.
                    ASSERT_EQ(search.matches(list, query, newestFirst),
                              SessionsSearchPolicy::uncachedMatches(list, query, newestFirst, locale))
                        << "seed " << seed << ", locale " << locale << ", round " << round << ", query \"" << query
                        << "\"";
                }
            }
        }
    }
}

// Containment with every cluster of the text folded on its own: the
// definition the folded text's shortcut over plain ASCII must keep.
bool foundClusterByCluster(std::string_view text, const std::string& query, const char* locale) {
    const std::string needle = text::caseFolded(query, locale);
    // An empty needle would be found at position 0 of any text, so it is turned away before the
    // search.
    if (needle.empty() || text.empty()) return false;
    std::vector<std::size_t> clusters;
    text::graphemeBoundaries(text, clusters);
    std::string folded;
    // Holds the folded text's length after each cluster, starting from 0, in rising order as the
    // binary search needs. The ligature in "ﬁle" folds to two letters, which gives 0, 2, 3, 4:
    // "fi" ends on 2 and counts, "f" ends on 1 and doesn't.
    std::vector<std::size_t> boundaries{0};
    for (std::size_t i = 1; i < clusters.size(); ++i) {
        folded += text::caseFolded(text.substr(clusters[i - 1], clusters[i] - clusters[i - 1]), locale);
        boundaries.push_back(folded.size());
    }
    // Moves on by one byte after a failed hit, so a later hit that overlaps it is still tried.
    for (std::size_t at = folded.find(needle); at != std::string::npos; at = folded.find(needle, at + 1)) {
        if (std::binary_search(boundaries.begin(), boundaries.end(), at) &&
            std::binary_search(boundaries.begin(), boundaries.end(), at + needle.size()))
            return true;
    }
    return false;
}

TEST(SessionsSearchTest, AFoldedTextAgreesWithFoldingEveryCharacterAlone) {
    // A fixed seed gives the same 600 pairs on each run, unlike the test over random edits.
    std::mt19937 random(7);
    for (int i = 0; i < 600; ++i) {
        const std::string text = randomText(random, 4);
        const std::string query = randomQuery(random);
        for (const char* locale : {"en_US", "tr_TR"}) {
            const text::LocalizedQuery prepared(query, locale);
            const bool expected = foundClusterByCluster(text, query, locale);
            // The same prepared query is tried on a text folded beforehand and, below, on the raw
            // text; both must agree with the slow definition.
            EXPECT_EQ(prepared.isFoundIn(text::FoldedText(text, locale)), expected)
                << "\"" << query << "\" in \"" << text << "\" under " << locale;
            EXPECT_EQ(prepared.isFoundIn(text), expected) << "\"" << query << "\" in \"" << text << "\"";
        }
    }
}

} // namespace
} // namespace nimbra::sessionssearchtest
