// The ports' small shared pieces: the activation signal and the default
// export writer.

#include "appcore/areas/AppModelPorts.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "foundation/AtomicFileWriter.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra {

std::shared_ptr<void> ApplicationActivation::observe(std::function<void()> becameActive) {
    auto observer = std::make_shared<Observer>(Observer{std::move(becameActive)});
    std::erase_if(observers_, [](const std::weak_ptr<Observer>& kept) { return kept.expired(); });
    observers_.push_back(observer);
    return observer;
}

void ApplicationActivation::notifyBecameActive() {
    // A handler may add or drop observers: call a copy of the list.
    const std::vector<std::weak_ptr<Observer>> observers = observers_;
    for (const auto& weak : observers) {
        if (auto observer = weak.lock()) observer->handler();
    }
}

std::size_t ApplicationActivation::observerCount() const {
    return static_cast<std::size_t>(
        std::count_if(observers_.begin(), observers_.end(), [](const auto& weak) { return !weak.expired(); }));
}

ExportFileWriter atomicExportFileWriter() {
    return [](std::string text, std::filesystem::path destination) -> boost::asio::awaitable<void> {
        OneShot<void> written;
        // The write blocks on the disk: a thread of its own, which owns its
        // copies of the text and the path; the caller waits for its answer.
        std::thread([written, text = std::move(text), destination = std::move(destination)] {
            try {
                writeFileAtomically(destination, text);
                written.resume();
            } catch (...) {
                written.fail(std::current_exception());
            }
        }).detach();
        co_await written.wait();
    };
}

} // namespace nimbra
