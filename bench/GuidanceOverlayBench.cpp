// One frame of the pointer panel (1920 × 1080, premultiplied ARGB, offscreen)
// while one marker animates: painted through its dirty rectangles against a
// full repaint of the same frame. The goal is a ratio of at most 0.2.

#include <chrono>

#include <QtGui/QImage>
#include <QtGui/QPainter>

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
    QImage image{1920, 1080, QImage::Format_ARGB32_Premultiplied};

    Panel() {
        model->setDisplaySize({1920, 1080});
        ScreenPointerMarker m;
        m.step = 1;
        m.label = "Save";
        m.hint = "Click Save";
        m.rect = {1400, 820, 120, 34};
        model->begin({300, 900}, false);
        model->append({m});
        image.fill(Qt::transparent);
    }
    void advance(double seconds) {
        clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
    }
    // What a tick repaints: the old and new boxes of what moves.
    static QRegion dirty(const Scene& before, const Scene& after) {
        QRegion region;
        for (const Scene* scene : {&before, &after})
            for (const SceneLayer& layer : scene->layers)
                if (layer.moving || layer.looping) region += layer.box.toAlignedRect();
        return region;
    }
    void paint(const Scene& scene, const QRegion& region) {
        QPainter painter(&image);
        painter.setClipRegion(region);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        for (const QRect& r : region) painter.fillRect(r, Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        paintScene(painter, scene, *model, region, {});
    }
};

// The frames of the glide and the outline drawing, one per iteration.
void frames(benchmark::State& state, bool dirtyOnly) {
    Panel panel;
    Scene before = buildScene(*panel.model, panel.model->now());
    double pixels = 0;
    int frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        panel.advance(0.016);
        if (panel.model->now() - panel.model->origin() > panel.model->choreography().finishTime()) {
            panel.model->show(0, 1); // start the same marker's animation again
        }
        const Scene after = buildScene(*panel.model, panel.model->now());
        const QRegion region = dirtyOnly ? Panel::dirty(before, after) : QRegion(panel.image.rect());
        state.ResumeTiming();
        panel.paint(after, region);
        state.PauseTiming();
        for (const QRect& r : region) pixels += double(r.width()) * r.height();
        ++frames;
        before = after;
        state.ResumeTiming();
    }
    state.counters["pixels/frame"] = frames ? pixels / frames : 0;
}

// Both paints of each frame in the same run; the counter `ratio` is the
// dirty-rectangle time over the full repaint time.
void BM_DirtyOverFull(benchmark::State& state) {
    Panel panel;
    Scene before = buildScene(*panel.model, panel.model->now());
    std::chrono::nanoseconds dirtyTime{0}, fullTime{0};
    for (auto _ : state) {
        panel.advance(0.016);
        if (panel.model->now() - panel.model->origin() > panel.model->choreography().finishTime())
            panel.model->show(0, 1);
        const Scene after = buildScene(*panel.model, panel.model->now());
        const QRegion region = Panel::dirty(before, after);
        const auto t0 = std::chrono::steady_clock::now();
        panel.paint(after, region);
        const auto t1 = std::chrono::steady_clock::now();
        panel.paint(after, QRegion(panel.image.rect()));
        const auto t2 = std::chrono::steady_clock::now();
        dirtyTime += t1 - t0;
        fullTime += t2 - t1;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        before = after;
    }
    state.counters["ratio"] = fullTime.count() > 0 ? double(dirtyTime.count()) / double(fullTime.count()) : 0;
}

void BM_DirtyRectangles(benchmark::State& state) { frames(state, true); }
void BM_FullRepaint(benchmark::State& state) { frames(state, false); }

BENCHMARK(BM_DirtyOverFull)->Iterations(600)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirtyRectangles)->Iterations(600)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullRepaint)->Iterations(600)->Unit(benchmark::kMicrosecond);

} // namespace

NIMBRA_GUI_BENCHMARK_MAIN();
