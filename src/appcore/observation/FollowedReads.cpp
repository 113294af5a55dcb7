#include "appcore/observation/FollowedReads.hpp"

#include <algorithm>
#include <utility>

namespace nimbra {

void FollowedReads::run() {
    if (!refresh_) return;
    if (running_) {
        // A refresh that asks for itself again (a nested call): once more
        // after this pass, so what it read last is what is followed.
        again_ = true;
        return;
    }
    running_ = true;
    do {
        again_ = false;
#if defined(NIMBRA_TESTING_SEAMS)
        ++passes_;
#endif
        std::vector<ObjectWillChange*> read;
        {
            ObjectWillChange::ReadPass pass;
            try {
                refresh_();
            } catch (...) {
                running_ = false;
                follow(pass.signals());
                throw;
            }
            read = pass.signals();
        }
        follow(read);
    } while (again_);
    running_ = false;
}

bool FollowedReads::follows(const ObjectWillChange& signal) const noexcept {
    return std::find(followed_.begin(), followed_.end(), &signal) != followed_.end();
}

void FollowedReads::follow(const std::vector<ObjectWillChange*>& signals) {
    // The same signals, each still delivering: nothing to change. A signal
    // destroyed meanwhile (a replaced component model) may share its
    // address with a new one, so a dead subscription always renews.
    const auto delivering = [](const ObjectWillChange::Subscription& source) { return source.active(); };
    const bool unchanged = signals == followed_ && std::all_of(sources_.begin(), sources_.end(), delivering);
    if (unchanged && (merged_ || signals.empty())) return;
    cancel();
    followed_ = signals;
    if (signals.empty()) return;
    merged_ = std::make_unique<ObjectWillChange>(signals.front()->mainExecutor());
    // One refresh per turn of changes, after the signals' own notifications,
    // so the refresh reads the values of every change they announced.
    handler_ = merged_->subscribe([this] { run(); });
    sources_.reserve(signals.size());
    for (ObjectWillChange* signal : signals) {
        sources_.push_back(signal->subscribeForwarding([merged = merged_.get()] { merged->send(); }));
    }
}

void FollowedReads::cancel() noexcept {
    // The sources first: none may reach the merged signal once it is gone.
    for (ObjectWillChange::Subscription& source : sources_) source.cancel();
    sources_.clear();
    handler_.cancel();
    merged_.reset();
    followed_.clear();
}

} // namespace nimbra
