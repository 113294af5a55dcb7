#include "adapters/http/CurlEngine.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace nimbra::http {

namespace asio = boost::asio;

struct CurlEngine::Impl : std::enable_shared_from_this<Impl> {
    // One socket curl asked us to watch. The descriptor never owns the
    // socket: curl opens and closes it. A connection's socket is released
    // (unclosed) when curl is about to close it (`onCloseSocket`), any other
    // socket when curl stops watching it (CURL_POLL_REMOVE).
    struct Watch {
        Watch(const asio::any_io_executor& strand, curl_socket_t socket) : descriptor(strand, socket) {}

        asio::posix::stream_descriptor descriptor;
        int wanted = 0;       // CURL_POLL_IN, _OUT or _INOUT
        bool reading = false; // a read wait is pending
        bool writing = false; // a write wait is pending
        bool live = true;     // false once curl has let go of the socket
        bool waitedToWrite = false; // EPOLLOUT is registered from then on
    };

    Impl(asio::any_io_executor executor, CurlEngineOptions options)
        : strand(asio::make_strand(std::move(executor))), timer(strand), keepsNone(options.connectionsKept <= 0) {
        multi = curl_multi_init();
        if (multi == nullptr) throw std::runtime_error("libcurl could not make a multi handle");
        // curl reads 0 as "as many as it likes"; keeping none is done per
        // transfer instead (see `add`).
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, std::max(1L, options.connectionsKept));
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, options.connectionsPerHost);
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }

    // Reached only when no wait is pending any more (each holds the engine)
    // or when the executor is being shut down with waits still queued.
    ~Impl() {
        if (multi != nullptr) {
            // Nothing may be armed from here on: shared_from_this is gone.
            curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
            curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
            for (auto& [easy, completion] : transfers) curl_multi_remove_handle(multi, easy);
            transfers.clear();
            curl_multi_cleanup(multi);
        }
        releaseWatches();
    }

    static int onSocket(CURL*, curl_socket_t socket, int what, void* opaque, void*) {
        auto* self = static_cast<Impl*>(opaque);
        if (what == CURL_POLL_REMOVE) {
            // A connection's socket stays registered while curl keeps the
            // connection for reuse: the next transfer on it then needs one
            // epoll_ctl, not four (add, non-blocking, arm, delete). It is
            // released in `onCloseSocket`, just before curl closes it. Any
            // other socket (the resolver's) curl closes without telling us:
            // release it now. So is one that ever waited for writing: Asio
            // keeps EPOLLOUT registered for good once asked, and an idle
            // writable socket would wake every later wait for reading.
            auto found = self->watches.find(socket);
            if (found != self->watches.end() && !found->second->waitedToWrite &&
                self->connectionSockets.contains(socket)) {
                found->second->wanted = 0; // a wait still pending is ignored
            } else {
                self->forget(socket);
            }
            return 0;
        }
        auto& watch = self->watches[socket];
        if (!watch) {
            try {
                watch = std::make_shared<Watch>(self->strand, socket);
            } catch (...) {
                self->watches.erase(socket);
                return -1; // curl ends the transfers of this socket
            }
        }
        watch->wanted = what;
        self->arm(watch);
        return 0;
    }

    // Called for every socket curl opens for a connection; it is closed
    // through `onCloseSocket` (the connection keeps the callback of the
    // transfer that opened it, and every transfer here is added by `add`).
    static int onSocketOpened(void* opaque, curl_socket_t socket, curlsocktype purpose) {
        auto* self = static_cast<Impl*>(opaque);
        if (purpose == CURLSOCKTYPE_IPCXN) self->connectionSockets.insert(socket);
        return CURL_SOCKOPT_OK;
    }

    // curl closes a connection's socket: deregister it first, so that a new
    // socket given the same number never meets a stale registration.
    static int onCloseSocket(void* opaque, curl_socket_t socket) {
        auto* self = static_cast<Impl*>(opaque);
        self->connectionSockets.erase(socket);
        self->forget(socket);
        return ::close(socket);
    }

    // curl moves its one deadline many times per transfer. Only the
    // deadline is recorded here; the Asio timer is re-armed only when it
    // must fire earlier (each arming is a timerfd system call), and one that
    // fires early finds nothing due and waits again.
    static int onTimer(CURLM*, long milliseconds, void* opaque) {
        auto* self = static_cast<Impl*>(opaque);
        if (milliseconds < 0) {
            self->deadline.reset();
            return 0;
        }
        self->deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        self->scheduleDeadline();
        return 0;
    }

    using Clock = std::chrono::steady_clock;

    void scheduleDeadline() {
        if (!deadline || multi == nullptr) return;
        if (*deadline <= Clock::now()) {
            // curl asks for 0 ms from inside curl_multi_add_handle and
            // curl_multi_socket_action, which must not be re-entered. `add`
            // runs the timeout itself once curl has returned; otherwise post.
            if (adding || runPosted) return;
            runPosted = true;
            asio::post(strand, [self = shared_from_this()] {
                self->runPosted = false;
                self->runDueTimeout();
            });
            return;
        }
        if (timerArmed && timerExpiry <= *deadline) return;
        timerArmed = true;
        timerExpiry = *deadline;
        timer.expires_at(timerExpiry); // ends an armed wait with operation_aborted
        timer.async_wait([self = shared_from_this(), generation = ++timerGeneration](
                             const boost::system::error_code& error) {
            if (generation != self->timerGeneration) return; // replaced by an earlier one
            self->timerArmed = false;
            if (!error) self->runDueTimeout();
        });
    }

    void runDueTimeout() {
        if (!deadline || multi == nullptr) return;
        if (*deadline > Clock::now()) {
            scheduleDeadline();
            return;
        }
        deadline.reset();
        int running = 0;
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        finishCompleted();
    }

    void arm(const std::shared_ptr<Watch>& watch) {
        if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->reading) {
            watch->reading = true;
            watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                         [self = shared_from_this(), watch](const boost::system::error_code& error) {
                                             watch->reading = false;
                                             self->ready(watch, error, CURL_POLL_IN, CURL_CSELECT_IN);
                                         });
        }
        if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->writing) {
            watch->writing = true;
            watch->waitedToWrite = true;
            watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                         [self = shared_from_this(), watch](const boost::system::error_code& error) {
                                             watch->writing = false;
                                             self->ready(watch, error, CURL_POLL_OUT, CURL_CSELECT_OUT);
                                         });
        }
    }

    void ready(const std::shared_ptr<Watch>& watch, const boost::system::error_code& error, int interest,
               int event) {
        // A released socket's waits end with operation_aborted; a wait that
        // completed just before curl let go of the socket is dropped too.
        if (!watch->live || error == asio::error::operation_aborted || multi == nullptr) return;
        // curl may have lost interest while the wait was pending: waits
        // cannot be cancelled one direction at a time.
        if ((watch->wanted & interest) == 0) return;
        int running = 0;
        curl_multi_socket_action(multi, watch->descriptor.native_handle(), error ? CURL_CSELECT_ERR : event,
                                 &running);
        finishCompleted();
        if (watch->live) arm(watch);
    }

    void forget(curl_socket_t socket) {
        auto found = watches.find(socket);
        if (found == watches.end()) return;
        release(*found->second);
        watches.erase(found);
    }

    static void release(Watch& watch) {
        watch.live = false;
        // Deregisters the socket and ends its pending waits, leaving it open
        // for curl to close.
        if (watch.descriptor.is_open()) watch.descriptor.release();
    }

    void releaseWatches() {
        for (auto& [socket, watch] : watches) release(*watch);
        watches.clear();
    }

    void finishCompleted() {
        int left = 0;
        while (multi != nullptr) {
            CURLMsg* message = curl_multi_info_read(multi, &left);
            if (message == nullptr) break;
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            const CURLcode result = message->data.result;
            auto found = transfers.find(easy);
            if (found == transfers.end()) continue;
            Completion completion = std::move(found->second);
            transfers.erase(found);
            curl_multi_remove_handle(multi, easy);
            // May add, remove or close: the loop re-reads `multi`.
            completion(static_cast<int>(result));
        }
    }

    void closeConnections() {
        if (multi == nullptr) return;
        std::vector<Completion> ended;
        for (auto& [easy, completion] : transfers) {
            curl_multi_remove_handle(multi, easy);
            ended.push_back(std::move(completion));
        }
        transfers.clear();
        curl_multi_cleanup(multi); // closes every cached connection
        multi = nullptr;
        connectionSockets.clear();
        deadline.reset();
        ++timerGeneration;
        timerArmed = false;
        timer.cancel();
        releaseWatches(); // what curl did not report closed
        for (auto& completion : ended) completion(static_cast<int>(CURLE_ABORTED_BY_CALLBACK));
    }

    asio::strand<asio::any_io_executor> strand;
    CURLM* multi = nullptr;                                           // strand only
    std::unordered_map<CURL*, Completion> transfers;                  // strand only
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches; // strand only
    std::unordered_set<curl_socket_t> connectionSockets;               // strand only: closed through us
    asio::steady_timer timer;                                         // strand only
    std::optional<Clock::time_point> deadline;                        // strand only: curl's, if any
    Clock::time_point timerExpiry;                                    // strand only: while timerArmed
    bool timerArmed = false;                                          // strand only
    bool runPosted = false;                                           // strand only
    bool adding = false;                                              // strand only: inside curl_multi_add_handle
    std::uint64_t timerGeneration = 0;                                // strand only
    const bool keepsNone;
    std::atomic<bool> stopped{false};
};

std::shared_ptr<CurlEngine> CurlEngine::make(asio::any_io_executor executor, CurlEngineOptions options) {
    auto impl = std::make_shared<Impl>(std::move(executor), options);
    return std::shared_ptr<CurlEngine>(new CurlEngine(std::move(impl)));
}

CurlEngine::CurlEngine(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

CurlEngine::~CurlEngine() {
    stop();
}

asio::any_io_executor CurlEngine::strand() const {
    return impl_->strand;
}

bool CurlEngine::post(std::function<void()> closure) {
    if (impl_->stopped.load(std::memory_order_acquire)) return false;
    asio::post(impl_->strand, std::move(closure));
    return true;
}

bool CurlEngine::dispatch(std::function<void()> closure) {
    if (impl_->stopped.load(std::memory_order_acquire)) return false;
    asio::dispatch(impl_->strand, std::move(closure));
    return true;
}

bool CurlEngine::add(CURL* easy, Completion completion) {
    assert(isRunningOnStrand());
    auto& impl = *impl_;
    if (impl.multi == nullptr) return false;
    if (impl.keepsNone) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Impl::onSocketOpened);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, impl_.get());
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::onCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, impl_.get());
    impl.adding = true;
    const CURLMcode added = curl_multi_add_handle(impl.multi, easy);
    impl.adding = false;
    if (added != CURLM_OK) return false;
    impl.transfers.emplace(easy, std::move(completion));
    // curl starts a new transfer through a timeout of 0 ms. Run it here,
    // outside curl, rather than a round of the executor later: on a kept
    // connection this sends the request at once. Completions may run
    // before `add` returns.
    impl.runDueTimeout();
    return true;
}

bool CurlEngine::remove(CURL* easy) {
    assert(isRunningOnStrand());
    auto& impl = *impl_;
    auto found = impl.transfers.find(easy);
    if (found == impl.transfers.end()) return false;
    // Dropped after the handle has left: the completion may own the caller.
    Completion dropped = std::move(found->second);
    impl.transfers.erase(found);
    curl_multi_remove_handle(impl.multi, easy);
    return true;
}

void CurlEngine::closeConnections() {
    assert(isRunningOnStrand());
    impl_->closeConnections();
}

bool CurlEngine::isRunningOnStrand() const noexcept {
    return impl_->strand.running_in_this_thread();
}

void CurlEngine::stop() {
    if (impl_->stopped.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(impl_->strand, [impl = impl_] { impl->closeConnections(); });
}

} // namespace nimbra::http
