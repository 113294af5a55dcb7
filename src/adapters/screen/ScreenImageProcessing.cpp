#include "adapters/screen/ScreenImageProcessing.hpp"

#include <boost/asio/thread_pool.hpp>

namespace nimbra::ScreenImageProcessing {

boost::asio::any_io_executor workerExecutor() {
    // Two threads: image work is short and rare, and text recognition keeps
    // one engine per thread, so a larger pool would only cost memory.
    static boost::asio::thread_pool pool(2);
    return pool.get_executor();
}

} // namespace nimbra::ScreenImageProcessing
