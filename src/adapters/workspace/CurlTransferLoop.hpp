#pragma once

// Internal to the workspace transport: one libcurl multi handle driven by a
// thread of its own. Only the transport's .cpp files include this header.

#include <curl/curl.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace nimbra::workspace {

// A serial "delegate queue" for transfers: every closure posted to it and
// every transfer callback (header, body, completion) runs on its one thread,
// one at a time, in order. The multi handle's connection cache is the loop's
// own, so transfers on two loops never share a connection.
//
//     auto loop = CurlTransferLoop::start(CurlTransferLoop::Connections::closeAfterEachTransfer);
//     loop->post([loop, easy] { loop->add(easy, [](CURLcode result) { ... }); });
//
// `post`, `wake` and `stop` may be called from any thread; `add`, `remove`
// and `closeConnections` only from closures running on the loop. The loop
// thread holds the loop alive until it has finished, so the last reference
// may be dropped anywhere, the loop thread included.
class CurlTransferLoop : public std::enable_shared_from_this<CurlTransferLoop> {
public:
    enum class Connections {
        closeAfterEachTransfer, // one-shot exchanges: nothing is kept open
        keepOne,                // a reusable connection: at most one kept open
    };
    using Completion = std::function<void(CURLcode)>;

    static std::shared_ptr<CurlTransferLoop> start(Connections connections);
    ~CurlTransferLoop();

    CurlTransferLoop(const CurlTransferLoop&) = delete;
    CurlTransferLoop& operator=(const CurlTransferLoop&) = delete;

    // Runs `closure` on the loop thread after the closures posted before it,
    // waking the loop at once even while it waits on the network. Returns
    // false (and drops the closure) once the loop has stopped.
    bool post(std::function<void()> closure);

    // Loop thread only. Starts `easy`; `completion` runs on the loop once the
    // transfer has ended and the handle has left the multi handle. False when
    // the multi handle refuses it or its connections have been closed.
    bool add(CURL* easy, Completion completion);
    // Loop thread only. Takes `easy` out of the multi handle without calling
    // its completion; false when it was not running here.
    bool remove(CURL* easy);
    // Loop thread only. Ends every running transfer (their completions run
    // with CURLE_ABORTED_BY_CALLBACK) and closes every open connection; the
    // loop accepts no transfer afterwards.
    void closeConnections();
    bool isRunningOnLoop() const noexcept;

    // Closes everything as `closeConnections` does, then ends the thread.
    // Joins it unless called on the loop thread itself.
    void stop();

private:
    explicit CurlTransferLoop(Connections connections);
    void run(std::shared_ptr<CurlTransferLoop> self);
    void finishCompleted();

    CURLM* multi_ = nullptr; // loop thread only (and the constructor)
    std::unordered_map<CURL*, Completion> transfers_; // loop thread only
    std::thread thread_;
    std::thread::id threadID_;

    std::mutex mutex_;
    std::condition_variable wakeup_;           // wakes a loop without a multi handle
    std::vector<std::function<void()>> queue_; // guarded by mutex_
    bool stopping_ = false;                    // guarded by mutex_
    bool stopped_ = false;                     // guarded by mutex_; no multi handle to wake any more
};

} // namespace nimbra::workspace
