#pragma once

// The mode library's document reader: one import at a time, run on a worker
// thread of its own so that neither the caller's executor nor the main
// thread ever waits on the file or the PDF text program.
//
//     auto reader = std::make_shared<NativeModeDocumentReader>();
//     AssistantModeDocument d = co_await reader->read(url, mode.id, token);
//
// A second `read` while one runs fails with `busy` at once and leaves the
// running import alone. Cancelling the caller's token cancels the import,
// which stops at its next check (the PDF text program is killed); the caller
// resumes once the import has ended, with CancellationError. A document that
// arrives after the caller was cancelled is dropped.
//
// Thread-safety: `read` may be called from any executor and any thread; the
// busy flag is one atomic, and the worker owns copies of everything it uses.

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "adapters/documents/ModeDocumentImport.hpp"
#include "application/context/ModeDocumentReading.hpp"

namespace nimbra {

class NativeModeDocumentReader final : public ModeDocumentReading {
public:
    NativeModeDocumentReader() : NativeModeDocumentReader(ModeDocumentReaderHooks::native()) {}
    explicit NativeModeDocumentReader(ModeDocumentReaderHooks hooks);

    boost::asio::awaitable<AssistantModeDocument> read(URL url, UUID modeID, CancellationToken cancellation) override;

private:
    const ModeDocumentReaderHooks hooks_;
    // Shared with the worker, which clears it when the import ends even if
    // the reader is gone by then.
    std::shared_ptr<std::atomic<bool>> importing_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace nimbra
