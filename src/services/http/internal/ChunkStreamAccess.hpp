#pragma once

#include "services/http/LoopbackHttpsServer.hpp"

#include <deque>
#include <functional>
#include <string>

namespace nimbra::services {

// The server's side of a ChunkStream: attach a wake-up, take what the test
// wrote, count what went out. Used only by the loopback server.
struct ChunkStreamAccess {
    struct Taken {
        std::deque<std::string> chunks;
        bool finished = false;
        bool cut = false;
    };

    // `wake` is called (under the stream's lock, so it must only post) after
    // each change. Returns false when the stream already serves a reply.
    static bool attach(ChunkStream& stream, std::function<void()> wake);
    // After this returns, `wake` is never called again.
    static void detach(ChunkStream& stream);
    static Taken take(ChunkStream& stream);
    // One taken chunk of `bytes` went out.
    static void markWritten(ChunkStream& stream, std::size_t bytes);
    // The reply ended before the body did (see ChunkStream::abandoned);
    // nothing for a stream that finished or was cut.
    static void abandon(ChunkStream& stream);
};

} // namespace nimbra::services
