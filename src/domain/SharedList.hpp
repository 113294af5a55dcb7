#pragma once

// A list with value semantics whose copies share immutable storage until one
// side changes it (copy on write), and whose appends stay cheap however long
// the list and however often it is copied.
//
// A meeting snapshot of a long meeting holds thousands of segments and is
// handed between the stores, the coordinators and the views as a value;
// copying it must not copy its lists, and appending a segment to a meeting
// that an observer still holds a copy of must not copy the meeting's
// segments either. So a list that is shared when it grows switches to a
// chunked form: immutable slices shared by every copy, plus a short private
// tail of at most `chunkSize` elements; an append copies at most that tail
// and the slice table.
//
//     SharedList<TranscriptSegment> a = decodeSegments(...);
//     SharedList<TranscriptSegment> b = a;           // no element copied
//     b.push_back(segment);                          // b grows, a is unchanged
//
// Reading by index, `size`, `front`, `back` and appending never copy
// elements. The contiguous views (`items()`, iteration, the implicit
// `const std::vector<T>&`) of a chunked list are built once per version of
// the list, on first use. `edit()` gives a contiguous vector to change in
// place and flattens the list again.
//
// Thread-safety: like any value. Distinct copies may be read and changed on
// different threads at once (shared storage is never written while shared);
// one copy needs outside synchronisation to be changed while it is read.
// Concurrent readers of one copy are safe, its contiguous view included.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace nimbra {

template <class T>
class SharedList {
public:
    using value_type = T;
    using const_iterator = typename std::vector<T>::const_iterator;
    using size_type = std::size_t;

    // Elements in a private tail before it becomes a shared slice.
    static constexpr size_type chunkSize = 64;

    SharedList() noexcept = default;
    SharedList(std::vector<T> items) // NOLINT: implicit, a list is built from a vector
        : flat_(items.empty() ? nullptr : std::make_shared<std::vector<T>>(std::move(items))) {}
    SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}

    // Read access.
    const std::vector<T>& items() const {
        if (!chunked_) return flat_ ? *flat_ : emptyItems();
        Materialized& view = *view_;
        std::call_once(view.once, [&] {
            view.items.reserve(size_);
            for (const Slice& slice : *slices_) {
                view.items.insert(view.items.end(), slice.storage->begin() + static_cast<std::ptrdiff_t>(slice.begin),
                                  slice.storage->begin() + static_cast<std::ptrdiff_t>(slice.begin + slice.count));
            }
            if (tail_) view.items.insert(view.items.end(), tail_->begin(), tail_->end());
        });
        return view.items;
    }
    operator const std::vector<T>&() const { return items(); } // NOLINT: implicit read view
    size_type size() const noexcept {
        if (chunked_) return size_;
        return flat_ ? flat_->size() : 0;
    }
    bool empty() const noexcept { return size() == 0; }
    const_iterator begin() const { return items().begin(); }
    const_iterator end() const { return items().end(); }
    const T& operator[](size_type i) const {
        if (!chunked_) return (*flat_)[i];
        const size_type inSlices = size_ - (tail_ ? tail_->size() : 0);
        if (i >= inSlices) return (*tail_)[i - inSlices];
        // The slice whose start is the last one at or before i.
        const auto& slices = *slices_;
        auto it = std::upper_bound(slices.begin(), slices.end(), i,
                                   [](size_type index, const Slice& slice) { return index < slice.start; });
        const Slice& slice = *(it - 1);
        return (*slice.storage)[slice.begin + (i - slice.start)];
    }
    // The element at `i`, kept alive by the storage it is read from, so a
    // reader can hold an element (or, through the aliasing constructor, a
    // part of it) after the list moved on, without copying it. Held storage
    // counts as shared: the list never writes it again. Null for an element
    // of the private tail: an append copies a tail that anything holds, so
    // holding it would keep every version of the tail alive.
    std::shared_ptr<const T> sharedElement(size_type i) const {
        if (!chunked_) return std::shared_ptr<const T>(flat_, &(*flat_)[i]);
        const size_type inSlices = size_ - (tail_ ? tail_->size() : 0);
        if (i >= inSlices) return nullptr;
        const auto& slices = *slices_;
        auto it = std::upper_bound(slices.begin(), slices.end(), i,
                                   [](size_type index, const Slice& slice) { return index < slice.start; });
        const Slice& slice = *(it - 1);
        return std::shared_ptr<const T>(slice.storage, &(*slice.storage)[slice.begin + (i - slice.start)]);
    }
    const T& front() const { return (*this)[0]; }
    const T& back() const { return (*this)[size() - 1]; }

    // Write access: a contiguous vector of this list alone (flattening a
    // chunked list, unsharing a shared one), so other copies never see the
    // change. The reference is valid until this list is copied, assigned or
    // appended to.
    std::vector<T>& edit() {
        if (chunked_) {
            auto flat = std::make_shared<std::vector<T>>(items());
            resetToFlat(std::move(flat));
        } else if (!flat_) {
            flat_ = std::make_shared<std::vector<T>>();
        } else if (flat_.use_count() > 1) {
            flat_ = std::make_shared<std::vector<T>>(*flat_);
        } else {
            // The last other owner may have just let go on another thread:
            // order its reads of the elements before our writes.
            std::atomic_thread_fence(std::memory_order_acquire);
        }
        return *flat_;
    }

    // Appends without copying what other copies share.
    void push_back(T item) {
        if (!chunked_) {
            if (!flat_ || flat_.use_count() == 1) {
                edit().push_back(std::move(item));
                return;
            }
            // Shared: the whole shared vector becomes the first slice.
            auto slices = std::make_shared<std::vector<Slice>>();
            slices->push_back(Slice{flat_, 0, flat_->size(), 0});
            size_ = flat_->size();
            slices_ = std::move(slices);
            tail_.reset();
            flat_.reset();
            chunked_ = true;
        }
        if (!tail_) {
            tail_ = std::make_shared<std::vector<T>>();
            tail_->reserve(chunkSize);
        } else if (tail_.use_count() > 1) {
            auto copy = std::make_shared<std::vector<T>>();
            copy->reserve(chunkSize);
            copy->insert(copy->end(), tail_->begin(), tail_->end());
            tail_ = std::move(copy);
        } else {
            std::atomic_thread_fence(std::memory_order_acquire);
        }
        tail_->push_back(std::move(item));
        ++size_;
        if (tail_->size() == chunkSize) {
            // A full tail becomes a slice every copy may share.
            auto slices = slices_.use_count() > 1 ? std::make_shared<std::vector<Slice>>(*slices_) : slices_;
            slices->push_back(Slice{tail_, 0, chunkSize, size_ - chunkSize});
            slices_ = std::move(slices);
            tail_.reset();
        }
        view_ = std::make_shared<Materialized>();
    }
    template <class... Args>
    const T& emplace_back(Args&&... args) {
        push_back(T(std::forward<Args>(args)...));
        return back();
    }

    // True when both lists read the same storage (a copy not yet changed).
    bool sharesStorageWith(const SharedList& other) const noexcept {
        if (chunked_ != other.chunked_) return false;
        if (!chunked_) return flat_ != nullptr && flat_ == other.flat_;
        return slices_ == other.slices_ && tail_ == other.tail_ && size_ == other.size_;
    }

    // How many leading elements this list and `other` read from the very
    // same storage: a list and a copy of it that was then appended to share
    // the whole of the shorter one, so a reader that kept the old list can
    // tell which elements of the new one it has already seen. Shared
    // elements are the same objects (storage is never written while two
    // lists read it), so they are equal under any comparison. Elements that
    // were copied (a full tail becoming a slice in one copy only, `edit()`)
    // count as not shared even when equal: the answer is a lower bound that
    // costs at most the number of slices, never an element comparison.
    size_type sharedPrefixLength(const SharedList& other) const noexcept {
        if (sharesStorageWith(other)) return size();
        RunCursor mine(*this);
        RunCursor theirs(other);
        size_type shared = 0;
        while (!mine.done() && !theirs.done()) {
            const Run& a = mine.run();
            const Run& b = theirs.run();
            if (a.storage != b.storage || a.begin != b.begin) break;
            const size_type common = std::min(a.count, b.count);
            shared += common;
            mine.consume(common);
            theirs.consume(common);
        }
        return shared;
    }

    // The first `n` elements (the whole list when `n` is not smaller than
    // `size()`). Whole runs of storage are shared, not copied; a cut inside a
    // run shares the run's first part when it holds at least `chunkSize`
    // elements and copies it otherwise, so that cutting a growing list again
    // and again never leaves a trail of small slices. Appending to the result
    // copies nothing of this list.
    SharedList prefix(size_type n) const {
        if (n >= size()) return *this;
        if (n == 0) return SharedList();
        auto slices = std::make_shared<std::vector<Slice>>();
        std::shared_ptr<std::vector<T>> piece;
        RunCursor cursor(*this);
        size_type start = 0;
        while (start < n) {
            const Run& run = cursor.run();
            const size_type take = std::min(run.count, n - start);
            if (take == run.count || take >= chunkSize) {
                slices->push_back(Slice{run.owner, run.begin, take, start});
            } else {
                // Only the last run can be cut, so the piece ends the list.
                piece = std::make_shared<std::vector<T>>();
                piece->reserve(chunkSize);
                const auto first = run.owner->begin() + static_cast<std::ptrdiff_t>(run.begin);
                piece->insert(piece->end(), first, first + static_cast<std::ptrdiff_t>(take));
            }
            start += take;
            cursor.consume(take);
        }
        SharedList out;
        if (slices->empty()) {
            out.flat_ = std::move(piece);
            return out;
        }
        out.chunked_ = true;
        out.slices_ = std::move(slices);
        out.tail_ = std::move(piece);
        out.size_ = n;
        out.view_ = std::make_shared<Materialized>();
        return out;
    }

    // Element by element, in order.
    bool operator==(const SharedList& other) const {
        if (size() != other.size()) return false;
        if (sharesStorageWith(other)) return true;
        for (size_type i = 0; i < size(); ++i) {
            if (!((*this)[i] == other[i])) return false;
        }
        return true;
    }

private:
    // A run of elements of a shared, never again written vector.
    struct Slice {
        std::shared_ptr<const std::vector<T>> storage;
        size_type begin;
        size_type count;
        size_type start; // index of its first element in the list
    };
    // The contiguous view of one version of a chunked list.
    struct Materialized {
        std::once_flag once;
        std::vector<T> items;
    };

    // A run of consecutive elements of one storage vector, as the list
    // reads them: the flat vector, each slice, then the tail.
    struct Run {
        std::shared_ptr<const std::vector<T>> owner;
        const void* storage = nullptr;
        size_type begin = 0;
        size_type count = 0;
    };
    // Walks a list's runs front to back, possibly part of a run at a time.
    class RunCursor {
    public:
        explicit RunCursor(const SharedList& list) : list_(list) { load(); }
        bool done() const noexcept { return run_.count == 0; }
        const Run& run() const noexcept { return run_; }
        void consume(size_type n) {
            run_.begin += n;
            run_.count -= n;
            if (run_.count == 0) {
                ++index_;
                load();
            }
        }

    private:
        void load() {
            run_ = Run{};
            if (!list_.chunked_) {
                if (index_ == 0 && list_.flat_ && !list_.flat_->empty()) set(list_.flat_, 0, list_.flat_->size());
                return;
            }
            const std::vector<Slice>& slices = *list_.slices_;
            // Zero-length slices are skipped, so `done()` means the end.
            while (index_ < slices.size() && slices[index_].count == 0) ++index_;
            if (index_ < slices.size()) {
                const Slice& slice = slices[index_];
                set(slice.storage, slice.begin, slice.count);
            } else if (index_ == slices.size() && list_.tail_ && !list_.tail_->empty()) {
                set(list_.tail_, 0, list_.tail_->size());
            }
        }
        void set(std::shared_ptr<const std::vector<T>> owner, size_type begin, size_type count) {
            run_.storage = owner.get();
            run_.owner = std::move(owner);
            run_.begin = begin;
            run_.count = count;
        }

        const SharedList& list_;
        size_type index_ = 0;
        Run run_;
    };

    static const std::vector<T>& emptyItems() noexcept {
        static const std::vector<T> empty;
        return empty;
    }

    void resetToFlat(std::shared_ptr<std::vector<T>> flat) {
        flat_ = std::move(flat);
        slices_.reset();
        tail_.reset();
        view_.reset();
        size_ = 0;
        chunked_ = false;
    }

    // Flat form: every element in one vector, never written while shared.
    // Null means empty.
    std::shared_ptr<std::vector<T>> flat_;
    // Chunked form: shared slices, then a tail written only while unshared.
    bool chunked_ = false;
    std::shared_ptr<std::vector<Slice>> slices_; // never written while shared
    std::shared_ptr<std::vector<T>> tail_;
    size_type size_ = 0;
    std::shared_ptr<Materialized> view_;
};

} // namespace nimbra
