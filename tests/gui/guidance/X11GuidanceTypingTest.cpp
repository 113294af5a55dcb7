// A walkthrough's type step through the program's own guidance (the real
// controller, panel, sampler and watchers) on a private X server beside a
// compositor: typing into another program's field inside the step's mark
// completes the step, and nothing else does, not our own drawing (the mark
// drawing itself with its fading tint and halo, the pointer gliding to it
// and pulsing there) and not typing into a field the mark does not enclose.
//
// X11GuidanceTyping runs under `with-xvfb --openbox --compositor`.

#include <cstdlib>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include "adapters/screen/OwnDrawingRegistry.hpp"
#include "adapters/screen/X11Screen.hpp"
#include "appcore/guidance/ScreenPointerOverlayController.hpp"
#include "foundation/Clock.hpp"
#include "gui/guidance/GuidanceOverlayFactory.hpp"
#include "gui/platform/CompositorCheck.hpp"
#include "gui/shell/QtMainExecutor.hpp"

namespace nimbra::gui::x11guidancetypingtest {
namespace {

using guidance::makeGuidanceOverlayFactory;

bool pumpUntil(const std::function<bool()>& done, int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

int run(const QStringList& arguments) { return QProcess::execute(arguments.front(), arguments.mid(1)); }

// The program's own guidance, composed as the program composes it (panel,
// sampler, input watchers, displays) over the real screen, answering one
// reply: type into "Name", then click "Save".
class ProgramGuidance {
public:
    explicit ProgramGuidance(bool reduceMotion) {
        auto made = makeGuidanceOverlayFactory(main, SystemClock::shared(), drawing)(nullptr, [](bool) {});
        overlay = std::dynamic_pointer_cast<nimbra::guidance::ScreenPointerOverlayController>(made);
        if (overlay) overlay->setReduceMotionForTesting([reduceMotion] { return reduceMotion; });
    }
    ~ProgramGuidance() {
        overlay.reset();
        pumpUntil([] { return false; }, 50);
    }
    // The type step's field at `field` (root pixels of the first monitor).
    void answer(QRect field) {
        const auto screen = X11Screen::open();
        ASSERT_TRUE(screen);
        const X11Monitor monitor = screen->monitors().front();
        const double width = monitor.frame.width, height = monitor.frame.height;
        // Boxes are fractions of the screenshot, with y from its bottom.
        auto box = [&](QRect r) {
            return ScreenRect{r.x() / width, (height - r.y() - r.height()) / height, r.width() / width,
                              r.height() / height};
        };
        ScreenPointerUpdate update;
        update.requestID = RequestID::make();
        update.displayID = monitor.number;
        update.targets = {
            ScreenPointerTarget::make(1, "Name", box(field), false, std::nullopt, ScreenPointerActionKind::type),
            ScreenPointerTarget::make(2, "Save", box(QRect(1500, 900, 120, 40)), false, std::nullopt,
                                      ScreenPointerActionKind::click)};
        update.finished = true;
        overlay->arm(update.requestID, monitor.number, "fill in the form", false);
        overlay->receive(update);
        ASSERT_EQ(overlay->markers()->items().size(), 2u);
    }
    int finished() const { return overlay->walkthrough() ? overlay->walkthrough()->finishedCount() : -1; }
    // Samples the type step's watch has taken, its first included.
    int samples() const { return overlay->watchSamplesForTesting(); }

    QtMainExecutor main;
    std::shared_ptr<OwnDrawingRegistry> drawing = std::make_shared<OwnDrawingRegistry>();
    std::shared_ptr<nimbra::guidance::ScreenPointerOverlayController> overlay;
};

// A field of another program: a terminal running `cat`, white with black
// DejaVu Sans Mono letters at `points`, `columns` × `rows` characters inside
// a border of `border` pixels, focused for typing (our own windows are
// blacked out of screen reads whole, docs/TRAPS.md).
struct FieldShape {
    int points = 12;
    int columns = 29;
    int rows = 1;
    int border = 3;
};

class TypingField {
public:
    TypingField(QPoint at, FieldShape shape) {
        process_.start(QStringLiteral("xterm"),
                       {QStringLiteral("-title"), QStringLiteral("Form"), QStringLiteral("-geometry"),
                        QStringLiteral("%1x%2+%3+%4").arg(shape.columns).arg(shape.rows).arg(at.x()).arg(at.y()),
                        QStringLiteral("-b"), QString::number(shape.border), QStringLiteral("-fa"),
                        QStringLiteral("DejaVu Sans Mono"), QStringLiteral("-fs"), QString::number(shape.points),
                        QStringLiteral("-bg"), QStringLiteral("white"), QStringLiteral("-fg"), QStringLiteral("black"),
                        QStringLiteral("-e"), QStringLiteral("cat")});
        started_ = process_.waitForStarted(30000) &&
                   run({QStringLiteral("timeout"), QStringLiteral("60"), QStringLiteral("xdotool"),
                        QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                        QStringLiteral("--name"), QStringLiteral("Form"), QStringLiteral("windowactivate"),
                        QStringLiteral("--sync")}) == 0;
        // Shown once the server has its white ground on the root.
        started_ = started_ && pumpUntil([&] { return showsWhite(); }, 60000);
    }
    ~TypingField() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    bool started() const { return started_; }
    // The terminal's window on the root.
    std::optional<QRect> field() const {
        auto screen = X11Screen::open();
        if (!screen) return std::nullopt;
        for (const X11Window& w : screen->windows())
            if (w.title && *w.title == "Form" && w.viewable)
                return QRect(int(w.frame.x), int(w.frame.y), int(w.frame.width), int(w.frame.height));
        return std::nullopt;
    }
    // Types `text` through the X server's keyboard, as a user does.
    bool type(const QString& text) {
        return run({QStringLiteral("xdotool"), QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"),
                    text}) == 0;
    }

private:
    bool showsWhite() const {
        const auto frame = field();
        auto screen = X11Screen::open();
        if (!frame || !screen) return false;
        const ScreenBitmap* shot =
            screen->grab({double(frame->x()), double(frame->y()), double(frame->width()), double(frame->height())});
        if (!shot) return false;
        int white = 0;
        for (int y = 0; y < shot->height; ++y)
            for (int x = 0; x < shot->width; ++x) white += (shot->rgbAt(x, y) & 0xffffff) == 0xffffff ? 1 : 0;
        return white * 2 > shot->width * shot->height;
    }

    QProcess process_;
    bool started_ = false;
};

class X11GuidanceTyping : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("NIMBRA_COMPOSITOR"))
            GTEST_SKIP() << "runs beside a compositor (tests/support/x11/with-xvfb --compositor: the "
                            "gui_x11_guidance_typing_tests entry)";
        ASSERT_TRUE(CompositorCheck().present()) << "xcompmgr does not hold the compositing selection";
    }
};

// The watch samples every 0.4 s: about ten seconds of nobody typing, and at
// most about three seconds from the end of the typing to the step's end.
constexpr int idleSamples = 25;
constexpr int samplesToComplete = 8;
constexpr int minimumIdleSamples = 5;
constexpr int idleMilliseconds = 10000;
// Generous bounds for a loaded machine; the test waits on samples, not time.
constexpr int waitMilliseconds = 120000;

// A type step completes once the user has typed into the field its outline
// encloses, within a few samples of the typing, for fields from a one-line
// name to a box of several lines, with motion and without; none completes
// while nobody types, the pointer gliding to the mark and pulsing there,
// and typing into a field the outline does not enclose completes nothing.
TEST_F(X11GuidanceTyping, ATypedFieldInsideItsMarkCompletesTheTypeStep) {
    struct Row {
        const char* name;
        FieldShape shape;
        QString text;
        bool markOnTheField = true; // else the mark lies on an empty part of the screen
    };
    const Row fields[] = {
        {"a name in a 300 × 26 field", {12, 29, 1, 3}, QStringLiteral("Ada Lovelace")},
        {"a line across a 600 × 50 field at 14 pt", {14, 48, 1, 13},
         QStringLiteral("Minutes of the quarterly review and its actions")},
        {"a long line in a tight 420 × 26 field", {12, 41, 1, 3},
         QStringLiteral("The quarterly figures were reviewed and approved")},
        {"lines in a box", {12, 40, 4, 4}, QStringLiteral("First line\nSecond line\nThird line")},
        {"typed outside the outline", {12, 29, 1, 3}, QStringLiteral("Nimbra Ledger Ltd"), false},
    };
    for (const bool reduceMotion : {false, true}) {
        for (const Row& r : fields) {
            SCOPED_TRACE(std::string(r.name) + (reduceMotion ? ", reduced motion" : ", motion"));
            TypingField form({500, 200}, r.shape);
            ASSERT_TRUE(form.started()) << "the terminal did not show its window";
            const auto field = form.field();
            ASSERT_TRUE(field);
            ProgramGuidance guidance(reduceMotion);
            ASSERT_TRUE(guidance.overlay) << "no guidance on this X server";
            ASSERT_NO_FATAL_FAILURE(guidance.answer(r.markOnTheField ? *field : QRect(400, 700, 600, 80)));
            // The pointer glides to the mark, the mark draws itself, and the
            // pointer rests there pulsing, sampled all the while: nothing
            // completes before the typing.
            // On a loaded machine samples come slower; ten seconds of them
            // still, well inside the step's own idle timeout.
            QElapsedTimer idle;
            ASSERT_TRUE(pumpUntil(
                [&] {
                    if (guidance.samples() >= 1 && !idle.isValid()) idle.start();
                    return guidance.finished() != 0 || guidance.samples() >= idleSamples ||
                           (guidance.samples() >= minimumIdleSamples && idle.elapsed() >= idleMilliseconds);
                },
                waitMilliseconds))
                << "the watch took " << guidance.samples() << " samples";
            ASSERT_EQ(guidance.finished(), 0) << "our own drawing counted as typing, after "
                                              << guidance.samples() << " samples";
            ASSERT_TRUE(form.type(r.text)) << "xdotool could not type";
            const int typedAt = guidance.samples();
            pumpUntil([&] { return guidance.finished() != 0 || guidance.samples() > typedAt + samplesToComplete; },
                      waitMilliseconds);
            if (r.markOnTheField) {
                EXPECT_EQ(guidance.finished(), 1)
                    << "the typing went unseen for " << guidance.samples() - typedAt << " samples";
                EXPECT_EQ(guidance.overlay->markers()->current(), 1);
            } else {
                EXPECT_GT(guidance.samples(), typedAt + samplesToComplete) << "the watch stopped";
                EXPECT_EQ(guidance.finished(), 0) << "typing elsewhere completed the step";
            }
        }
    }
}

} // namespace
} // namespace nimbra::gui::x11guidancetypingtest
