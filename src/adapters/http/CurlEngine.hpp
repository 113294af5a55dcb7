#pragma once

// One libcurl multi handle driven from an Asio strand: no thread of its own.
// curl tells the engine which sockets to watch (CURLMOPT_SOCKETFUNCTION) and
// when to wake it (CURLMOPT_TIMERFUNCTION); the engine waits for readiness
// with Asio and hands each event back to curl with curl_multi_socket_action,
// all on its strand, so every transfer callback (header, body, read,
// completion) runs there, one at a time, in order. curl's threaded resolver
// signals through a socket pair, which the engine watches like any other.
//
// Most callers use the exchanges of CurlExchange.hpp on top of it. The raw
// interface is for transports that manage easy handles themselves:
//
//     auto engine = http::CurlEngine::make(executor, {.connectionsKept = 1});
//     engine->post([engine, easy] { engine->add(easy, [](CURLcode result) { ... }); });
//
// `post`, `stop` and `isRunningOnStrand` may be called from any thread;
// `add`, `remove` and `closeConnections` only from closures running on the
// strand. Every pending wait holds the engine alive, so the last reference
// may be dropped anywhere; what is still running then is ended quietly.
//
// The multi handle's connection cache is the engine's own: transfers on two
// engines never share a connection, and closing one engine's connections
// closes exactly the connections its transfers used.

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

typedef void CURL; // as <curl/curl.h> declares it; the header stays out of here

namespace nimbra::http {

struct CurlEngineOptions {
    // Idle connections kept open for reuse (CURLMOPT_MAXCONNECTS); 0 keeps
    // none: `add` sets CURLOPT_FORBID_REUSE on every transfer, so each
    // connection closes when its transfer ends.
    long connectionsKept = 0;
    // Connections open at once to one host (CURLMOPT_MAX_HOST_CONNECTIONS);
    // 0 means no limit. Transfers beyond it wait for a free connection.
    long connectionsPerHost = 0;
};

class CurlEngine {
public:
    // The transfer's result code (CURLcode, as an int so that curl.h stays
    // out of this header). CURLE_ABORTED_BY_CALLBACK (42) when
    // `closeConnections` or `stop` ended it.
    using Completion = std::function<void(int result)>;

    // `executor` may be any executor; the engine makes a strand of its own on
    // it. Throws std::runtime_error when libcurl cannot make a multi handle.
    static std::shared_ptr<CurlEngine> make(boost::asio::any_io_executor executor, CurlEngineOptions options = {});
    // Stops the engine (see `stop`).
    ~CurlEngine();

    CurlEngine(const CurlEngine&) = delete;
    CurlEngine& operator=(const CurlEngine&) = delete;

    // The engine's strand: everything of its transfers runs here.
    boost::asio::any_io_executor strand() const;

    // Runs `closure` on the strand after the closures posted before it.
    // Returns false (and drops the closure) once `stop` has been called.
    bool post(std::function<void()> closure);
    // The same, but runs `closure` at once, before returning, when the calling
    // thread may enter the strand now (it runs the strand's executor and no
    // other thread holds the strand); otherwise it is posted. For a caller
    // that only waits for what the closure starts: it saves a round through
    // the executor's queue. The closure must not wait for the caller.
    bool dispatch(std::function<void()> closure);

    // Strand only. Starts `easy`; `completion` runs on the strand once the
    // transfer has ended and the handle has left the multi handle (possibly
    // before `add` returns, as may other transfers' completions). False when
    // the multi handle refuses it or its connections have been closed. The
    // caller keeps owning `easy` and cleans it up after the completion (or
    // after `remove`). The engine sets the handle's CURLOPT_SOCKOPTFUNCTION
    // and CURLOPT_CLOSESOCKETFUNCTION (it tracks its connections' sockets).
    bool add(CURL* easy, Completion completion);
    // Strand only. Takes `easy` out of the multi handle without calling its
    // completion: once this returns, no callback of the transfer runs again.
    // A transfer ended half-way closes its connection. False when it was not
    // running here.
    bool remove(CURL* easy);
    // Strand only. Ends every running transfer (their completions run with
    // CURLE_ABORTED_BY_CALLBACK) and closes every open connection before it
    // returns; the engine accepts no transfer afterwards.
    void closeConnections();
    bool isRunningOnStrand() const noexcept;

    // From any thread: refuses further posts, then (on the strand, after the
    // closures already posted) closes everything as `closeConnections` does.
    void stop();

    struct Impl;

private:
    explicit CurlEngine(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

} // namespace nimbra::http
