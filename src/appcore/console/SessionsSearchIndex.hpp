#pragma once

// What the Sessions page's search keeps per meeting: the folded title, the
// folded joined text of the final speech lines, and which three-byte
// sequences occur in each (a 65,536-bit map), so a query holding a sequence
// a meeting lacks passes over that meeting without reading its text.
//
// Folding an hour of transcript takes tens of milliseconds, so the index
// folds off the GUI thread: `update` hands it the listed meetings and
// returns at once; a worker thread of its own (made on the first update
// with work to do) folds the meetings whose entry is missing or stale, one
// meeting at a time, and calls the listener after each batch that landed.
// A keystroke only reads the entries that are there. An index built in
// place (`Build::inPlace`, for pictures and tests of the filter alone)
// folds a missing entry when it is first asked for.
//
//     auto index = std::make_shared<SessionsSearchIndex>("fr_FR");
//     index->setListener(page, [page] { post(page, &Page::refilter); });
//     index->update(model.sessions());       // on every change of the list
//
// One index outlives the pages that search it (the console keeps one), so
// opening the page again finds it built.
//
// Thread-safety: every member may be called from any thread; the listener
// runs on the worker thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "appcore/presentation/MeetingPresentation.hpp"
#include "appcore/presentation/MeetingPresentationProjection.hpp"
#include "foundation/TextSearch.hpp"

namespace nimbra {

// One meeting as the index keeps it. Immutable once made.
struct SessionsSearchEntry {
    static constexpr std::size_t mapBits = 65'536;

    std::string title;
    SharedList<TimelineEntry> timeline;
    text::FoldedText foldedTitle;
    text::FoldedText foldedText;
    // Bit h set when a three-byte sequence hashing to h occurs in the folded
    // title or the folded text.
    std::vector<std::uint64_t> sequences;

    // Whether `meeting` still reads as this entry: the same title and the
    // timeline the same storage at the same length (a new line, a correction
    // or a deletion gives it new storage or a new length).
    bool describes(const MeetingPresentation& meeting) const;
    // False when some three-byte sequence of `folded` occurs in neither text
    // (then `folded` is in neither); true otherwise.
    bool mayHold(std::string_view folded) const;

    static std::shared_ptr<const SessionsSearchEntry> make(const MeetingPresentation& meeting,
                                                           std::string_view localeIdentifier);
    static std::size_t sequenceHash(unsigned char a, unsigned char b, unsigned char c) noexcept;
};

class SessionsSearchIndex {
public:
    enum class Build { background, inPlace };

    explicit SessionsSearchIndex(std::string localeIdentifier, Build build = Build::background);
    ~SessionsSearchIndex();
    SessionsSearchIndex(const SessionsSearchIndex&) = delete;
    SessionsSearchIndex& operator=(const SessionsSearchIndex&) = delete;

    const std::string& localeIdentifier() const noexcept { return locale_; }

    // Keeps entries for exactly the meetings of `sessions`: drops the others
    // and queues the missing or stale ones for the worker.
    void update(const MeetingPresentationList& sessions);
    // The entry of `meeting` when it is current; null while it is being
    // built (in place: built now).
    std::shared_ptr<const SessionsSearchEntry> entry(const MeetingPresentation& meeting);
    // `listener` runs after each batch of entries the worker made, on its
    // thread, until its owner is replaced or removed; removing waits for a
    // call under way.
    void setListener(const void* owner, std::function<void()> listener);
    void removeListener(const void* owner);

    // Whether meetings wait to be folded.
    bool building() const;
    // Returns once nothing waits to be folded (tests, benchmarks, pictures).
    void waitUntilBuilt() const;
    // How many current entries the index holds.
    std::size_t entryCount() const;

private:
    void work();

    const std::string locale_;
    const Build build_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::unordered_map<SessionID, std::shared_ptr<const SessionsSearchEntry>> entries_;
    // The meetings of the last update, as listed.
    std::unordered_map<SessionID, std::shared_ptr<const MeetingPresentation>> listed_;
    // Meetings to fold, newest request last; a meeting queued again replaces
    // its earlier version.
    std::unordered_map<SessionID, std::shared_ptr<const MeetingPresentation>> queued_;
    bool folding_ = false;
    bool stopping_ = false;
    // Held while the listener runs, so that replacing it waits for a call
    // under way (the listener's owner may be going).
    std::mutex listenerMutex_;
    const void* listenerOwner_ = nullptr; // guarded by listenerMutex_
    std::function<void()> listener_;      // guarded by listenerMutex_
    std::thread worker_;
};

} // namespace nimbra
