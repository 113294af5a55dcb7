#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/modes/ModeLibraryModel.hpp"

#include <algorithm>

#include <boost/asio/any_io_executor.hpp>

#include "appcore/modes/ModeLibraryModelSupport.hpp"

namespace nimbra {

std::optional<ModeDocumentImportIntent> ModeLibraryModel::documentImportIntent() {
    if (!canImport() || !draft_.get()) {
        return std::nullopt;
    }
    const ApplicationCommandID identity = ApplicationCommandID::make();
    try {
        PrimaryAdmission admission = workGate_->preparePrimary(ApplicationActivity::modeImport, identity);
        return ModeDocumentImportIntent{draft_.get()->id, editorIdentity_, admission, identity};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void ModeLibraryModel::releaseImportLease(const ApplicationWorkLease& lease) {
    activeImportLeases_.erase(lease.id());
    workGate_->finish(lease);
    if (activeImportLeases_.empty()) {
        for (const auto& waiter : std::exchange(importReturnWaiters_, {})) {
            waiter.resume();
        }
    }
}

boost::asio::awaitable<void> ModeLibraryModel::importDocument(URL url, std::optional<ModeDocumentImportIntent> intent,
                                                              CancellationToken token) {
    const auto self = shared_from_this();
    // From here on every return gives the lease back.
    std::optional<ApplicationWorkLease> lease;
    try {
        lease = intent ? workGate_->claimPrimary(intent->admission, ApplicationActivity::modeImport, intent->identity)
                       : workGate_->admitRoot(ApplicationActivity::modeImport);
    } catch (const std::exception&) {
        co_return;
    }
    activeImportLeases_.insert(lease->id());
    struct Release {
        ModeLibraryModel& model;
        ApplicationWorkLease lease;
        ~Release() { model.releaseImportLease(lease); }
    } release{*this, *lease};

    // A second import while one runs is dropped without a message.
    if (!storeOperationAllowed(token) || isImporting_.get() || !documentReader_ || !draft_.get()) {
        co_return;
    }
    const UUID modeID = draft_.get()->id;
    if (intent && (intent->modeID != modeID || intent->editorIdentity != editorIdentity_)) {
        co_return;
    }
    // The import is tied to this editor and lifetime, under an identity of its own.
    const UUID editor = editorIdentity_;
    const UUID epoch = lifetime_;
    importIdentity_ = UUID::random();
    const UUID import = importIdentity_;
    isImporting_.set(true);
    notice_.set(std::nullopt);
    // The read runs in its own task; the caller's token cancels it.
    auto body = [reader = documentReader_, url, modeID](
                    CancellationToken taskToken) -> boost::asio::awaitable<AssistantModeDocument> {
        co_return co_await reader->read(url, modeID, std::move(taskToken));
    };
    importTask_ = spawnTask(main_.executor(), CancellationToken(), std::move(body));
    const Task<AssistantModeDocument> task = *importTask_;
    const auto stillCurrent = [&] {
        return !quitting_ && lifetime_ == epoch && editorIdentity_ == editor && importIdentity_ == import &&
               !token.isCancelled();
    };
    std::exception_ptr failure;
    try {
        AssistantModeDocument document = co_await modesupport::joinCancelling(task, token);
        // A cancelled, quit or re-pointed import drops the document.
        const auto& draft = draft_.get();
        if (stillCurrent() && draft && draft->id == modeID) {
            // The document must belong to this mode and not be there already.
            if (document.modeID != modeID ||
                std::any_of(draft->documents.begin(), draft->documents.end(),
                            [&](const AssistantModeDocument& d) { return d.id == document.id; })) {
                throw ModeDocumentReadFailure(ModeDocumentReadFailure::Code::invalidText);
            }
            // Imported text never reaches a request before the user includes it.
            document.included = false;
            // The whole library as it would be saved must stay valid.
            if (draft_.get() && library_.get()) {
                AssistantModeRecord extended = *draft_.get();
                extended.documents.push_back(document);
                AssistantModeLibrary library = *library_.get();
                auto place = std::find_if(library.modes.begin(), library.modes.end(),
                                          [&](const AssistantModeRecord& m) { return m.id == extended.id; });
                if (place != library.modes.end()) {
                    *place = extended;
                } else {
                    library.modes.push_back(extended);
                }
                AssistantModePolicy::validate(library);
                const UUID documentID = document.id;
                publishDraft(std::move(extended), *lease);
                inspectedDocumentID_.set(documentID);
                notice_.set(std::string(importedNotice));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && stillCurrent()) {
        notice_.set(modesupport::safeMessage(failure, importFailedNotice));
    }
    // Only the current import clears the importing state.
    if (importIdentity_ == import) {
        isImporting_.set(false);
        importTask_.reset();
    }
}

} // namespace nimbra
