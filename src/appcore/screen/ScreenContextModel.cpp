/*
 * Captures the current display for an owner through a service, and keeps at most one image
 * attached to one owner. A capture takes a work lease, runs the service as a child task and checks
 * the result before returning it to the caller. discard clears the image state and replaces
 * epoch_, by which a capture still running learns that it is stale. The owner's callback can
 * refuse that change. Leases outlive a discard, so quitAndWait can wait until running captures
 * have really ended.
 */
#include "appcore/screen/ScreenContextModel.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "adapters/screen/ScreenImageCodec.hpp"
#include "application/context/ScreenContextFailure.hpp"

namespace nimbra {
namespace {

using Code = ScreenContextFailure::Code;

} // namespace

// The coroutines call shared_from_this, which needs an object already held by a shared pointer;
// this factory gives it one.
std::shared_ptr<ScreenContextModel> ScreenContextModel::make(MainExecutor& main,
                                                             std::shared_ptr<ScreenContextService> service,
                                                             std::shared_ptr<ApplicationWorkGate> workGate,
                                                             const Clock& clock,
                                                             DiscardCapturedImage discardCapturedImage) {
    return std::shared_ptr<ScreenContextModel>(
        new ScreenContextModel(main, std::move(service), std::move(workGate), clock, std::move(discardCapturedImage)));
}

ScreenContextModel::ScreenContextModel(MainExecutor& main, std::shared_ptr<ScreenContextService> service,
                                       std::shared_ptr<ApplicationWorkGate> workGate, const Clock& clock,
                                       DiscardCapturedImage discardCapturedImage)
    : main_(main),
      willChange_(main),
      workGate_(std::move(workGate)),
      service_(std::move(service)),
      discardCapturedImage_(std::move(discardCapturedImage)),
      clock_(clock) {}

// ---- Checks ------------------------------------------------------------------------

bool ScreenContextModel::isValidPreview(const ScreenContextImage& image) {
    // The metadata is checked against the bytes themselves: the length, the digest and the pixel
    // size stated in the JPEG data must all agree. Data without a readable size fails.
    const ScreenContextImageMetadata& metadata = image.metadata;
    if (!ScreenContextLimits::accepts(metadata)) return false;
    if (metadata.byteCount != static_cast<std::int64_t>(image.jpegData.size())) return false;
    if (ScreenImageCodec::digest(image.jpegData) != metadata.sha256) return false;
    const std::optional<ScreenImageSize> stated = ScreenImageCodec::statedSize(image.jpegData);
    return stated && stated->width == metadata.pixelWidth && stated->height == metadata.pixelHeight;
}

// Fresh: an age that is finite, not negative and under 300 seconds.
bool ScreenContextModel::isFresh(const ScreenContextImage& image) const {
    const double age = clock_.now().secondsSince(image.metadata.capturedAt);
    // A capture time later than now gives a negative age, which counts as not fresh. The upper
    // limit itself is already too old.
    return std::isfinite(age) && age >= 0 && age < ScreenContextLimits::maximumPreviewAgeSeconds;
}

// ---- Capture -------------------------------------------------------------------------

boost::asio::awaitable<ScreenContextImage> ScreenContextModel::captureCurrentDisplay(AssistantOwner owner,
                                                                                     std::string /*title*/,
                                                                                     CancellationToken token) {
    assert(main_.isCurrent());
    auto self = shared_from_this(); // the capture may outlive the caller's hold
    // Refusals touch nothing.
    if (quitting_ || !service_) throw ScreenContextFailure(Code::sourceUnavailable);
    // Only one capture runs at a time; a second request fails at once and is not queued.
    if (isBusy_.get() || hasWork()) throw ScreenContextFailure(Code::busy);

    // The capture holds a work lease until it ends; the epoch tells a stale one apart.
    const UUID work = UUID::random();
    workLeases_.push_back(work);
    const UUID captureID = UUID::random();
    // This copy is compared with epoch_ after the wait; a discard in between replaces epoch_, and
    // the result is then dropped as cancelled.
    const UUID epoch = epoch_;
    automaticCaptureID_ = captureID;
    // Filled as soon as the service delivers, before any check, so that a refused image still has
    // an ID to discard. It stays empty when the service itself fails.
    std::optional<UUID> obtained;

    isBusy_.set(true);
    notice_.set(std::nullopt);
    operationDescription_.set(std::string(capturingDescription));

    // The port's capture runs as its own task; cancelling the caller
    // cancels it (its token is a child of the caller's).
    auto capture = [service = service_, owner](CancellationToken captureToken) -> boost::asio::awaitable<ScreenContextImage> {
        co_return co_await service->captureCurrentDisplay(owner, captureToken);
    };
    Task<ScreenContextImage> task = spawnTask(main_.executor(), token.child(), std::move(capture));
    // Kept so that cancelAutomaticCapture and discard can reach the running task.
    captureTask_ = task;

    std::optional<ScreenContextImage> image;
    std::exception_ptr failure;
    try {
        ScreenContextImage value = co_await task.join();
        // Everything may have changed while the port worked.
        obtained = value.metadata.id;
        // Cancellation and staleness are tested before the content, so an abandoned capture ends
        // as cancelled and not with an image error.
        if (token.isCancelled()) throw CancellationError();
        if (quitting_ || !(epoch_ == epoch)) throw CancellationError();
        if (automaticCaptureID_ != captureID) throw CancellationError();
        if (!(value.metadata.owner == owner) || value.metadata.source.kind != ScreenContextSourceKind::display ||
            !isValidPreview(value))
            throw ScreenContextFailure(Code::invalidImage);
        if (!isFresh(value)) throw ScreenContextFailure(Code::expired);
        image = std::move(value);
    } catch (...) {
        // Held back until the lease and the busy state are released, then rethrown to the caller.
        failure = std::current_exception();
    }

    if (!failure) {
        endWork(work);
        finishCapture(captureID, epoch);
        co_return std::move(*image);
    }

    // Only the current capture of an uncancelled caller speaks.
    if (automaticCaptureID_ == captureID && !token.isCancelled()) {
        // Rethrown only to sort it by type: a cancellation stays silent, a screen failure shows
        // its own description, and anything else shows the general notice.
        try {
            std::rethrow_exception(failure);
        } catch (const CancellationError&) {
        } catch (const ScreenContextFailure& screenFailure) {
            notice_.set(screenFailure.description());
        } catch (...) {
            notice_.set(std::string(captureFailedNotice));
        }
    }
    // An image we refused must not linger in the hand-off.
    if (obtained && discardCapturedImage_) discardCapturedImage_(*obtained);
    endWork(work);
    finishCapture(captureID, epoch);
    std::rethrow_exception(failure);
}

// Clears the busy state only for the capture that is still current. After a discard the ID is
// empty, so a late capture returns here without touching state that may belong to newer work.
void ScreenContextModel::finishCapture(const UUID& captureID, const UUID& epoch) {
    if (automaticCaptureID_ != captureID) return;
    automaticCaptureID_.reset();
    if (!(epoch_ == epoch)) return;
    isBusy_.set(false);
    operationDescription_.set(std::string());
    captureTask_.reset();
}

// Only requests the cancellation. captureCurrentDisplay does the cleanup when its wait on the task
// ends.
void ScreenContextModel::cancelAutomaticCapture() {
    if (automaticCaptureID_ && captureTask_) captureTask_->cancel();
}

void ScreenContextModel::holdCurrentDisplay() {
    if (quitting_ || !service_) return;
    service_->holdCurrentDisplay();
}

// Unlike holding, releasing is still allowed after quitting, so a display held earlier can be
// given back.
void ScreenContextModel::releaseHeldDisplay() {
    if (service_) service_->releaseHeldDisplay();
}

void ScreenContextModel::endWork(const UUID& id) {
    std::erase(workLeases_, id);
    if (!workLeases_.empty()) return;
    // The list is emptied before anyone is resumed, so a waiter added during the loop goes into
    // the member and does not disturb the iteration.
    std::vector<OneShot<void>> waiters;
    waiters.swap(workWaiters_);
    for (const OneShot<void>& waiter : waiters) waiter.resume();
}

// ---- Attachment queries ---------------------------------------------------------------

std::optional<UUID> ScreenContextModel::attachmentID(const AssistantOwner& owner) const {
    const auto& held = image_.get();
    if (!attached_.get() || !held || !(held->metadata.owner == owner)) return std::nullopt;
    return held->metadata.id;
}

ScreenContextImage ScreenContextModel::imageForSubmission(const UUID& id, const AssistantOwner& owner) {
    // Runs before the lookup, so an image discarded for its age no longer matches and the call
    // fails as expired. An unknown ID or another owner gets the same failure.
    expireIfNeeded();
    const auto& held = image_.get();
    if (attached_.get() && held && held->metadata.id == id && held->metadata.owner == owner) return *held;
    throw ScreenContextFailure(Code::expired);
}

#if defined(NIMBRA_TESTING_SEAMS)
bool ScreenContextModel::attachForTesting(ScreenContextImage image) {
    const AssistantOwner owner = image.metadata.owner;
    // Another owner's image goes first, as when the user captures for another question.
    if (originOwner_.get() && !(*originOwner_.get() == owner) && !discard(std::nullopt, false)) return false;
    // The new owner is asked before anything is stored, so the three fields below change together
    // or not at all.
    if (acceptImageChange_ && !acceptImageChange_(owner, image.metadata.id, true, false)) return false;
    originOwner_.set(owner);
    image_.set(std::move(image));
    attached_.set(true);
    return true;
}
#endif

void ScreenContextModel::releaseAfterHandoff(const UUID& id) {
    // The ID check keeps a late release from removing a newer image. Passing true tells the
    // owner's callback that the image was consumed, not dropped.
    if (image_.get() && image_.get()->metadata.id == id) discard(std::nullopt, true);
}

void ScreenContextModel::expireIfNeeded() {
    if (!image_.get() || isFresh(*image_.get())) return;
    discard(std::nullopt, false);
    // Set after the discard, which clears the notice.
    notice_.set(ScreenContextFailure(Code::expired).description());
}

void ScreenContextModel::withdrawPending() {
    if (pendingChoice_) workGate_->revokeUnclaimedPrimary(*pendingChoice_);
    pendingChoice_.reset();
    if (pendingCapture_) workGate_->revokeUnclaimedPrimary(*pendingCapture_);
    pendingCapture_.reset();
}

// Drops the image and stops the work around it; without an owner it applies to whoever holds the
// image. False means only that the owner's callback refused, in which case nothing has changed.
// True also covers the case where the image belongs to someone else and stays.
bool ScreenContextModel::discard(const std::optional<AssistantOwner>& owner, bool consumed) {
    // Another owner's image stays.
    if (owner && (!originOwner_.get() || !(*originOwner_.get() == *owner))) return true;
    // The owner may refuse to lose its image.
    if (originOwner_.get() && acceptImageChange_ &&
        !acceptImageChange_(*originOwner_.get(), std::nullopt, false, consumed))
        return false;
    // A pending capture and the picker are given back.
    withdrawPending();
    if (picker_) {
        try {
            workGate_->unregisterEditor(*picker_, 0);
        } catch (const Error&) {
            // The picker is gone either way.
        }
        picker_.reset();
    }
    // A new epoch makes running work stale.
    epoch_ = UUID::random();
    if (enumerationTask_) enumerationTask_->cancel();
    enumerationTask_.reset();
    if (captureTask_) captureTask_->cancel();
    captureTask_.reset();
    automaticCaptureID_.reset();
    if (expiryTask_) expiryTask_->cancel();
    expiryTask_.reset();
    // Nothing of the image is left.
    image_.set(std::nullopt);
    attached_.set(false);
    sources_.set({});
    originOwner_.set(std::nullopt);
    originTitle_.set(std::string());
    presentationOwner_.set(std::nullopt);
    chooserPresented_.set(false);
    previewPresented_.set(false);
    // Must be cleared here, because finishCapture does nothing once automaticCaptureID_ is empty.
    isBusy_.set(false);
    operationDescription_.set(std::string());
    notice_.set(std::nullopt);
    return true;
}

void ScreenContextModel::quit() {
    // Set first and not reset here, so captureCurrentDisplay refuses new work, and a capture
    // already running is dropped as cancelled even if the owner refuses the discard.
    quitting_ = true;
    // Done here as well because discard returns before its own withdrawal when the owner refuses.
    withdrawPending();
    discard(std::nullopt, false);
}

boost::asio::awaitable<void> ScreenContextModel::quitAndWait() {
    auto self = shared_from_this();
    quit();
    // With no lease there is nobody to resume a waiter, so waiting would not end. Otherwise
    // endWork resumes it when the last lease goes.
    if (workLeases_.empty()) co_return;
    OneShot<void> waiter;
    workWaiters_.push_back(waiter);
    co_await waiter.wait();
}

} // namespace nimbra
