#include "adapters/screen/ScreenImageProcessing.hpp"

#include <boost/asio/thread_pool.hpp>

#include "foundation/Crypto.hpp"

namespace nimbra::ScreenImageProcessing {

boost::asio::any_io_executor workerExecutor() {
    // Two threads: image work is short and rare, and text recognition keeps
    // one engine per thread, so a larger pool would only cost memory.
    // OpenSSL frees the per-thread state of our workers (digests, random
    // ids) in its own exit handler. Initialising it before the pool exists
    // registers that handler first, so it runs after the pool has joined.
    static const bool cryptoReady = !crypto::sha256(std::string_view{}).empty();
    static boost::asio::thread_pool pool(cryptoReady ? workerThreads : workerThreads);
    return pool.get_executor();
}

boost::asio::any_io_executor captureExecutor() {
    (void)workerExecutor(); // the same exit order as the workers' (OpenSSL first)
    static boost::asio::thread_pool pool(captureThreads);
    return pool.get_executor();
}

} // namespace nimbra::ScreenImageProcessing
