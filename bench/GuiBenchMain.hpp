#pragma once

// The main of a benchmark that measures Qt views: the DejaVu fonts pinned,
// the offscreen platform unless the environment names another, the look
// applied, then Google Benchmark. A GUI bench ends with
// NIMBRA_GUI_BENCHMARK_MAIN() instead of BENCHMARK_MAIN() and is listed in
// `gui_benches` in bench/CMakeLists.txt, which links it to nimbra_gui.

#include <cstdio>

#include <benchmark/benchmark.h>
#include <QtWidgets/QApplication>

#include "gui/look/NimbraTheme.hpp"
#include "gui/look/PinnedFonts.hpp"

namespace nimbra::bench {

inline QtMessageHandler& previousMessageHandler() {
    static QtMessageHandler handler = nullptr;
    return handler;
}

// The offscreen platform warns on every top-level layout that it cannot
// pass size hints on; that would bury the benchmark's table.
inline void quietOffscreenWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QLatin1String("propagateSizeHints"))) return;
    if (QtMessageHandler previous = previousMessageHandler()) previous(type, context, message);
    else std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace nimbra::bench

#define NIMBRA_GUI_BENCHMARK_MAIN()                                                                                 \
    int main(int argc, char** argv) {                                                                               \
        nimbra::gui::PinnedFonts fonts;                                                                             \
        nimbra::bench::previousMessageHandler() = qInstallMessageHandler(nimbra::bench::quietOffscreenWarnings);    \
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");                \
        QApplication application(argc, argv);                                                                       \
        nimbra::gui::NimbraTheme::applyTo(application);                                                             \
        benchmark::Initialize(&argc, argv);                                                                         \
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;                                           \
        benchmark::RunSpecifiedBenchmarks();                                                                        \
        benchmark::Shutdown();                                                                                      \
        return 0;                                                                                                   \
    }                                                                                                               \
    static_assert(true, "")
