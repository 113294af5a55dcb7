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
