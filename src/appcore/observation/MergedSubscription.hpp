#pragma once

// One handler for several change signals, called once for the changes of one
// turn however many of the signals announced them, for code that knows the
// signals it needs (a benchmark's probe). A view never picks signals: it
// follows what it reads (`FollowedReads`, which merges the same way).
//
//     probe_ = MergedSubscription({&model->captureWillChange(), &model->meetingsWillChange()},
//                                 [this] { ++woken_; });
//
// The handler runs one notification after the signals' own, so it reads the
// values of every change they announced.
//
// Thread-safety: main executor only, as the signals; it may be destroyed on
// any thread once the main executor has stopped delivering.

#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "appcore/observation/ObjectWillChange.hpp"

namespace nimbra {

class [[nodiscard]] MergedSubscription {
public:
    MergedSubscription() = default;
    // `signals` must not be empty; null entries are skipped.
    MergedSubscription(std::initializer_list<ObjectWillChange*> signals, std::function<void()> handler);
    MergedSubscription(MergedSubscription&&) noexcept = default;
    MergedSubscription& operator=(MergedSubscription&& other) noexcept;
    ~MergedSubscription() { cancel(); }

    void cancel() noexcept;

private:
    std::vector<ObjectWillChange::Subscription> sources_;
    ObjectWillChange::Subscription handler_;
    std::unique_ptr<ObjectWillChange> merged_;
};

} // namespace nimbra
