// The guidance panel and card on a private X server, read back the way the
// user's screen and our own screen reads see them: clicks pass through the
// panel to another program's window, the panel stays above windows stacked
// over it, our drawing is masked out of samples and captures, and without a
// compositor nothing of the panel shows black.
//
// X11GuidanceWindows runs under `with-xvfb --openbox --compositor`;
// X11GuidanceShaped under a bare server without a compositor.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <xcb/xcb.h>

#include "adapters/screen/ScreenChangeProbe.hpp"
#include "adapters/screen/NativeScreenContextService.hpp"
#include "adapters/screen/OwnDrawingRegistry.hpp"
#include "adapters/screen/ScreenImageCodec.hpp"
#include "adapters/screen/ScreenChangeSampler.hpp"
#include "adapters/screen/TesseractScreenOCR.hpp"
#include "adapters/screen/X11Screen.hpp"
#include "appcore/guidance/ScreenPointerOverlayController.hpp"
#include "foundation/Clock.hpp"
#include "gui/guidance/ScreenPointerPanelWindow.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/platform/CompositorCheck.hpp"
#include "gui/platform/X11TopStacking.hpp"
#include "gui/shell/QtMainExecutor.hpp"
#include "support/x11/X11ShownWindow.hpp"

namespace nimbra::gui::x11guidancewindowstest {
namespace {

using namespace nimbra::gui::guidance;

bool pumpUntil(const std::function<bool()>& done, int milliseconds = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}
void pumpFor(int milliseconds) { pumpUntil([] { return false; }, milliseconds); }

// Runs an awaitable on the Qt main executor until it ends. What it throws
// fails the test, unless `failure` is there to hold it.
template <class T>
std::optional<T> await(QtMainExecutor& main, boost::asio::awaitable<T> operation, int milliseconds = 60000,
                       std::string* failure = nullptr) {
    struct State {
        std::optional<T> result;
        std::string failure;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    boost::asio::co_spawn(
        main.executor(),
        [](boost::asio::awaitable<T> op, std::shared_ptr<State> into) -> boost::asio::awaitable<void> {
            try {
                into->result.emplace(co_await std::move(op));
            } catch (const std::exception& e) {
                into->failure = e.what();
            }
            into->done = true;
        }(std::move(operation), state),
        boost::asio::detached);
    EXPECT_TRUE(pumpUntil([&] { return state->done; }, milliseconds)) << "the operation did not end";
    if (failure) {
        *failure = state->failure;
    } else {
        EXPECT_EQ(state->failure, "");
    }
    return state->result;
}

int run(const QStringList& arguments) { return QProcess::execute(arguments.front(), arguments.mid(1)); }

// Where the window titled `title` lies on the root (its client area).
std::optional<QRect> shownFrame(const QString& title) {
    const auto w = nimbra::testing::shownWindow(title.toStdString());
    if (!w) return std::nullopt;
    return QRect(int(w->frame.x), int(w->frame.y), int(w->frame.width), int(w->frame.height));
}

// Waits until a stopped program's window is gone: the next test's window of
// the same title is not this one.
void awaitGone(const QString& title) {
    EXPECT_TRUE(pumpUntil([&] { return !shownFrame(title); }, 10000)) << "the window outlived its program";
}

// A window of another program: an image shown by ImageMagick's `display`,
// its text drawn here in large DejaVu letters for text recognition.
class ImageWindow {
public:
    ImageWindow(const QString& title, const QString& text, QPoint at, QSize size = {700, 360}, int top = 20)
        : title_(title) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(Qt::white);
        {
            QPainter painter(&image);
            QFont font(QStringLiteral("DejaVu Sans"));
            font.setPixelSize(44);
            painter.setFont(font);
            painter.setPen(Qt::black);
            // Along the top: markers and callouts go below it.
            painter.drawText(image.rect().adjusted(0, top, 0, 0), Qt::AlignHCenter | Qt::AlignTop, text);
        }
        const QString file = directory_.filePath(QStringLiteral("helper.png"));
        image.save(file);
        process_.start(QStringLiteral("display"),
                       {QStringLiteral("-title"), title, QStringLiteral("-geometry"),
                        QStringLiteral("+%1+%2").arg(at.x()).arg(at.y()), file});
        started_ = process_.waitForStarted(5000) && pumpUntil([&] { return shownFrame(title).has_value(); }, 10000);
    }
    ~ImageWindow() {
        process_.kill();
        process_.waitForFinished(5000);
        awaitGone(title_);
    }
    bool started() const { return started_; }
    // Where it lies on the root, from the server.
    std::optional<QRect> frame() const { return shownFrame(title_); }

private:
    QTemporaryDir directory_;
    QString title_;
    QProcess process_;
    bool started_ = false;
};

// `xev` on a window of its own: prints each event it receives.
class EventWindow {
public:
    explicit EventWindow(QRect frame) {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QStringLiteral("xev"), {QStringLiteral("-geometry"),
                                               QStringLiteral("%1x%2+%3+%4")
                                                   .arg(frame.width())
                                                   .arg(frame.height())
                                                   .arg(frame.x())
                                                   .arg(frame.y()),
                                               QStringLiteral("-event"), QStringLiteral("button")});
        started_ = process_.waitForStarted(5000) && pumpUntil([&] { return shownFrame(title).has_value(); }, 10000);
    }
    ~EventWindow() {
        process_.kill();
        process_.waitForFinished(5000);
        awaitGone(title);
    }
    bool started() const { return started_; }
    static inline const QString title = QStringLiteral("Event Tester");
    QString output() {
        output_ += QString::fromLocal8Bit(process_.readAll());
        return output_;
    }

private:
    QProcess process_;
    QString output_;
    bool started_ = false;
};

// The root's pixels in `rect`.
ScreenBitmap grabRoot(QRect rect) {
    auto screen = X11Screen::open();
    EXPECT_TRUE(screen);
    if (!screen) return {};
    auto shot = screen->grab({double(rect.x()), double(rect.y()), double(rect.width()), double(rect.height())});
    EXPECT_TRUE(shot);
    return shot ? *shot : ScreenBitmap{};
}

bool nearAccent(std::uint32_t rgb) {
    const QColor accent = NimbraTheme::accent();
    const int r = int(rgb >> 16) & 0xff, g = int(rgb >> 8) & 0xff, b = int(rgb) & 0xff;
    return std::abs(r - accent.red()) + std::abs(g - accent.green()) + std::abs(b - accent.blue()) < 60;
}

int countPixels(const ScreenBitmap& bitmap, const std::function<bool(std::uint32_t)>& test) {
    int n = 0;
    for (int y = 0; y < bitmap.height; ++y)
        for (int x = 0; x < bitmap.width; ++x)
            if (test(bitmap.rgbAt(x, y))) ++n;
    return n;
}

// Whether the accent shows in `rect` of the root within a few seconds: the
// compositor and a loaded machine may take a moment to put a frame on screen.
bool accentShows(QRect rect) {
    return pumpUntil([&] { return countPixels(grabRoot(rect), nearAccent) > 20; });
}

// A panel over the whole screen with its markers model.
class GuidancePanel {
public:
    explicit GuidancePanel(const Clock& clock) : clock_(clock) {
        model = ScreenPointerMarkersModel::make(main, clock_);
        model->setDisplaySize({1920, 1080});
        panel = std::make_unique<ScreenPointerPanelWindow>(model, [] { return CompositorCheck().present(); }, drawing);
    }
    ~GuidancePanel() {
        panel.reset();
        pumpFor(50);
    }
    static ScreenPointerMarker click(ScreenRect rect) {
        ScreenPointerMarker m;
        m.step = 1;
        m.label = "Save";
        m.hint = "Click Save";
        m.rect = rect;
        return m;
    }
    static ScreenPointerMarker stroke(std::vector<ScreenPoint> path) {
        ScreenPointerMarker m;
        m.step = 1;
        m.label = "Here";
        m.kind = ScreenPointerActionKind::draw;
        m.shape = ScreenDrawingShape::underline;
        m.rect = {path.front().x, path.front().y, 1, 1};
        m.drawPath = std::move(path);
        return m;
    }
    // Shows the panel over the screen (bottom-left space: the whole screen).
    void show() {
        panel->show({0, 0, 1920, 1080});
        ASSERT_TRUE(pumpUntil([&] { return panel->QWidget::isVisible(); }));
        pumpFor(300);
    }

    QtMainExecutor main;
    // What the panel shows, for the screen reads.
    std::shared_ptr<OwnDrawingRegistry> drawing = std::make_shared<OwnDrawingRegistry>();
    std::shared_ptr<ScreenPointerMarkersModel> model;
    std::unique_ptr<ScreenPointerPanelWindow> panel;

private:
    const Clock& clock_;
};

// Settled: a manual clock moved past every animation.
struct SettledPanel {
    ManualClock clock;
    GuidancePanel guidance{clock};

    void markers(const std::vector<ScreenPointerMarker>& markers) {
        guidance.model->begin({200, 900}, false);
        guidance.model->append(markers);
        clock.advance(std::chrono::seconds(10));
        pumpFor(100);
        guidance.panel->view().refresh();
    }
};

class X11GuidanceWindows : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("NIMBRA_COMPOSITOR"))
            GTEST_SKIP() << "runs beside a compositor (tests/support/x11/with-xvfb --compositor: the "
                            "gui_x11_guidance_tests entry)";
        ASSERT_TRUE(CompositorCheck().present()) << "xcompmgr does not hold the compositing selection";
    }
};

TEST_F(X11GuidanceWindows, AClickAtAMarkerReachesTheWindowOfAnotherProgramBeneath) {
    EventWindow beneath(QRect(600, 300, 400, 300));
    ASSERT_TRUE(beneath.started()) << "xev did not show its window";
    SettledPanel settled;
    settled.markers({GuidancePanel::click({740, 430, 120, 40})});
    settled.guidance.show();
    ASSERT_TRUE(settled.guidance.panel->translucent());
    // The marker is on screen over the window...
    EXPECT_TRUE(accentShows(QRect(720, 410, 160, 80)));
    // ...and the click at it goes to the window below.
    (void)beneath.output();
    ASSERT_EQ(run({QStringLiteral("xdotool"), QStringLiteral("mousemove"), QStringLiteral("--sync"),
                   QStringLiteral("800"), QStringLiteral("450"), QStringLiteral("click"), QStringLiteral("1")}),
              0);
    EXPECT_TRUE(pumpUntil([&] { return beneath.output().contains(QStringLiteral("ButtonPress")); }))
        << beneath.output().toStdString();
}

TEST_F(X11GuidanceWindows, AWindowStackedAboveThePanelIsCoveredAgain) {
    SettledPanel settled;
    settled.markers({GuidancePanel::click({740, 430, 120, 40})});
    settled.guidance.show();
    const QRect marker(720, 410, 160, 80);
    ASSERT_TRUE(accentShows(marker));

    struct Row {
        const char* name;
        std::function<void()> stackAbove;
        // The window manager may restack its own windows below ours by itself.
        bool raisedByUs;
    };
    std::unique_ptr<EventWindow> normal;
    xcb_connection_t* other = nullptr;
    const Row rows[] = {
        {"a managed window activated over it",
         [&] {
             normal = std::make_unique<EventWindow>(QRect(650, 350, 300, 200));
             ASSERT_TRUE(normal->started());
             const auto window = nimbra::testing::shownWindow(EventWindow::title.toStdString());
             ASSERT_TRUE(window);
             const QString id = QString::number(window->id);
             ASSERT_EQ(run({QStringLiteral("xdotool"), QStringLiteral("windowactivate"), QStringLiteral("--sync"), id}),
                       0);
             ASSERT_EQ(run({QStringLiteral("xdotool"), QStringLiteral("windowraise"), id}), 0);
         },
         false},
        {"an override-redirect window mapped over it",
         [&] {
             // Another client's popup: the window manager never sees it.
             other = xcb_connect(nullptr, nullptr);
             ASSERT_FALSE(xcb_connection_has_error(other));
             const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(other)).data;
             const xcb_window_t window = xcb_generate_id(other);
             const std::uint32_t values[] = {screen->white_pixel, 1};
             xcb_create_window(other, XCB_COPY_FROM_PARENT, window, screen->root, 650, 350, 300, 200, 0,
                               XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                               XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
             xcb_map_window(other, window);
             xcb_flush(other);
         },
         true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const int raisesBefore = X11TopStacking::shared().raisesForTesting();
        r.stackAbove();
        EXPECT_TRUE(pumpUntil([&] { return !X11TopStacking::shared().covered(); }));
        pumpFor(300);
        if (r.raisedByUs) {
            EXPECT_GT(X11TopStacking::shared().raisesForTesting(), raisesBefore);
        }
        EXPECT_TRUE(accentShows(marker)) << "the marker is hidden under the other window";
    }
    if (other) xcb_disconnect(other);
}

// A capture of the first monitor as a continuation sends it, and what text
// recognition reads from the part of it that shows `window`, as the product
// reads a capture (the accurate profile). Only that part: on the test
// server's grey desktop the engine's page layout drops the text of a white
// window from a whole-screen image, with or without our marks
// (docs/TRAPS.md).
// The note our callouts carry.
constexpr std::string_view nextNote = nimbra::guidance::ScreenPointerOverlayController::nextLookNote;

struct Captured {
    QImage image; // at 1920 × 1080
    std::string text;
};

// What text recognition reads from `part` of a capture, as the product reads
// a capture (the accurate profile); with `blankAllowed`, a part with no text
// at all reads as nothing.
std::string readPart(GuidancePanel& guidance, const QImage& image, QRect part, bool blankAllowed = false) {
    part = part.intersected(image.rect());
    if (part.isEmpty()) return {};
    ScreenBitmap bitmap = ScreenBitmap::filled(part.width(), part.height(), 0xffffff);
    for (int y = 0; y < part.height(); ++y)
        for (int x = 0; x < part.width(); ++x) bitmap.setRGB(x, y, image.pixel(part.x() + x, part.y() + y) & 0xffffff);
    std::string failure;
    auto read = await(guidance.main, TesseractScreenOCR::recognize(std::move(bitmap), TestingScreenOCRMode::accurate, {}),
                      60000, &failure);
    if (!read && blankAllowed && failure == "No readable text was recognised.") return {};
    EXPECT_TRUE(read) << "nothing was read: " << failure;
    return read ? read->text : std::string();
}
Captured captured(GuidancePanel& guidance, QRect window, bool masking = true) {
    guidance.drawing->setMaskingEnabledForTesting(masking);
    NativeScreenContextService::Options options;
    options.ownDrawing = guidance.drawing;
    auto capture = NativeScreenContextService::make(guidance.main, std::move(options));
    auto image = await(guidance.main, capture->captureCurrentDisplay(
                                          AssistantOwner::conversation(ConversationID(UUID::random())), {}));
    guidance.drawing->setMaskingEnabledForTesting(true);
    EXPECT_TRUE(image) << "the capture failed";
    if (!image) return {};
    Captured out;
    out.image = QImage::fromData(reinterpret_cast<const uchar*>(image->jpegData.data()), int(image->jpegData.size()))
                    .scaled(1920, 1080);
    out.text = readPart(guidance, out.image, window);
    return out;
}

// Where the callout lies on the root (the panel covers the whole screen).
std::optional<QRect> calloutBox(GuidancePanel& guidance) {
    const Scene scene = buildScene(*guidance.model, guidance.model->now());
    for (const SceneLayer& layer : scene.layers)
        if (layer.kind == SceneLayer::Kind::callout) return layer.box.toAlignedRect();
    return std::nullopt;
}

// A capture of the first monitor read as a request reads it: the whole
// image, window by window through the layout the capture made of what it
// saw (the panel's real report of its drawing included).
struct ReadAsRequest {
    std::string text;
    std::size_t drawingReported = 0; // rectangles of our drawing the layout paints out
};
ReadAsRequest readAsRequest(GuidancePanel& guidance) {
    NativeScreenContextService::Options options;
    options.ownDrawing = guidance.drawing;
    auto capture = NativeScreenContextService::make(guidance.main, std::move(options));
    const AssistantOwner owner = AssistantOwner::conversation(ConversationID(UUID::random()));
    auto image = await(guidance.main, capture->captureCurrentDisplay(owner, {}));
    EXPECT_TRUE(image) << "the capture failed";
    if (!image) return {};
    const ValidatedScreenImage validated = ScreenImageCodec::validated(*image, owner, SystemClock::shared().now());
    EXPECT_TRUE(validated.textLayout()) << "the capture brought no layout";
    ReadAsRequest out;
    if (validated.textLayout()) out.drawingReported = validated.textLayout()->paintedOut.size();
    auto read = await(guidance.main, TesseractScreenOCR::recognize(validated.bitmap(), TestingScreenOCRMode::accurate,
                                                                   {}, nullptr, validated.textLayout()));
    EXPECT_TRUE(read) << "nothing was read";
    if (read) out.text = read->text;
    return out;
}

// Where the callout is and whether it can be on screen, for a capture that
// did not show it; the capture is kept beside the test's temporary files.
std::string calloutState(GuidancePanel& guidance, const Captured& capture) {
    std::string out = buildScene(*guidance.model, guidance.model->now()).settled ? "settled" : "not settled";
    if (const auto box = calloutBox(guidance)) {
        out += ", callout at " + std::to_string(box->x()) + "," + std::to_string(box->y()) + " " +
               std::to_string(box->width()) + "x" + std::to_string(box->height());
    } else {
        out += ", no callout in the scene";
    }
    out += X11TopStacking::shared().covered() ? ", the panel is covered" : ", the panel is on top";
    const QString file = QDir::temp().filePath(
        QStringLiteral("nimbra-unmasked-%1.png").arg(QCoreApplication::applicationPid()));
    if (!capture.image.isNull() && capture.image.save(file)) out += ", the capture is in " + file.toStdString();
    return out;
}

TEST_F(X11GuidanceWindows, SamplesAndCapturesMaskOurDrawingAndKeepWhatLiesBeneath) {
    ImageWindow beneath(QStringLiteral("Ledger"), QStringLiteral("Quarterly ledger"), {500, 200});
    ASSERT_TRUE(beneath.started()) << "display did not show its window";
    const auto frame = beneath.frame();
    ASSERT_TRUE(frame);

    // A live pointer: it glides to the marker, the marker draws itself, and
    // the pointer pulses there, over the window.
    GuidancePanel live(SystemClock::shared());
    live.model->begin({200, 900}, false);
    live.model->append({GuidancePanel::click(
        {double(frame->x() + 250), double(frame->y() + 220), 200, 50})});
    live.model->setCallout({1, "Press Export now", std::string(nextNote)});
    live.show();
    // A step's watch compares the screen with its first sample, taken once
    // the marker is drawn and the pointer rests: the marker's faint interior
    // and the halo of its line are not masked (what lies beneath must stay
    // readable), so they may change only before that.
    ASSERT_TRUE(pumpUntil([&] { return !live.model->animating() && buildScene(*live.model, live.model->now()).settled; },
                          30000))
        << "the marker was never drawn";
    // The pulse keeps the panel painting: samples are taken a frame apart.
    auto frames = std::make_shared<int>(0);
    QObject::connect(&live.panel->view(), &ScreenPointerMarkersView::painted, [frames] { ++*frames; });
    auto nextFrame = [&] {
        const int seen = *frames;
        EXPECT_TRUE(pumpUntil([&] { return *frames > seen; })) << "the pulsing pointer stopped painting";
    };

    auto sampler = ScreenChangeSampler::make(live.main, live.drawing);
    auto monitors = X11Screen::open()->monitors();
    ASSERT_FALSE(monitors.empty());
    const std::uint32_t display = monitors.front().number;
    // How many of `taken` differ from the first, each compared with it
    // where neither was masked, as a watch compares them.
    auto changedAfterMasking = [](std::vector<ScreenChangeSampler::MaskedSample> taken) {
        ScreenChangeProbe::MaskedSamples series(480);
        for (auto& s : taken) series.add(std::move(s.grey), s.mask);
        int changed = 0;
        for (std::size_t i = 1; i < series.held(); ++i)
            if (series.difference(0, i, ScreenRect{0, 0, 480, 300}) > 0) ++changed;
        return changed;
    };
    auto sample = [&]() -> std::optional<ScreenChangeSampler::MaskedSample> {
        auto s = await(live.main, sampler->sampleMasked(display, 480, 300));
        EXPECT_TRUE(s && *s);
        if (s && *s) return **s;
        return std::nullopt;
    };
    // A watch's twenty samples, a frame of the panel apart.
    auto samples = [&](bool masking, const std::function<void()>& halfway = {}) {
        live.drawing->setMaskingEnabledForTesting(masking);
        std::vector<ScreenChangeSampler::MaskedSample> taken;
        for (int i = 0; i < 20; ++i) {
            if (i == 10 && halfway) halfway();
            if (auto s = sample()) taken.push_back(std::move(*s));
            nextFrame();
        }
        return changedAfterMasking(std::move(taken));
    };
    // On a loaded machine the compositor may put the panel's last frames
    // on the screen well after they were painted. Wait until two masked
    // samples in a row agree: with the masking broken, the pulsing pointer
    // keeps them apart and the check below fails all the same.
    live.drawing->setMaskingEnabledForTesting(true);
    ASSERT_TRUE(pumpUntil(
        [&] {
            auto first = sample();
            nextFrame();
            auto second = sample();
            return first && second && changedAfterMasking({*first, *second}) == 0;
        },
        10000))
        << "the screen never settled with the panel on it";
    EXPECT_EQ(samples(true), 0) << "the pointer's pulse counted as a change";
    // Unmasked, the pulsing pointer shows: a sample differs from the first
    // once the compositor has put another frame of the pulse on the screen.
    // That the panel painted one says nothing of when: on a loaded machine
    // twenty painted frames may all reach the screen as one.
    live.drawing->setMaskingEnabledForTesting(false);
    const auto unmaskedFirst = sample();
    ASSERT_TRUE(unmaskedFirst);
    int unmaskedTaken = 0;
    EXPECT_TRUE(pumpUntil(
        [&] {
            const auto next = sample();
            ++unmaskedTaken;
            return next && changedAfterMasking({*unmaskedFirst, *next}) > 0;
        },
        60000))
        << "unmasked, the pulsing pointer must show; " << unmaskedTaken << " samples alike";
    live.drawing->setMaskingEnabledForTesting(true);

    // The capture a continuation sends, read by text recognition: masked,
    // the window beneath is read (the capture is not black), our callout is
    // not, neither with the window nor on its own. Unmasked, the callout's
    // own box reads its text: the window's part holds only a piece of it
    // (the callout reaches past the window's edge), too little for the
    // reader's page layout to read reliably.
    const auto callout = calloutBox(live);
    ASSERT_TRUE(callout) << "no callout in the scene";
    const QRect calloutPart = callout->adjusted(-8, -8, 8, 8);
    const Captured masked = captured(live, *frame);
    EXPECT_NE(masked.text.find("Quarterly"), std::string::npos) << masked.text;
    EXPECT_EQ(masked.text.find("Export"), std::string::npos) << masked.text;
    EXPECT_EQ(masked.text.find("Ctrl"), std::string::npos) << masked.text;
    const std::string maskedCallout = readPart(live, masked.image, calloutPart, true);
    EXPECT_EQ(maskedCallout.find("Export"), std::string::npos) << maskedCallout;
    const Captured unmaskedCapture = captured(live, *frame, false);
    const std::string unmasked = readPart(live, unmaskedCapture.image, calloutPart);
    EXPECT_NE(unmasked.find("Export"), std::string::npos) << unmasked << "\n" << calloutState(live, unmaskedCapture);

    // The masks hide only our drawing: a new text beneath still changes the samples.
    std::unique_ptr<ImageWindow> changed;
    EXPECT_GT(samples(true,
                      [&] {
                          changed = std::make_unique<ImageWindow>(QStringLiteral("Summary"),
                                                                  QStringLiteral("Annual summary"), QPoint(500, 200));
                          ASSERT_TRUE(changed->started());
                      }),
              0)
        << "a new window beneath the panel went unseen";
}

// A mark drawn around text leaves the text in a capture (only the outline's
// stroke and badge are blacked out, not its interior), also once the panel
// stops repainting (reduced motion: nothing moves, nothing is painted again).
TEST_F(X11GuidanceWindows, ACaptureKeepsTheTextInsideAMark) {
    // The text 140 pixels down, with room around it as a field's text has.
    ImageWindow beneath(QStringLiteral("Ledger"), QStringLiteral("Quarterly ledger"), {500, 200}, {700, 360}, 140);
    ASSERT_TRUE(beneath.started()) << "display did not show its window";
    const auto frame = beneath.frame();
    ASSERT_TRUE(frame);
    struct Row {
        const char* name;
        bool reduceMotion;
    };
    for (const Row& r : {Row{"moving", false}, Row{"reduced motion", true}}) {
        SCOPED_TRACE(r.name);
        GuidancePanel live(SystemClock::shared());
        live.model->begin({200, 900}, r.reduceMotion);
        // The mark lies around the window's line of text.
        live.model->append({GuidancePanel::click(
            {double(frame->x() + 60), double(frame->y() + 116), double(frame->width() - 120), 100})});
        live.model->setCallout({1, "Press Export now", std::string(nextNote)});
        live.show();
        // The pointer has glided to the mark and rests there (a loaded
        // machine may take a while), then long after anything was painted:
        // what the gliding pointer covered is no longer blacked out.
        ASSERT_TRUE(pumpUntil([&] { return buildScene(*live.model, live.model->now()).settled; }, 10000));
        pumpFor(800);
        if (r.reduceMotion) {
            EXPECT_FALSE(live.panel->view().ticking());
        }
        const Captured capture = captured(live, *frame);
        const QImage& shot = capture.image;
        ASSERT_FALSE(shot.isNull());
        // Read as the assistant's continuation reads it: the marked text is
        // there, our callout is not.
        EXPECT_NE(capture.text.find("Quarterly ledger"), std::string::npos) << capture.text;
        EXPECT_EQ(capture.text.find("Export"), std::string::npos) << capture.text;
        EXPECT_EQ(capture.text.find("Ctrl"), std::string::npos) << capture.text;
        // And read as a request reads the whole capture, window by window
        // with the panel's drawing as it reports it (with motion, thousands
        // of thin rectangles): the marked line still, capture after capture,
        // and never our callout.
        for (int i = 0; i < 10; ++i) {
            const ReadAsRequest request = readAsRequest(live);
            std::printf("[ marked ] %s, capture %d: %s (%zu rectangles of our drawing)\n", r.name, i + 1,
                        request.text.find("Quarterly ledger") != std::string::npos ? "read" : "lost",
                        request.drawingReported);
            EXPECT_GT(request.drawingReported, 0u);
            EXPECT_NE(request.text.find("Quarterly ledger"), std::string::npos) << request.text;
            EXPECT_EQ(request.text.find("Export"), std::string::npos) << request.text;
            EXPECT_EQ(request.text.find("Ctrl"), std::string::npos) << request.text;
        }
        // The line of text: dark letters on white, not a black box.
        int dark = 0, light = 0;
        for (int y = frame->y() + 140; y < frame->y() + 190; ++y)
            for (int x = frame->x() + 120; x < frame->right() - 120; ++x) {
                const int grey = qGray(shot.pixel(x, y));
                if (grey < 80) ++dark;
                if (grey > 200) ++light;
            }
        EXPECT_GT(dark, 500) << "no letters under the mark";
        EXPECT_GT(light, 5000) << "the text under the mark was blacked out";
    }
}

TEST(X11GuidanceShaped, WithoutACompositorNothingShowsBlackAndTheStrokeShowsTheAccent) {
    ASSERT_FALSE(std::getenv("NIMBRA_COMPOSITOR")) << "runs on a server without a compositor";
    ASSERT_FALSE(CompositorCheck().present());
    EventWindow beneath(QRect(600, 300, 500, 300));
    ASSERT_TRUE(beneath.started());
    struct Row {
        const char* name;
        ScreenPointerMarker marker;
    };
    const Row rows[] = {
        {"an outline with its badge", GuidancePanel::click({760, 400, 120, 40})},
        {"a stroke with its badge", GuidancePanel::stroke({{700, 450}, {800, 460}, {900, 450}, {1000, 470}})},
    };
    const QRect area(610, 310, 480, 280);
    auto black = [](std::uint32_t rgb) { return (rgb & 0xf0f0f0) == 0; };
    // xev's window is white but for the black frame of its small inner window.
    const ScreenBitmap before = grabRoot(area);
    ASSERT_TRUE(before.isValid());
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SettledPanel settled;
        settled.markers({r.marker});
        settled.guidance.show();
        ASSERT_FALSE(settled.guidance.panel->translucent());
        const ScreenBitmap shot = grabRoot(area);
        ASSERT_EQ(shot.width, before.width);
        int blackened = 0;
        for (int y = 0; y < shot.height; ++y)
            for (int x = 0; x < shot.width; ++x)
                if (black(shot.rgbAt(x, y)) && !black(before.rgbAt(x, y))) ++blackened;
        // Only the badge's number is drawn dark (the background colour on the accent disc).
        constexpr int digitPixels = 30;
        EXPECT_LE(blackened, digitPixels);
        EXPECT_GT(countPixels(shot, nearAccent), 40);
    }
}

} // namespace
} // namespace nimbra::gui::x11guidancewindowstest
