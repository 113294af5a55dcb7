#include "adapters/workspace/CurlTransferLoop.hpp"

#include <cassert>
#include <stdexcept>
#include <utility>

namespace nimbra::workspace {
namespace {

// The longest nap of the loop while nothing happens; any post wakes it
// earlier, and libcurl shortens it for its own timers.
constexpr int idlePollMilliseconds = 1000;

} // namespace

std::shared_ptr<CurlTransferLoop> CurlTransferLoop::start(Connections connections) {
    auto loop = std::shared_ptr<CurlTransferLoop>(new CurlTransferLoop(connections));
    // The thread waits for this lock before it reads `thread_`.
    std::lock_guard lock(loop->mutex_);
    loop->thread_ = std::thread([loop]() mutable { loop->run(std::move(loop)); });
    return loop;
}

CurlTransferLoop::CurlTransferLoop(Connections connections) {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) throw std::runtime_error("libcurl could not make a multi handle");
    // A reusable connection keeps exactly one connection; a one-shot loop
    // keeps none (its transfers also forbid reuse).
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1L);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, connections == Connections::keepOne ? 1L : 0L);
}

CurlTransferLoop::~CurlTransferLoop() {
    // Reached only once `run` has let go of its reference, so the thread has
    // nothing left to do; it may be this very thread.
    if (thread_.joinable()) {
        if (std::this_thread::get_id() == thread_.get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

bool CurlTransferLoop::post(std::function<void()> closure) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    queue_.push_back(std::move(closure));
    // Under the lock: the loop cleans the multi handle up only while holding
    // it, so the handle woken here is alive.
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
    wakeup_.notify_one();
    return true;
}

bool CurlTransferLoop::add(CURL* easy, Completion completion) {
    assert(isRunningOnLoop());
    if (multi_ == nullptr) return false;
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return false;
    transfers_.emplace(easy, std::move(completion));
    return true;
}

bool CurlTransferLoop::remove(CURL* easy) {
    assert(isRunningOnLoop());
    auto it = transfers_.find(easy);
    if (it == transfers_.end()) return false;
    transfers_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    return true;
}

void CurlTransferLoop::closeConnections() {
    assert(isRunningOnLoop());
    if (multi_ == nullptr) return;
    std::vector<Completion> ended;
    for (auto& [easy, completion] : transfers_) {
        curl_multi_remove_handle(multi_, easy);
        ended.push_back(std::move(completion));
    }
    transfers_.clear();
    {
        std::lock_guard lock(mutex_);
        curl_multi_cleanup(multi_); // closes every cached connection
        multi_ = nullptr;
    }
    for (auto& completion : ended) completion(CURLE_ABORTED_BY_CALLBACK);
}

bool CurlTransferLoop::isRunningOnLoop() const noexcept {
    return std::this_thread::get_id() == threadID_;
}

void CurlTransferLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (multi_ != nullptr) curl_multi_wakeup(multi_);
        wakeup_.notify_one();
    }
    if (std::this_thread::get_id() != thread_.get_id() && thread_.joinable()) thread_.join();
}

void CurlTransferLoop::run(std::shared_ptr<CurlTransferLoop> self) {
    {
        std::lock_guard lock(mutex_);
        threadID_ = std::this_thread::get_id();
    }
    for (;;) {
        std::vector<std::function<void()>> closures;
        bool stopping = false;
        {
            std::lock_guard lock(mutex_);
            closures.swap(queue_);
            stopping = stopping_;
        }
        for (auto& closure : closures) closure();
        closures.clear(); // drop what they captured here, on the loop

        if (multi_ != nullptr) {
            int running = 0;
            curl_multi_perform(multi_, &running);
            finishCompleted();
        }
        if (stopping) {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) break;
            continue;
        }
        if (multi_ != nullptr) {
            bool idle = false;
            {
                std::lock_guard lock(mutex_);
                idle = queue_.empty() && !stopping_;
            }
            // A post after this check still wakes the poll: the wakeup stays
            // pending until the poll consumes it.
            if (idle) curl_multi_poll(multi_, nullptr, 0, idlePollMilliseconds, nullptr);
        } else {
            std::unique_lock lock(mutex_);
            wakeup_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        }
    }
    // Transfers still running end now; what their completions queue (the
    // barriers that hand results to waiting calls) still runs, so no call is
    // left waiting on a loop that is gone.
    closeConnections();
    for (;;) {
        std::vector<std::function<void()>> closures;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                stopped_ = true;
                break;
            }
            closures.swap(queue_);
        }
        for (auto& closure : closures) closure();
    }
    self.reset(); // may destroy the loop here; nothing of it is touched after
}

void CurlTransferLoop::finishCompleted() {
    int left = 0;
    while (multi_ != nullptr) {
        CURLMsg* message = curl_multi_info_read(multi_, &left);
        if (message == nullptr) break;
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        auto it = transfers_.find(easy);
        if (it == transfers_.end()) continue;
        Completion completion = std::move(it->second);
        transfers_.erase(it);
        curl_multi_remove_handle(multi_, easy);
        completion(result);
    }
}

} // namespace nimbra::workspace
