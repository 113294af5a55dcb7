#include "adapters/documents/NativeModeDocumentReader.hpp"

#include <exception>
#include <thread>
#include <utility>

#include "foundation/async/OneShot.hpp"

namespace nimbra {

NativeModeDocumentReader::NativeModeDocumentReader(ModeDocumentReaderHooks hooks) : hooks_(std::move(hooks)) {}

boost::asio::awaitable<AssistantModeDocument> NativeModeDocumentReader::read(URL url, UUID modeID,
                                                                            CancellationToken cancellation) {
    // Cancelled callers and overlapping calls are turned away; the
    // test and the claim are one atomic step.
    cancellation.throwIfCancelled();
    if (importing_->exchange(true)) throw ModeDocumentReadFailure(ModeDocumentReadFailure::Code::busy);

    // The import runs on its own thread with its own copies. Its token
    // follows the caller's, so a cancelled caller stops it at its next check.
    const CancellationToken importToken = cancellation.child();
    OneShot<AssistantModeDocument> done;
    std::thread worker([done, importToken, url = std::move(url), modeID, hooks = hooks_,
                        importing = importing_]() mutable {
        std::exception_ptr failure;
        std::optional<AssistantModeDocument> document;
        try {
            document = ModeDocumentImport::read(url, modeID, hooks, importToken);
        } catch (...) {
            failure = std::current_exception();
        }
        // The reader is free again before the caller hears the outcome.
        importing->store(false);
        if (failure) {
            done.fail(failure);
        } else {
            done.resume(std::move(*document));
        }
    });
    worker.detach();

    // The caller waits for the import to end, whatever the outcome, so
    // a cancelled import is over before its caller moves on.
    AssistantModeDocument document = co_await done.wait();
    cancellation.throwIfCancelled();
    co_return document;
}

} // namespace nimbra
