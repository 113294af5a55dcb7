#pragma once

// A list with value semantics whose copies share one immutable storage until
// one side changes it (copy on write).
//
// A meeting snapshot of a long meeting holds thousands of segments and is
// handed between the stores, the coordinators and the views as a value;
// copying it must not copy its lists. Reading is through a const
// `std::vector<T>`; the first change made through a copy whose storage is still
// shared clones the storage for that copy alone.
//
//     SharedList<TranscriptSegment> a = decodeSegments(...);
//     SharedList<TranscriptSegment> b = a;           // no element copied
//     b.push_back(segment);                          // b clones, a is unchanged
//
// Thread-safety: like any value. Distinct copies may be read and changed on
// different threads at once (the shared storage is never written while shared);
// one copy needs outside synchronisation to be changed while it is read.

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace nimbra {

template <class T>
class SharedList {
public:
    using value_type = T;
    using const_iterator = typename std::vector<T>::const_iterator;
    using size_type = std::size_t;

    SharedList() noexcept = default;
    SharedList(std::vector<T> items) // NOLINT: implicit, a list is built from a vector
        : storage_(items.empty() ? nullptr : std::make_shared<std::vector<T>>(std::move(items))) {}
    SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}

    // Read access.
    const std::vector<T>& items() const noexcept { return storage_ ? *storage_ : emptyItems(); }
    operator const std::vector<T>&() const noexcept { return items(); } // NOLINT: implicit read view
    size_type size() const noexcept { return storage_ ? storage_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    const_iterator begin() const noexcept { return items().begin(); }
    const_iterator end() const noexcept { return items().end(); }
    const T& operator[](size_type i) const { return items()[i]; }
    const T& front() const { return items().front(); }
    const T& back() const { return items().back(); }

    // Write access: unshares the storage first, so other copies never see the
    // change. The reference is valid until this list is copied or assigned.
    std::vector<T>& edit() {
        if (!storage_) {
            storage_ = std::make_shared<std::vector<T>>();
        } else if (storage_.use_count() > 1) {
            storage_ = std::make_shared<std::vector<T>>(*storage_);
        } else {
            // The last other owner may have just let go on another thread:
            // order its reads of the elements before our writes.
            std::atomic_thread_fence(std::memory_order_acquire);
        }
        return *storage_;
    }
    void push_back(T item) { edit().push_back(std::move(item)); }
    template <class... Args>
    T& emplace_back(Args&&... args) { return edit().emplace_back(std::forward<Args>(args)...); }

    // True when both lists read the same storage (a copy not yet changed).
    bool sharesStorageWith(const SharedList& other) const noexcept {
        return storage_ != nullptr && storage_ == other.storage_;
    }

    // Element by element, in order.
    bool operator==(const SharedList& other) const {
        if (storage_ == other.storage_) return true;
        return items() == other.items();
    }

private:
    static const std::vector<T>& emptyItems() noexcept {
        static const std::vector<T> empty;
        return empty;
    }

    // Never written while another list shares it. Null means empty.
    std::shared_ptr<std::vector<T>> storage_;
};

} // namespace nimbra
