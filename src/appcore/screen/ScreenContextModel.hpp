#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "appcore/observation/Published.hpp"
#include "application/context/ScreenContextService.hpp"
#include "application/workgate/ApplicationWorkGate.hpp"
#include "domain/AssistantOwnership.hpp"
#include "domain/ScreenContext.hpp"
#include "foundation/Clock.hpp"
#include "foundation/UUID.hpp"
#include "foundation/async/CancellationToken.hpp"
#include "foundation/async/MainExecutor.hpp"
#include "foundation/async/OneShot.hpp"
#include "foundation/async/Task.hpp"

namespace nimbra {

// The observable model through which the interface obtains screen images for
// assistant questions. `captureCurrentDisplay` asks the screen port for the
// current display on behalf of one question owner, publishes a busy state
// while it runs, checks the image and hands it back to the caller (the Assist
// flow); the image is not kept here. The model also holds the published
// state of an image attached to an owner's question and answers the
// assistant workspace's queries about it; every removal of an attachment is
// first offered to the `acceptImageChange` veto.
//
//     auto model = ScreenContextModel::make(main, service, gate, clock, discardFromHandoff);
//     ScreenContextImage image = co_await model->captureCurrentDisplay(owner, title, token);
//
// A capture that is discarded, quit or cancelled while it runs never
// publishes over the newer state: its continuation re-checks the epoch, the
// quit flag and its capture id, and ends with a cancellation error.
//
// Thread-safety: main executor only; hold it by shared_ptr while a capture
// runs.
class ScreenContextModel : public std::enable_shared_from_this<ScreenContextModel> {
public:
    using ImageChangeVeto = std::function<bool(const AssistantOwner& owner, const std::optional<UUID>& imageID,
                                               bool attached, bool consumed)>;
    using DiscardCapturedImage = std::function<void(const UUID& imageID)>;

    static constexpr std::string_view capturingDescription = "Capturing screen\u2026";
    static constexpr std::string_view captureFailedNotice = "The screen could not be captured. Try Assist again.";

    static std::shared_ptr<ScreenContextModel> make(MainExecutor& main, std::shared_ptr<ScreenContextService> service,
                                                    std::shared_ptr<ApplicationWorkGate> workGate,
                                                    const Clock& clock = SystemClock::shared(),
                                                    DiscardCapturedImage discardCapturedImage = {});

    ObjectWillChange& objectWillChange() { return willChange_; }

    // Published state, read on the main executor.
    const std::vector<ScreenContextSource>& sources() const { return sources_.get(); }
    const std::optional<AssistantOwner>& originOwner() const { return originOwner_.get(); }
    const std::string& originTitle() const { return originTitle_.get(); }
    const std::optional<ScreenContextImage>& image() const { return image_.get(); }
    bool attached() const { return attached_.get(); }
    bool isBusy() const { return isBusy_.get(); }
    const std::string& operationDescription() const { return operationDescription_.get(); }
    bool chooserPresented() const { return chooserPresented_.get(); }
    bool previewPresented() const { return previewPresented_.get(); }
    const std::optional<std::string>& notice() const { return notice_.get(); }
    const std::optional<UUID>& presentationOwner() const { return presentationOwner_.get(); }

    void setAcceptImageChange(ImageChangeVeto veto) { acceptImageChange_ = std::move(veto); }

    // True while capture work runs or a chooser or capture admission is pending.
    bool hasWork() const { return !workLeases_.empty() || pendingChoice_ || pendingCapture_; }

    // The automatic capture for one owner. Throws ScreenContextFailure
    // (sourceUnavailable when quitting or without a port, busy while other
    // work runs, the port's failure, invalidImage, expired) or
    // CancellationError.
    boost::asio::awaitable<ScreenContextImage> captureCurrentDisplay(AssistantOwner owner, std::string title,
                                                                     CancellationToken token = {});
    void cancelAutomaticCapture();
    // The display as the user sees it at a key press, for the automatic
    // capture that follows; dropped by `releaseHeldDisplay` when that press
    // ends without using it. Nothing once quitting or without a port.
    void holdCurrentDisplay();
    void releaseHeldDisplay();

    std::optional<UUID> attachmentID(const AssistantOwner& owner) const;
    // Throws ScreenContextFailure(expired) unless the attached, fresh image
    // has this id and owner.
    ScreenContextImage imageForSubmission(const UUID& id, const AssistantOwner& owner);
    void releaseAfterHandoff(const UUID& id);
    // Answers false only when the veto refused.
    bool discard(const std::optional<AssistantOwner>& owner, bool consumed);
    void quit();
    boost::asio::awaitable<void> quitAndWait();

    // The attachment checks without decoding: limits, byte count, digest and
    // the stated size of the JPEG header.
    static bool isValidPreview(const ScreenContextImage& image);

#if defined(NIMBRA_TESTING_SEAMS)
    const UUID& epochForTesting() const { return epoch_; }
    // Attaches `image` for its owner as an explicit capture would, through
    // the veto (asked with the new id, attached, not consumed); false when
    // it refused. No product operation fills the attachment.
    bool attachForTesting(ScreenContextImage image);
#endif

private:
    ScreenContextModel(MainExecutor& main, std::shared_ptr<ScreenContextService> service,
                       std::shared_ptr<ApplicationWorkGate> workGate, const Clock& clock,
                       DiscardCapturedImage discardCapturedImage);

    bool isFresh(const ScreenContextImage& image) const;
    void expireIfNeeded();
    void endWork(const UUID& id);
    void withdrawPending();
    void finishCapture(const UUID& captureID, const UUID& epoch);

    MainExecutor& main_;
    ObjectWillChange willChange_;
    Published<std::vector<ScreenContextSource>> sources_{willChange_, {}};
    Published<std::optional<AssistantOwner>> originOwner_{willChange_, std::nullopt};
    Published<std::string> originTitle_{willChange_, std::string()};
    Published<std::optional<ScreenContextImage>> image_{willChange_, std::nullopt};
    Published<bool> attached_{willChange_, false};
    Published<bool> isBusy_{willChange_, false};
    Published<std::string> operationDescription_{willChange_, std::string()};
    Published<bool> chooserPresented_{willChange_, false};
    Published<bool> previewPresented_{willChange_, false};
    Published<std::optional<std::string>> notice_{willChange_, std::nullopt};
    Published<std::optional<UUID>> presentationOwner_{willChange_, std::nullopt};

    // Main executor only:
    ImageChangeVeto acceptImageChange_;
    std::shared_ptr<ApplicationWorkGate> workGate_;
    std::optional<PrimaryAdmission> pendingChoice_;
    std::optional<PrimaryAdmission> pendingCapture_;
    std::optional<ApplicationEditorRegistration> picker_;
    std::shared_ptr<ScreenContextService> service_;
    DiscardCapturedImage discardCapturedImage_;
    const Clock& clock_;
    UUID epoch_ = UUID::random();
    bool quitting_ = false;
    std::vector<UUID> workLeases_;
    std::vector<OneShot<void>> workWaiters_;
    std::optional<Task<void>> expiryTask_;
    std::optional<Task<std::vector<ScreenContextSource>>> enumerationTask_;
    std::optional<Task<ScreenContextImage>> captureTask_;
    std::optional<UUID> automaticCaptureID_;
};

} // namespace nimbra
