/*
 * Runs one HTTP request on a libcurl engine and hands its result to a coroutine as a single
 * outcome. A shared transfer object owns the easy handle, the request body and the buffers curl
 * points into, and its callbacks run on the engine's strand. The coroutine first stores its
 * resumption handler in that object, then posts the start. Header and body callbacks can end the
 * transfer early by recording a verdict, which the completion prefers to curl's own result code.
 * Completion, cancellation and a refused start all meet in one finishing step, which posts the
 * outcome to the caller's executor.
 */
#include "adapters/http/CurlExchange.hpp"
#include "adapters/http/LocalServiceTrust.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nimbra::http {
namespace {

// The result is a view into the caller's text, so it lives no longer than that text. Text made
// only of blanks gives an empty view.
std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// curl passes the room in its buffer as a product of two numbers, and a return of 0 tells it that
// the body has ended.
std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* body) {
    return static_cast<CurlSendOnceBody*>(body)->readInto(buffer, size * count);
}

// curl seeks when it wants to rewind the body and send it again, for example after a reused
// connection turned out dead. Failing the seek fails the transfer, so a request that may already
// have taken effect is not sent twice.
int refuseSeek(void*, curl_off_t, int) {
    return CURL_SEEKFUNC_FAIL;
}

// The value starts at 0, which is what the caller gets if curl has no figure to give.
std::chrono::microseconds elapsed(CURL* easy, CURLINFO info) {
    curl_off_t microseconds = 0;
    curl_easy_getinfo(easy, info, &microseconds);
    return std::chrono::microseconds(microseconds);
}

CurlOutcome outcomeOf(CurlOutcomeKind kind, int error = 0, std::string errorText = {}) {
    CurlOutcome outcome;
    outcome.kind = kind;
    outcome.error = error;
    outcome.errorText = std::move(errorText);
    return outcome;
}

// One exchange in flight. Everything but the construction runs on the
// engine's strand; the transfer owns what curl reads while it runs.
struct Transfer : std::enable_shared_from_this<Transfer> {
    // The body is copied out of the request and a missing one becomes an empty string, so curl
    // never reads from the caller's request while the transfer runs.
    Transfer(std::shared_ptr<CurlEngine> owner, const CurlRequest& request, std::optional<CurlStreamConsumer> stream)
        : engine(std::move(owner)), consumer(std::move(stream)), limit(request.maximumBodyBytes),
          body(request.body.value_or(std::string())) {
        easy = curl_easy_init();
        if (easy == nullptr) throw std::bad_alloc();
        try {
            configure(request);
        } catch (...) {
            // No destructor runs for a constructor that throws.
            release();
            throw;
        }
    }

    ~Transfer() {
        // The handle has left the engine by now: every path out of it does.
        release();
    }

    // The handle goes first because curl keeps pointers to both lists rather than copies.
    void release() {
        curl_easy_cleanup(easy);
        curl_slist_free_all(headerList);
        curl_slist_free_all(connectTo);
    }

    // curl holds the raw address of this object and of its body and error buffer, so it must stay
    // where it was built.
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    void configure(const CurlRequest& request) {
        for (const auto& header : request.headers) {
            // A value such as "a\r\nX: b" would otherwise go out as two headers. The length 3 is
            // given explicitly because the NUL would end the search set if it were read as a plain
            // C string.
            if (header.name.find_first_of(":\r\n") != std::string::npos ||
                header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
                throw std::invalid_argument("a header would forge further header lines");
            }
            // "Name;" is libcurl's spelling of a header sent with an empty
            // value ("Name:" would remove it).
            headerList =
                appendCurlLine(headerList, header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
        }
        // A name with a colon and no value removes the header curl would add by itself: here the
        // Expect header that makes curl wait for a 100 reply before a body, and next its default
        // Accept.
        headerList = appendCurlLine(headerList, "Expect:");
        headerList = appendCurlLine(headerList, "Accept:");
        // A request that declares no type sends none: curl would otherwise
        // label every POST, a body-less one too, as a submitted form.
        const bool typed = std::any_of(request.headers.begin(), request.headers.end(),
                                       [](const CurlHeader& header) { return headerNamesEqual(header.name, "Content-Type"); });
        if (!typed) headerList = appendCurlLine(headerList, "Content-Type:");
        for (const auto& entry : request.connectTo) connectTo = appendCurlLine(connectTo, entry);

        const char* protocols = request.allowsPlainHTTP ? "http,https" : "https";
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        // Plain HTTP has to be allowed by the request; otherwise curl itself refuses an http URL.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
        // curl must not follow redirects itself: onHeader reports them to the caller as an outcome
        // of their own.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
        if (connectTo != nullptr) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
        // A GET that carries a body takes the other branch. It is set up as a POST so that curl
        // reads the body, and its method name is then put back with CURLOPT_CUSTOMREQUEST. A
        // DELETE without a body goes the same way, with a declared length of 0.
        if (request.method == "GET" && !request.body) {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else {
            body.attachAsPost(easy);
            if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        // Keeps curl from adding credentials out of the user's netrc file.
        curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
        // Keeps curl from using signals, which act on the whole process and do not suit a program
        // with several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
        // Ends a transfer that stays below one byte per second for the given time. A time of 0
        // would switch the check off in curl, so it is raised to 1.
        if (request.stallLimit) {
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(request.stallLimit->count())));
        }
        // Both options are needed: the first avoids an idle connection from the cache, the second
        // keeps this one from being left there for a later transfer.
        if (request.freshConnection) {
            curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        }
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        applyLocalServiceTrust(easy, request.url);
#if defined(NIMBRA_TESTING_SEAMS)
        if (request.testingSeam) applyCurlTestingSeam(easy, *request.testingSeam);
#endif
    }

    // curl calls this once for each complete header line, line ending included and without a
    // closing NUL. Returning anything but the full length ends the transfer with a write error, so
    // each early end sets the verdict first to keep the real reason.
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* opaque) {
        auto& self = *static_cast<Transfer*>(opaque);
        const std::size_t length = size * count;
        const std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            self.outcome.head.headers.clear(); // a new head: an interim one is forgotten
            return length;
        }
        if (line != "\r\n" && line != "\n") {
            // A line without a colon is skipped. "Content-Type: text/html\r\n" is stored as the
            // name "Content-Type" and the value "text/html".
            const auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                self.outcome.head.headers.push_back(
                    CurlHeader{std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1)))});
            }
            return length;
        }
        // The blank line closes the head, so the status is read and judged here, once the headers
        // are known.
        long status = 0;
        curl_easy_getinfo(self.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status <= 199) return length; // the real head follows
        self.outcome.head.status = status;
        // A 3xx reply without a Location, such as a 304, is not treated as a redirect and goes on
        // as an ordinary head.
        if (status >= 300 && status <= 399) {
            if (auto location = self.outcome.head.header("Location")) {
                self.verdict = CurlOutcomeKind::redirect;
                self.outcome.location = std::move(*location);
                return 0; // ends the transfer: a redirect is never followed or read
            }
        }
        // A streaming consumer may leave out onHead, which counts as acceptance. The body limit is
        // not applied to a stream; the consumer stops it by returning false.
        if (self.consumer) {
            if (self.consumer->onHead && !self.consumer->onHead(self.outcome.head)) {
                self.verdict = CurlOutcomeKind::stopped;
                return 0;
            }
        } else {
            // The length stays negative when the server declares none. Such a reply passes here
            // and is measured in onBody as it arrives.
            curl_off_t declared = -1;
            curl_easy_getinfo(self.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
            if (declared >= 0 && static_cast<std::size_t>(declared) > self.limit) {
                self.verdict = CurlOutcomeKind::tooLarge;
                return 0;
            }
        }
        self.headAccepted = true;
        return length;
    }

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* opaque) {
        auto& self = *static_cast<Transfer*>(opaque);
        const std::size_t length = size * count;
        // Body bytes count only after onHeader has accepted a head. Returning 0 for a chunk that
        // holds data makes curl end the transfer.
        if (self.verdict || !self.headAccepted) return 0;
        if (self.consumer) {
            if (!self.consumer->onChunk(std::string_view(data, length))) {
                self.verdict = CurlOutcomeKind::stopped;
                return 0;
            }
            return length;
        }
        // The check comes before the append, so the stored body never exceeds the limit. With a
        // limit of 10 and 8 bytes held, a chunk of 2 is taken and a chunk of 3 is refused.
        if (self.outcome.body.size() + length > self.limit) {
            self.verdict = CurlOutcomeKind::tooLarge;
            return 0;
        }
        self.outcome.body.append(data, length);
        return length;
    }

    // The engine's completion: the handle has left the multi handle.
    void completed(int result) {
        if (finished) return;
        outcome.timing = curlTimingOf(easy);
        // The verdict goes first because curl reports a transfer ended by a callback only as a
        // write error.
        if (verdict) {
            outcome.kind = *verdict;
        } else if (result == CURLE_OK && headAccepted) {
            outcome.kind = CurlOutcomeKind::reply;
        } else {
            // This also covers transfers the engine ended by closing its connections, which appear
            // as failed with CURLE_ABORTED_BY_CALLBACK, not as cancelled. A success code without
            // an accepted head is turned into an error, so a failed outcome never carries
            // CURLE_OK.
            outcome.kind = CurlOutcomeKind::failed;
            outcome.error = result == CURLE_OK ? static_cast<int>(CURLE_WEIRD_SERVER_REPLY) : result;
            outcome.errorText = errorBuffer[0] != '\0' ? std::string(errorBuffer)
                                                       : curl_easy_strerror(static_cast<CURLcode>(outcome.error));
        }
        // Bytes gathered before a failure or an early end are dropped, so a partial body cannot be
        // taken for a whole one.
        if (outcome.kind != CurlOutcomeKind::reply) outcome.body.clear();
        finish();
    }

    void start() {
        startedOnStrand = true;
        if (finished) return;
        if (cancelRequested) {
            outcome = outcomeOf(CurlOutcomeKind::cancelled);
            finish();
            return;
        }
        // The completion stored in the engine holds this reference, which keeps the object alive
        // while curl uses its raw address. The engine may run the completion before add returns,
        // and add still returns true then, so the failure branch does not finish a second time.
        auto self = shared_from_this();
        if (!engine->add(easy, [self](int result) { self->completed(result); })) {
            outcome = outcomeOf(CurlOutcomeKind::failed, CURLE_FAILED_INIT, "the engine has stopped");
            finish();
        }
    }

    void cancel() {
        if (finished) return;
        if (!startedOnStrand) {
            // Cancelled before its start reached the strand: the start ends it.
            cancelRequested = true;
            return;
        }
        // Removing the handle also drops the completion and its reference to this object. The
        // closure that called cancel holds another, so the object survives to the end of this
        // method.
        engine->remove(easy); // no callback of it runs after this
        outcome = outcomeOf(CurlOutcomeKind::cancelled);
        finish();
    }

    // Setting the flag first turns later calls of start, cancel and completed into no-ops. The
    // handler is posted, not called, so the caller's code does not run inside a curl callback. The
    // outcome is moved out and must not be read here afterwards.
    void finish() {
        finished = true;
        if (!waiter) return; // never started: nobody waits
        auto resume = std::move(*waiter);
        waiter.reset();
        boost::asio::post(waiterExecutor, [resume = std::move(resume), result = std::move(outcome)]() mutable {
            std::move(resume)(std::move(result));
        });
    }

    const std::shared_ptr<CurlEngine> engine;
    std::optional<CurlStreamConsumer> consumer;
    // Largest body collected in memory, in bytes; a body of exactly this size is still accepted.
    const std::size_t limit;
    CurlSendOnceBody body;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    curl_slist* connectTo = nullptr;
    // curl writes its detailed message here while the handle lives. An empty buffer makes
    // completed use curl's general text for the code.
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // Strand only.
    CurlOutcome outcome;
    std::optional<CurlOutcomeKind> verdict; // decided by a callback that ended the transfer
    bool headAccepted = false;
    bool startedOnStrand = false;
    bool cancelRequested = false;
    bool finished = false;
    // The suspended caller, resumed on its own executor by `finish`.
    std::optional<boost::asio::any_completion_handler<void(CurlOutcome)>> waiter;
    boost::asio::any_io_executor waiterExecutor;
};

// The parameters are taken by value because a coroutine may outlive the expressions it was called
// with. A header the transfer rejects, or a failed allocation, throws from here to the awaiting
// caller.
boost::asio::awaitable<CurlOutcome> perform(std::shared_ptr<CurlEngine> engine, CurlRequest request,
                                            std::optional<CurlStreamConsumer> consumer,
                                            CancellationToken cancellation) {
    if (cancellation.isCancelled()) co_return outcomeOf(CurlOutcomeKind::cancelled);
    auto transfer = std::make_shared<Transfer>(engine, request, std::move(consumer));
    // Cancellation may come from any thread, through the token or the Asio
    // way (`a || b`, a deadline); either only asks the strand to take the
    // transfer out, and the call still waits for the strand's answer, so no
    // callback of the transfer (nor the consumer) runs after it returns.
    std::weak_ptr<Transfer> weak = transfer;
    // The weak reference keeps a registered cancellation from prolonging the life of a transfer
    // that has ended. Once the engine refuses posts, a cancellation does nothing.
    auto cancelTransfer = [weak, engine] {
        if (auto target = weak.lock()) engine->post([target] { target->cancel(); });
    };
    CancellationRegistration registration = cancellation.onCancel(cancelTransfer);
    // Cleared by the caller once resumed, on its own executor (where Asio
    // emits cancellation), never from the strand.
    boost::asio::cancellation_slot slot;
    auto initiation = [&transfer, &engine, &slot, cancelTransfer](auto handler) {
        slot = boost::asio::get_associated_cancellation_slot(handler);
        // A handler without an executor of its own is resumed on the engine's strand.
        transfer->waiterExecutor = boost::asio::get_associated_executor(handler, engine->strand());
        transfer->waiter.emplace(std::move(handler));
        if (slot.is_connected()) {
            slot.assign([cancelTransfer](boost::asio::cancellation_type) { cancelTransfer(); });
        }
        // Posted only now, after everything `finish` reads is in place: the
        // strand may finish the transfer at once.
        auto starting = transfer;
        // A stopped engine runs no start, so the outcome is set and the waiter resumed from here;
        // otherwise the caller would stay suspended for good.
        if (!engine->post([starting] { starting->start(); })) {
            starting->outcome = outcomeOf(CurlOutcomeKind::failed, CURLE_FAILED_INIT, "the engine has stopped");
            starting->finish();
        }
    };
    CurlOutcome outcome = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                               void(CurlOutcome)>(std::move(initiation),
                                                                                  boost::asio::use_awaitable);
    if (slot.is_connected()) slot.clear();
    registration.remove();
    co_return outcome;
}

} // namespace

// Each figure counts from the start of the transfer, not from the end of the phase before. With a
// lookup at 10 ms and a connect at 30 ms, connecting itself took 20 ms.
CurlTiming curlTimingOf(CURL* easy) {
    return CurlTiming{
        .nameLookup = elapsed(easy, CURLINFO_NAMELOOKUP_TIME_T),
        .connect = elapsed(easy, CURLINFO_CONNECT_TIME_T),
        .tlsHandshake = elapsed(easy, CURLINFO_APPCONNECT_TIME_T),
        .firstByte = elapsed(easy, CURLINFO_STARTTRANSFER_TIME_T),
        .total = elapsed(easy, CURLINFO_TOTAL_TIME_T),
    };
}

// curl copies the text into the list, so a temporary string may be passed. The returned head must
// replace the one the caller held.
curl_slist* appendCurlLine(curl_slist* list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) {
        curl_slist_free_all(list);
        throw std::bad_alloc();
    }
    return grown;
}

// Folds only the ASCII letters, so the result does not depend on the locale.
bool headerNamesEqual(std::string_view a, std::string_view b) noexcept {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// When a header occurs several times, the first one received wins. The value is returned as a
// copy.
std::optional<std::string> CurlHead::header(std::string_view name) const {
    for (const auto& field : headers) {
        if (headerNamesEqual(field.name, name)) return field.value;
    }
    return std::nullopt;
}

// curl gets the address of this object, not a copy of the bytes, so it must neither move nor die
// before the transfer ends. The size is declared even when it is 0, so curl knows the length in
// advance and need not send the body in chunks.
void CurlSendOnceBody::attachAsPost(CURL* easy) {
    offset_ = 0;
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &readBody);
    curl_easy_setopt(easy, CURLOPT_READDATA, this);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &refuseSeek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes_.size()));
}

// The offset carries over between calls. For 10 bytes and room for 4, the calls return 4, 4, 2 and
// then 0.
std::size_t CurlSendOnceBody::readInto(char* buffer, std::size_t capacity) noexcept {
    const std::size_t count = std::min(capacity, bytes_.size() - offset_);
    std::memcpy(buffer, bytes_.data() + offset_, count);
    offset_ += count;
    return count;
}

boost::asio::awaitable<CurlOutcome> performExchange(std::shared_ptr<CurlEngine> engine, CurlRequest request,
                                                    CancellationToken cancellation) {
    // Without a consumer the body is collected into the outcome and held to the request's maximum
    // size.
    return perform(std::move(engine), std::move(request), std::nullopt, std::move(cancellation));
}

boost::asio::awaitable<CurlOutcome> performStreamingExchange(std::shared_ptr<CurlEngine> engine, CurlRequest request,
                                                             CurlStreamConsumer consumer,
                                                             CancellationToken cancellation) {
    // With a consumer the chunks go to it as they arrive, and the outcome's body stays empty.
    return perform(std::move(engine), std::move(request), std::move(consumer), std::move(cancellation));
}

} // namespace nimbra::http
