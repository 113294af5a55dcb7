// The notes editor's keystroke path: `MeetingNotesDraftModel::update` with
// one character inserted in the middle of a 2,000-byte and of a
// 200,000-byte note, on the real work gate, with one subscriber to the
// model's change signal. The text is handed over by value, as the view
// does; building it is the view's work and is not timed. One iteration is
// one edit and the notification it causes, so "Time" is time per edit. The
// note grows by one byte per edit up to its size and is then put back,
// untimed, a little below it (a twentieth), so every edit changes the length
// as typing does.
// The larger note's run reports its ratio to the smaller one's ("xSmall");
// the goal is at most 1.5.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "appcore/meeting/MeetingNotesDraftModel.hpp"

namespace nimbra {
namespace {

// Seconds per edit of the 2,000-byte note, measured earlier in the same run.
double smallNoteSeconds = 0;

void BM_UpdateInsertingOneCharacter(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    ManualMainExecutor main;
    auto gate = std::make_shared<ApplicationWorkGate>();
    auto model = MeetingNotesDraftModel::make(main, gate, 32);
    const SessionID meeting = SessionID::make();
    std::size_t notifications = 0;
    ObjectWillChange::Subscription subscription;
    boost::asio::post(main.executor(), [&] {
        subscription = model->objectWillChange().subscribe([&] { ++notifications; });
    });

    const std::size_t window = bytes / 20;
    std::string saved;
    saved.reserve(bytes);
    while (saved.size() < bytes - window) saved += "Notes line with words. ";
    saved.resize(bytes - window);
    boost::asio::post(main.executor(), [&] { model->open(meeting, saved, 1); });
    main.runUntilIdle();

    std::string current = saved;
    double total = 0;
    for (auto _ : state) {
        if (current.size() >= bytes) {
            // Back below the size, untimed.
            current = saved;
            current += 'y';
            boost::asio::post(main.executor(), [&, text = current]() mutable { model->update(std::move(text), meeting); });
            main.runUntilIdle();
        }
        // The view's copy with one character typed in the middle.
        std::string typed = current;
        typed.insert(typed.size() / 2, 1, 'x');
        current = typed;
        bool accepted = false;
        boost::asio::post(main.executor(), [&, text = std::move(typed)]() mutable {
            accepted = model->update(std::move(text), meeting);
        });
        const auto start = std::chrono::steady_clock::now();
        main.runUntilIdle();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        total += elapsed.count();
        if (!accepted) state.SkipWithError("the edit was refused");
    }
    const double perEdit = total / static_cast<double>(state.iterations());
    if (bytes <= 2'000) {
        smallNoteSeconds = perEdit;
    } else if (smallNoteSeconds > 0) {
        state.counters["xSmall"] = perEdit / smallNoteSeconds;
    }
    state.counters["notifications"] = static_cast<double>(notifications) / static_cast<double>(state.iterations());
}

// The small note first: benchmarks run in registration order.
BENCHMARK(BM_UpdateInsertingOneCharacter)->Arg(2'000)->Arg(200'000)->UseManualTime()->Unit(benchmark::kNanosecond);

} // namespace
} // namespace nimbra

BENCHMARK_MAIN();
