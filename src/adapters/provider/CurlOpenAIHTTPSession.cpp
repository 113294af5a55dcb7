/*
 * Runs the provider's HTTPS requests on libcurl and reports their progress to a delegate. A task
 * is configured and stored under its ID first; resume then posts a step to the engine's strand
 * that starts the transfer, and libcurl's callbacks turn heads and body bytes into delegate calls.
 * Normal ends, cancellations and failed starts all go through completedOnStrand, which takes the
 * task out of the map and frees it. The mutex guards the map, the delegate and the two
 * invalidation flags, and is released before the delegate is called.
 */
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "adapters/http/LocalServiceTrust.hpp"
#include "adapters/http/CurlEngine.hpp"
#include "adapters/http/CurlExchange.hpp"
#include "adapters/provider/OpenAIHTTPSession.hpp"
#include "foundation/Clock.hpp"

namespace nimbra {
namespace {

// Shared by all sessions in the process. The increment comes before the read, so the first ID is 1
// and 0 stays the mark of a task not yet configured.
std::atomic<OpenAIHTTPTaskID> lastTaskID{0};

class CurlOpenAIHTTPSession;

// Returns a view into the caller's buffer, so a result that must outlast a libcurl callback has to
// be copied. CR and LF are stripped at the end because libcurl passes header lines with their line
// ending.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// `info` must be one of the curl_off_t times in microseconds: 1,500,000 gives 1.5. A failed query
// gives 0, which metricsOf takes as a step that was not reached.
double secondsOf(CURL* easy, CURLINFO info) {
    curl_off_t microseconds = 0;
    if (curl_easy_getinfo(easy, info, &microseconds) != CURLE_OK) return 0;
    return static_cast<double>(microseconds) / 1'000'000.0;
}

std::optional<OpenAIHTTPTaskError> taskErrorOf(int result) {
    switch (result) {
    case CURLE_OK: return std::nullopt;
    case CURLE_OPERATION_TIMEDOUT: return OpenAIHTTPTaskError::timedOut;
    // cancelOnStrand passes this code itself. A transfer stopped because onHeader returned 0 ends
    // in CURLE_WRITE_ERROR instead, and so is reported as `other`.
    case CURLE_ABORTED_BY_CALLBACK: return OpenAIHTTPTaskError::cancelled;
    default: return OpenAIHTTPTaskError::other;
    }
}

// One request on the session: the easy handle and what libcurl reads while
// it runs. Strand only once created.
struct CurlTask {
    CurlTask() = default;
    CurlTask(const CurlTask&) = delete;
    CurlTask& operator=(const CurlTask&) = delete;
    ~CurlTask() {
        // The handle goes before the lists, since libcurl keeps pointers to them rather than
        // copies. Freeing a null list does nothing, so a partly configured task can be destroyed
        // too.
        if (easy != nullptr) curl_easy_cleanup(easy);
        curl_slist_free_all(headerList);
        curl_slist_free_all(connectTo);
    }

    CurlOpenAIHTTPSession* session = nullptr;
    OpenAIHTTPTaskID id = 0;
    bool keepAlive = false;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    curl_slist* connectTo = nullptr;
    http::CurlSendOnceBody body;
    // True once the handle has been given to the engine. It decides whether a cancel must take the
    // handle out again and whether there are timings to read.
    bool added = false;
    bool completed = false;
    Date start;
    // Body bytes of the current socket event, handed over as one chunk.
    std::string pending;
    // True while a flush step is owed, so that many body callbacks in one socket event post a
    // single step.
    bool flushPosted = false;
    std::optional<std::string> contentType; // of the head being read
    bool locationProposed = false;          // the head being read has a Location
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

// The session: one engine, its tasks and the delegate.
class CurlOpenAIHTTPSession final : public OpenAIHTTPSession,
                                    public std::enable_shared_from_this<CurlOpenAIHTTPSession> {
public:
    CurlOpenAIHTTPSession(boost::asio::any_io_executor executor, OpenAIHTTPSessionConfiguration configuration,
                          std::shared_ptr<OpenAIHTTPSessionDelegate> delegate)
        : configuration_(std::move(configuration)),
          engine_(http::CurlEngine::make(std::move(executor),
                                         configuration_.keepsConnection
                                             ? http::CurlEngineOptions{.connectionsKept = 1, .connectionsPerHost = 1}
                                             : http::CurlEngineOptions{})),
          delegate_(std::move(delegate)) {}

    // The steps this session posts and its completion handlers hold a shared_ptr to it, so it is
    // not destroyed from under them.
    ~CurlOpenAIHTTPSession() override { engine_->stop(); }

    // Sends nothing until resume. Configuration happens outside the lock, and if the session has
    // ended the throw destroys the new task along with its handle.
    OpenAIHTTPTaskID makeTask(const AssistantHTTPRequest& request) override {
        auto task = std::make_unique<CurlTask>();
        configure(*task, request.url, request.method, request.headers, request.body, request.timeoutInterval, false);
        const OpenAIHTTPTaskID id = task->id;
        std::lock_guard lock(mutex_);
        if (invalidated_) throw std::runtime_error("the session has been invalidated");
        tasks_.emplace(id, std::move(task));
        return id;
    }

    void resume(OpenAIHTTPTaskID id) override {
        auto self = shared_from_this();
        engine_->post([self, id] { self->resumeOnStrand(id); });
    }

    void cancel(OpenAIHTTPTaskID id) override {
        auto self = shared_from_this();
        engine_->post([self, id] { self->cancelOnStrand(id); });
    }

    void invalidateAndCancel() override {
        {
            std::lock_guard lock(mutex_);
            // The first caller claims the shutdown, so repeated calls do nothing.
            if (invalidating_) return;
            invalidating_ = true;
        }
        auto self = shared_from_this();
        // When the engine takes no more steps, the shutdown runs on the calling thread, so that
        // the delegate still hears of the end.
        if (!engine_->post([self] { self->invalidateOnStrand(); })) invalidateOnStrand();
    }

    bool enqueueBarrier(std::function<void()> body) override { return engine_->post(std::move(body)); }

    // True means the request was queued, not that it succeeded: its outcome is dropped and the
    // delegate never hears of it. Once invalidation has begun it returns false and the unused task
    // is freed.
    bool sendKeepAlive(const URL& url, double timeoutInterval) override {
        auto task = std::make_unique<CurlTask>();
        configure(*task, url, "GET", {}, std::nullopt, timeoutInterval, true);
        const OpenAIHTTPTaskID id = task->id;
        {
            std::lock_guard lock(mutex_);
            if (invalidating_) return false;
            tasks_.emplace(id, std::move(task));
        }
        resume(id);
        return true;
    }

private:
    // The task must already be at its final address, because libcurl is given pointers to it, its
    // error buffer and its header list. It lives behind a unique_ptr, so growth of the map does
    // not move it.
    void configure(CurlTask& task, const URL& url, const std::string& method,
                   const std::vector<AssistantHTTPHeader>& headers, const std::optional<std::string>& body,
                   double timeoutInterval, bool keepAlive) {
        task.session = this;
        task.id = ++lastTaskID;
        task.keepAlive = keepAlive;
        task.easy = curl_easy_init();
        if (task.easy == nullptr) throw std::bad_alloc();
        CURL* easy = task.easy;
        // A colon in a name is refused as well: name "A:B" with value "c" would be read as header
        // "A" with value "B: c".
        for (const auto& header : headers) {
            // Checked by the destination already; never forge a line here either.
            if (header.name.find_first_of(":\r\n") != std::string::npos ||
                header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
                throw std::invalid_argument("a header would forge further header lines");
            }
            // "Name;" is libcurl's spelling of a header sent with an empty value.
            task.headerList = http::appendCurlLine(task.headerList,
                                     header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
        }
        // Nothing of libcurl's own: no "Expect: 100-continue" pause, no "Accept".
        task.headerList = http::appendCurlLine(task.headerList, "Expect:");
        // A name with a bare colon makes libcurl leave out its own header of that name, unlike the
        // semicolon form above, which sends an empty one.
        task.headerList = http::appendCurlLine(task.headerList, "Accept:");
        // libcurl copies string options, so the temporary string may go at the end of the
        // statement. Lists are not copied, which is why the task keeps them.
        curl_easy_setopt(easy, CURLOPT_URL, url.string().c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        // Redirects are refused by us when their head arrives, never followed.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 0L);
        // Both checks are needed: the first verifies the certificate's chain, the second that the
        // certificate was issued for this host.
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, task.headerList);
        if (method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else {
            // Sent once: a lost request is a failure, never a silent resend.
            task.body = http::CurlSendOnceBody(body.value_or(std::string()));
            // Attached only after the body has been moved into the task, where it stays for the
            // whole transfer. Any method other than GET is sent as a POST.
            task.body.attachAsPost(easy);
        }
        // No stored credentials, no cookies (libcurl keeps none unless asked),
        // no cache; .netrc is ignored explicitly.
        curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
        // Without this libcurl may use signals for timeouts in name lookup, which does not suit a
        // process with several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // The request's time-out bounds the whole task and every pause in it.
        const long milliseconds = static_cast<long>(std::llround(std::clamp(timeoutInterval, 0.001, 3600.0) * 1000));
        // 2.5 s becomes 2500 ms. The lower clamp keeps the value at 1 ms or more, because libcurl
        // reads a timeout of 0 as its default, not as "at once".
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, milliseconds);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, milliseconds);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // This option counts whole seconds: 2500 ms gives 2, and 400 ms would give 0, which turns
        // the stall check off, so it is raised to 1.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, milliseconds / 1000));
        if (!configuration_.keepsConnection) {
            // The first option keeps the transfer from picking up an open connection, the second
            // closes its own afterwards; one alone would cover only half.
            curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        }
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, task.errorBuffer);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlOpenAIHTTPSession::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &task);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlOpenAIHTTPSession::onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &task);
        http::applyLocalServiceTrust(easy, url.string());
#if defined(NIMBRA_TESTING_SEAMS)
        for (const auto& entry : configuration_.transport.connectToForTesting) {
            task.connectTo = http::appendCurlLine(task.connectTo, entry);
        }
        // Setting the option again replaces any list applyLocalServiceTrust has set, so the order
        // matters. With no test entries that list is left in place.
        if (task.connectTo != nullptr) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, task.connectTo);
        if (configuration_.transport.testingSeam) http::applyCurlTestingSeam(easy, *configuration_.transport.testingSeam);
#endif
    }

    std::shared_ptr<OpenAIHTTPSessionDelegate> delegate() const {
        // Returns a copy, so the delegate stays alive during a call even if the session lets go of
        // it meanwhile. Callers use it with the mutex released: a delegate that called makeTask
        // would otherwise deadlock.
        std::lock_guard lock(mutex_);
        return delegate_;
    }

    // The pointer is used after the lock is released. That works because tasks leave the map only
    // in completedOnStrand; once that has run for this ID, the pointer must not be touched.
    CurlTask* find(OpenAIHTTPTaskID id) {
        std::lock_guard lock(mutex_);
        auto found = tasks_.find(id);
        return found == tasks_.end() ? nullptr : found->second.get();
    }

    void resumeOnStrand(OpenAIHTTPTaskID id) {
        CurlTask* task = find(id);
        // A second resume, or one that arrives after a cancel, is ignored.
        if (task == nullptr || task->added || task->completed) return;
        task->added = true;
        // The zero point for the dates in metricsOf, since libcurl reports only the time elapsed.
        task->start = SystemClock::shared().now();
        auto self = shared_from_this();
        if (!engine_->add(task->easy, [self, id](int result) { self->completedOnStrand(id, result); })) {
            // Cleared again so that metricsOf doesn't read timings from a transfer that never ran.
            task->added = false;
            completedOnStrand(id, CURLE_FAILED_INIT);
        }
    }

    // curl reports no completion for a transfer taken out of its multi
    // handle, nor for one never started: the session reports it itself, as
    // a cancellation, so the exchange sees every task end exactly once.
    void cancelOnStrand(OpenAIHTTPTaskID id) {
        CurlTask* task = find(id);
        if (task == nullptr || task->completed) return;
        task->pending.clear(); // nobody reads a cancelled task's bytes
        // The handle must leave the engine first: completedOnStrand destroys the task, and a
        // handle may not be cleaned up while a multi handle still holds it.
        if (task->added) engine_->remove(task->easy);
        completedOnStrand(id, CURLE_ABORTED_BY_CALLBACK);
    }

    void invalidateOnStrand() {
        // IDs are collected first because cancelOnStrand takes the mutex itself and erases from
        // the map being walked.
        std::vector<OpenAIHTTPTaskID> open;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, task] : tasks_) {
                if (!task->completed) open.push_back(id);
            }
        }
        // The map has no order. IDs rise as tasks are made, so sorting reports the cancellations
        // oldest first.
        std::sort(open.begin(), open.end());
        for (const OpenAIHTTPTaskID id : open) cancelOnStrand(id);
        // Skipped when invalidateAndCancel had to run this off the strand.
        if (engine_->isRunningOnStrand()) engine_->closeConnections();
        std::shared_ptr<OpenAIHTTPSessionDelegate> delegate;
        {
            std::lock_guard lock(mutex_);
            invalidated_ = true;
            // Taking the delegate out under the lock means later callbacks find none, and the end
            // of the session is reported at most once.
            delegate = std::move(delegate_);
            delegate_.reset();
        }
        // curl has no notion of a session's end: it is reported here, after
        // every task's completion, on the same strand.
        if (delegate) delegate->didBecomeInvalid(this);
    }

    void completedOnStrand(OpenAIHTTPTaskID id, int result) {
        std::unique_ptr<CurlTask> task;
        {
            std::lock_guard lock(mutex_);
            auto found = tasks_.find(id);
            // Taking the task out of the map makes any later completion for this ID stop here, for
            // example when a cancel follows a normal end.
            if (found == tasks_.end() || found->second->completed) return;
            found->second->completed = true;
            task = std::move(found->second);
            tasks_.erase(found);
        }
        if (task->keepAlive) return; // nobody reads a keep-alive's result
        auto delegate = this->delegate();
        if (!delegate) return;
        // Gathered bytes go out before the metrics and the completion, so no data follows the end.
        // A flush step still queued will find no task and do nothing.
        deliverPending(*task, *delegate);
        delegate->didFinishCollectingMetrics(this, id, metricsOf(*task));
        delegate->didComplete(this, id, taskErrorOf(result));
        // The handle has left the multi handle; `task` frees it here.
    }

    // Timing from CURLINFO: one transaction (redirects are never followed),
    // each step counted from the transfer's start.
    static OpenAIHTTPMetrics metricsOf(const CurlTask& task) {
        // A task cancelled before resume, or refused by the engine, has no transaction and zero
        // durations.
        if (!task.added) return OpenAIHTTPMetrics(task.start, 0, 0, 0, {});
        CURL* easy = task.easy;
        long connects = 0;
        curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
        long redirects = 0;
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
        const double lookup = secondsOf(easy, CURLINFO_NAMELOOKUP_TIME_T);
        const double connect = secondsOf(easy, CURLINFO_CONNECT_TIME_T);
        const double tls = secondsOf(easy, CURLINFO_APPCONNECT_TIME_T);
        const double request = secondsOf(easy, CURLINFO_PRETRANSFER_TIME_T);
        const double firstByte = secondsOf(easy, CURLINFO_STARTTRANSFER_TIME_T);
        const double total = secondsOf(easy, CURLINFO_TOTAL_TIME_T);
        const auto at = [&](double seconds) { return Date{task.start.secondsSinceReferenceDate + seconds}; };
        OpenAIHTTPTransactionTiming transaction;
        transaction.network = true;
        // No new connection counts as reuse, and the lookup, connect and TLS dates then stay
        // unset.
        transaction.reused = connects == 0;
        if (connects > 0) {
            // libcurl's times are cumulative, so each step starts where the previous one ended:
            // with lookup 0.01, connect 0.03 and TLS 0.08, connecting spans 0.01 to 0.03 and TLS
            // 0.03 to 0.08.
            transaction.dnsStart = at(0);
            transaction.dnsEnd = at(lookup);
            transaction.connectStart = at(lookup);
            transaction.connectEnd = at(connect);
            if (tls > 0) {
                transaction.tlsStart = at(connect);
                transaction.tlsEnd = at(tls);
            }
        }
        // Zero means the stage was not reached; the date stays unset rather than equal to the
        // start.
        if (request > 0) transaction.requestStart = at(request);
        if (firstByte > 0) transaction.responseStart = at(firstByte);
        return OpenAIHTTPMetrics(task.start, total, redirects, 1, {transaction});
    }

    // libcurl calls this once for each header line, including the status line and the blank line
    // that closes the head. Returning the full length continues the transfer; returning 0 aborts
    // it.
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* opaque) {
        auto& task = *static_cast<CurlTask*>(opaque);
        const std::size_t length = size * count;
        const std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            // A new head: an interim one is forgotten.
            task.contentType.reset();
            task.locationProposed = false;
            return length;
        }
        if (line != "\r\n" && line != "\n") {
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) return length;
            const auto name = trimmed(line.substr(0, colon));
            // The first Content-Type in a head wins; repeats are ignored.
            if (http::headerNamesEqual(name, "Content-Type") && !task.contentType) {
                task.contentType = std::string(trimmed(line.substr(colon + 1)));
            } else if (http::headerNamesEqual(name, "Location")) {
                task.locationProposed = true;
            }
            return length;
        }
        // Only the blank line gets here, so the head is complete. With a 100 followed by a 200,
        // the first is passed over and the delegate sees just the 200.
        long status = 0;
        curl_easy_getinfo(task.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status <= 199) return length; // the final head follows
        if (task.keepAlive) return length;
        auto delegate = task.session->delegate();
        if (!delegate) return 0;
        // A 3xx without a Location, such as a 304, goes on to the delegate as an ordinary
        // response.
        if (status >= 300 && status <= 399 && task.locationProposed) {
            // A proposed redirect: refused here, never followed.
            delegate->willPerformRedirection(task.session, task.id);
            return 0;
        }
        OpenAIHTTPResponseHead head;
        head.status = static_cast<int>(status);
        head.contentType = task.contentType;
        char* effective = nullptr;
        if (curl_easy_getinfo(task.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
            head.url = URL::parse(effective);
        }
        // The delegate can turn the response down by returning false, which aborts the transfer
        // before its body is read.
        return delegate->didReceiveResponse(task.session, task.id, head) ? length : 0;
    }

    // curl hands over a chunked body one HTTP chunk at a time, dozens within
    // one socket read. The reader gets what one socket event brought, as one
    // chunk (never over 64 KiB): the bytes are gathered here and handed over
    // by a step posted to the strand, after the event is processed.
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* opaque) {
        auto& task = *static_cast<CurlTask*>(opaque);
        const std::size_t length = size * count;
        if (task.keepAlive) return length;
        auto delegate = task.session->delegate();
        // Without a delegate the bytes are dropped and the transfer goes on, whereas onHeader
        // aborts in that case.
        if (!delegate) return length;
        // With 60,000 bytes pending and 10,000 arriving, the 60,000 go out now and the 10,000
        // start the next chunk.
        if (task.pending.size() + length > maximumChunkBytes) deliverPending(task, *delegate);
        task.pending.append(data, length);
        if (!task.flushPosted) {
            task.flushPosted = true;
            auto self = task.session->shared_from_this();
            const OpenAIHTTPTaskID id = task.id;
            // If the engine takes no more steps, no flush would come, so the bytes are handed over
            // at once.
            if (!self->engine_->post([self, id] { self->flushOnStrand(id); })) deliverPending(task, *delegate);
        }
        return length;
    }

    static constexpr std::size_t maximumChunkBytes = 65'536;

    static void deliverPending(CurlTask& task, OpenAIHTTPSessionDelegate& delegate) {
        // Cleared even when called early from onBody, so the next bytes post a step of their own.
        // The older step may then deliver them first, and the later one finds nothing pending.
        task.flushPosted = false;
        if (task.pending.empty()) return;
        // The buffer is emptied before the delegate is called, so no byte can be delivered twice.
        const std::string chunk = std::exchange(task.pending, std::string());
        delegate.didReceiveData(task.session, task.id, chunk);
    }

    void flushOnStrand(OpenAIHTTPTaskID id) {
        // Looked up by ID because the task may have ended and been freed since the step was
        // posted.
        CurlTask* task = find(id);
        if (task == nullptr || task->completed) return;
        task->flushPosted = false;
        if (auto delegate = this->delegate()) deliverPending(*task, *delegate);
    }

    const OpenAIHTTPSessionConfiguration configuration_;
    const std::shared_ptr<http::CurlEngine> engine_;

    mutable std::mutex mutex_;
    std::unordered_map<OpenAIHTTPTaskID, std::unique_ptr<CurlTask>> tasks_; // guarded by mutex_
    std::shared_ptr<OpenAIHTTPSessionDelegate> delegate_;                  // guarded by mutex_; until invalid
    bool invalidating_ = false;                                            // guarded by mutex_
    bool invalidated_ = false;                                             // guarded by mutex_
};

} // namespace

OpenAIHTTPSessionFactory curlOpenAIHTTPSessionFactory(boost::asio::any_io_executor executor) {
    return [executor](const OpenAIHTTPSessionConfiguration& configuration,
                      std::shared_ptr<OpenAIHTTPSessionDelegate> delegate) -> std::shared_ptr<OpenAIHTTPSession> {
        // Each call makes a separate session with its own engine on the same executor. It must be
        // created through make_shared, because its methods call shared_from_this.
        return std::make_shared<CurlOpenAIHTTPSession>(executor, configuration, std::move(delegate));
    };
}

} // namespace nimbra
