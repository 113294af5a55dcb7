#pragma once

// Runs one step as a turn of a test's manual main executor: the models are
// main-executor only, so their calls and reads go through here.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "foundation/async/MainExecutor.hpp"

namespace nimbra::testing {

template <class F>
void runOnMain(ManualMainExecutor& main, F step) {
    boost::asio::post(main.executor(), std::move(step));
    main.runUntilIdle();
}

} // namespace nimbra::testing
