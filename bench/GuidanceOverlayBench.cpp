// One frame of the pointer panel (1920 × 1080, premultiplied ARGB, offscreen)
// while one marker animates: painted through its dirty rectangles against a
// full repaint of the same frame. The goal is a ratio of at most 0.2.
//
// Both go through the panel's own path: the view's tick decides what it
// hands to update(), and the view's paint event draws that region (rendered
// into the image, as the backing store would be); the full repaint is the
// same paint event over the whole panel.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>

#include <QtCore/QCoreApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QRegion>

#include "GuiBenchMain.hpp"
#include "appcore/guidance/ScreenPointerMarkersModel.hpp"
#include "foundation/Clock.hpp"
#include "gui/guidance/ScreenPointerMarkersView.hpp"
#include "gui/shell/QtMainExecutor.hpp"

namespace {

using namespace nimbra;
using namespace nimbra::gui::guidance;

struct Panel {
    gui::QtMainExecutor main;
    ManualClock clock;
    std::shared_ptr<ScreenPointerMarkersModel> model = ScreenPointerMarkersModel::make(main, clock);
    std::unique_ptr<ScreenPointerMarkersView> view;
    QImage image{1920, 1080, QImage::Format_ARGB32_Premultiplied};

    // `style`: with a compositor (translucent) or without (shaped).
    explicit Panel(Style style = {}) {
        model->setDisplaySize({1920, 1080});
        view = std::make_unique<ScreenPointerMarkersView>(model, [style] { return style; });
        view->resize(1920, 1080);
        ScreenPointerMarker m;
        m.step = 1;
        m.label = "Save";
        m.hint = "Click Save";
        m.rect = {1400, 820, 120, 34};
        model->begin({300, 900}, false);
        model->append({m});
        settle();
        image.fill(Qt::transparent);
        paint(QRegion(image.rect()));
        (void)view->takeUpdatesForTesting();
        // One whole animation first, untimed: the fonts' first glyphs and
        // the pieces drawn once and cached are start-up costs, not a frame's.
        for (int i = 0; i < 200; ++i) paint(next());
        paint(QRegion(image.rect()));
    }
    void settle() {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
    // The next frame, 16 ms on; the animation starts again once it ends.
    // What the view hands to update() for it.
    QRegion next() {
        clock.advance(std::chrono::milliseconds(16));
        if (model->now() - model->origin() > model->choreography().finishTime()) {
            model->show(0, 1);
            settle();
        }
        view->tick();
        QRegion region;
        for (const QRect& r : view->takeUpdatesForTesting()) region += r;
        return region;
    }
    void paint(const QRegion& region) { view->render(&image, QPoint(), region, QWidget::RenderFlags()); }
};

// The frames of the glide and the outline drawing, one per iteration.
void frames(benchmark::State& state, bool dirtyOnly) {
    Panel panel;
    double pixels = 0;
    int frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QRegion region = dirtyOnly ? panel.next() : (panel.next(), QRegion(panel.image.rect()));
        state.ResumeTiming();
        panel.paint(region);
        state.PauseTiming();
        for (const QRect& r : region) pixels += double(r.width()) * r.height();
        ++frames;
        state.ResumeTiming();
    }
    state.counters["pixels/frame"] = frames ? pixels / frames : 0;
}

// The time this thread spent on the processor: six builds share the machine,
// and wall time would count theirs.
std::chrono::nanoseconds threadTime() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Both paints of each frame in the same run; the counter `ratio` is the
// dirty-rectangle time over the full repaint time. The first paint of a
// frame renders the pieces the later one finds cached, so the two take turns
// at going first.
void BM_DirtyOverFull(benchmark::State& state) {
    Panel panel;
    std::chrono::nanoseconds dirtyTime{0}, fullTime{0};
    bool dirtyFirst = true;
    for (auto _ : state) {
        const QRegion region = panel.next();
        const QRegion full(panel.image.rect());
        std::chrono::nanoseconds dirty{0};
        for (int turn = 0; turn < 2; ++turn) {
            const bool isDirty = (turn == 0) == dirtyFirst;
            const auto t0 = threadTime();
            panel.paint(isDirty ? region : full);
            const auto spent = threadTime() - t0;
            (isDirty ? dirtyTime : fullTime) += spent;
            if (isDirty) dirty = spent;
        }
        dirtyFirst = !dirtyFirst;
        state.SetIterationTime(std::chrono::duration<double>(dirty).count());
    }
    state.counters["ratio"] = fullTime.count() > 0 ? double(dirtyTime.count()) / double(fullTime.count()) : 0;
}

void BM_DirtyRectangles(benchmark::State& state) { frames(state, true); }
void BM_FullRepaint(benchmark::State& state) { frames(state, false); }

// Without a compositor the panel takes its shape from the view after every
// tick: the same frames, the shape worked out for each.
void BM_ShapeWithoutCompositor(benchmark::State& state) {
    Panel panel(Style{true});
    (void)panel.view->opaqueRegion();
    std::size_t rectangles = 0;
    for (auto _ : state) {
        state.PauseTiming();
        (void)panel.next();
        state.ResumeTiming();
        const QRegion shape = panel.view->opaqueRegion();
        state.PauseTiming();
        rectangles += std::size_t(shape.rectCount());
        state.ResumeTiming();
    }
    state.counters["shape rectangles"] = double(rectangles) / double(std::max<std::size_t>(state.iterations(), 1));
}

BENCHMARK(BM_DirtyOverFull)->Iterations(600)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirtyRectangles)->Iterations(600)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullRepaint)->Iterations(600)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShapeWithoutCompositor)->Iterations(600)->Unit(benchmark::kMicrosecond);

} // namespace

NIMBRA_GUI_BENCHMARK_MAIN();
