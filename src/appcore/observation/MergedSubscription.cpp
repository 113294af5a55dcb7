#include "appcore/observation/MergedSubscription.hpp"

#include <cassert>
#include <utility>

namespace nimbra {

MergedSubscription::MergedSubscription(std::initializer_list<ObjectWillChange*> signals,
                                       std::function<void()> handler) {
    const ObjectWillChange* first = nullptr;
    for (ObjectWillChange* signal : signals) {
        if (signal) {
            first = signal;
            break;
        }
    }
    assert(first);
    if (!first) return;
    merged_ = std::make_unique<ObjectWillChange>(first->mainExecutor());
    handler_ = merged_->subscribe(std::move(handler));
    for (ObjectWillChange* signal : signals) {
        if (!signal) continue;
        // The merged signal lives on the heap, so a moved subscription keeps it.
        sources_.push_back(signal->subscribeForwarding([merged = merged_.get()] { merged->send(); }));
    }
}

MergedSubscription& MergedSubscription::operator=(MergedSubscription&& other) noexcept {
    if (this != &other) {
        cancel();
        sources_ = std::move(other.sources_);
        handler_ = std::move(other.handler_);
        merged_ = std::move(other.merged_);
    }
    return *this;
}

void MergedSubscription::cancel() noexcept {
    // The sources first: none may reach the merged signal once it is gone.
    for (ObjectWillChange::Subscription& source : sources_) source.cancel();
    sources_.clear();
    handler_.cancel();
    merged_.reset();
}

} // namespace nimbra
