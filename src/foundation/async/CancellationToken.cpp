#include "foundation/async/CancellationToken.hpp"

#include <utility>

namespace nimbra {

CancellationToken::CancellationToken() = default;

void CancellationToken::cancel() const noexcept {
    // std::stop_source runs each callback with its own lock released, and only
    // the first request runs them.
    auto source = source_;
    source.request_stop();
}

bool CancellationToken::isCancelled() const noexcept { return source_.stop_requested(); }

void CancellationToken::throwIfCancelled() const {
    if (isCancelled()) throw CancellationError();
}

CancellationRegistration CancellationToken::onCancel(std::function<void()> handler) const {
    return CancellationRegistration(
        std::make_unique<CancellationRegistration::Callback>(source_.get_token(), std::move(handler)));
}

CancellationToken CancellationToken::child() const {
    CancellationToken child;
    // The parent's handler holds a copy of the child's source (not the child's
    // link), so there is no cycle: when the last copy of the child goes, the
    // link is removed from the parent and the copy with it.
    auto link = std::make_shared<CancellationRegistration>(
        onCancel([source = child.source_]() mutable { source.request_stop(); }));
    child.parentLink_ = std::move(link);
    return child;
}

bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept { return a.source_ == b.source_; }

std::string CancellationError::description() const { return "The operation was cancelled."; }

} // namespace nimbra
