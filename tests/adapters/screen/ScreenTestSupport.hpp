#pragma once

// Helpers of the screen tests: encoded images with consistent metadata,
// noise and text bitmaps, the rendered fixtures, and a runner for one
// awaitable on a manual main executor.

#include <atomic>
#include <cctype>
#include <cstdint>
#include <exception>
#include <future>
#include <latch>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "adapters/screen/ScreenBitmap.hpp"
#include "adapters/screen/ScreenImageCodec.hpp"
#include "adapters/screen/ImageThreads.hpp"
#include "adapters/screen/ScreenImageProcessing.hpp"
#include "domain/AssistantFixtures.hpp"
#include "domain/ScreenContext.hpp"
#include "foundation/async/MainExecutor.hpp"

namespace nimbra::screentest {

using assistanttest::idNumber;

inline const AssistantOwner meetingOwner = AssistantOwner::meeting(assistanttest::meetingID);
inline const AssistantOwner conversationOwner = AssistantOwner::conversation(assistanttest::conversationID);
inline const Date capturedAt{800000000.25};

// Pixels no encoder can squeeze: independent random bytes.
inline ScreenBitmap noiseBitmap(int width, int height, unsigned seed = 7) {
    ScreenBitmap bitmap = ScreenBitmap::filled(width, height, 0);
    std::mt19937 random(seed);
    for (std::uint8_t& byte : bitmap.pixels) byte = static_cast<std::uint8_t>(random());
    return bitmap;
}

// Smooth colour gradients with a few hard edges, like a desktop.
inline ScreenBitmap desktopBitmap(int width, int height) {
    ScreenBitmap bitmap = ScreenBitmap::filled(width, height, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            bitmap.setRGB(x, y,
                          (static_cast<std::uint32_t>(x * 255 / width) << 16) |
                              (static_cast<std::uint32_t>(y * 255 / height) << 8) | 0x60);
    bitmap.fillRect(width / 4, height / 4, width / 2, height / 8, 0xffffff);
    return bitmap;
}

inline ScreenContextImage imageOf(std::vector<std::uint8_t> jpeg, std::int64_t width, std::int64_t height,
                                  AssistantOwner owner = meetingOwner, Date at = capturedAt) {
    const std::int64_t bytes = static_cast<std::int64_t>(jpeg.size());
    std::string digest = ScreenImageCodec::digest(jpeg);
    return ScreenContextImage{
        ScreenContextImageMetadata(2, idNumber(0x901), owner, at,
                                   ScreenContextSource{ScreenContextSourceKind::display, 1, "Display 1"}, width,
                                   height, bytes, std::move(digest)),
        std::move(jpeg)};
}

inline ScreenContextImage encodedImage(const ScreenBitmap& bitmap, AssistantOwner owner = meetingOwner,
                                       Date at = capturedAt) {
    EncodedScreenImage encoded = ScreenImageCodec::encode(bitmap);
    return imageOf(std::move(encoded.data), encoded.size.width, encoded.size.height, owner, at);
}

// The code of the `Failure` that `call` throws; nothing when it throws none.
template <class Failure, class F>
std::optional<typename Failure::Code> failureCode(F&& call) {
    try {
        call();
    } catch (const Failure& failure) {
        return failure.code();
    }
    return std::nullopt;
}

// The fixture images rendered at build time from committed text.
// The words of a recognised text, lower case, letters and digits only.
inline std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        std::string clean;
        for (unsigned char c : word)
            if (std::isalnum(c)) clean.push_back(static_cast<char>(std::tolower(c)));
        if (!clean.empty()) words.push_back(clean);
    }
    return words;
}

inline std::string fixturePath(const std::string& name) { return std::string(NIMBRA_SCREEN_FIXTURES) + "/" + name; }
// A PNG fixture as a bitmap; fails the test (throws) when it cannot be read.
ScreenBitmap loadFixture(const std::string& name);
// The committed text of a fixture.
std::string fixtureText(const std::string& name);

template <class T>
boost::asio::awaitable<void> storeInto(boost::asio::awaitable<T> work, std::optional<T>& value) {
    value.emplace(co_await std::move(work));
}

// Starts `work` on the main executor; when it ends, `value` or `failure` is
// set and then `done`. (Works for results without a default constructor.)
template <class T>
void spawnInto(ManualMainExecutor& main, boost::asio::awaitable<T> work, std::optional<T>& value,
               std::exception_ptr& failure, bool& done) {
    boost::asio::co_spawn(main.executor(), storeInto(std::move(work), value), [&failure, &done](std::exception_ptr e) {
        failure = e;
        done = true;
    });
}

// A worker thread that resumed the main executor may still hold a
// work-counting copy of it for a moment; let it go before the test can
// destroy the executor (run returns as soon as no work is left).
inline void settle(ManualMainExecutor& main) {
    main.context().restart();
    main.context().run_for(std::chrono::seconds(5));
}

// Runs `work` on the main executor until it ends; returns its value or
// rethrows its failure.
template <class T>
T runOnMain(ManualMainExecutor& main, boost::asio::awaitable<T> work,
            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
    spawnInto(main, std::move(work), value, failure, done);
    if (!main.runUntil([&] { return done; }, limit)) throw std::runtime_error("the work did not end in time");
    settle(main);
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
}

// Keeps both threads of the image-work pool busy until released: work that
// needs the pool (decoding, recognition, pointing screenshots) waits, work
// that does not goes on.
class ImagePoolBlock {
public:
    ImagePoolBlock() {
        std::latch started(2);
        auto gate = release_.get_future().share();
        for (int i = 0; i < 2; ++i) {
            boost::asio::post(ScreenImageProcessing::workerExecutor(), [&started, gate] {
                started.count_down();
                gate.wait();
            });
        }
        started.wait();
    }
    ~ImagePoolBlock() { release(); }
    void release() {
        if (!released_.exchange(true)) release_.set_value();
    }
    bool released() const { return released_; }

private:
    std::promise<void> release_;
    std::atomic<bool> released_{false};
};

} // namespace nimbra::screentest
