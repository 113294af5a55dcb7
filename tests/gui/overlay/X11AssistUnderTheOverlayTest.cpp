// Assist reads the screen as the user saw it at the key press. Another
// program's window lies just under the collapsed overlay; the overlay grows
// to show the question once the press is accepted, over that window's first
// line. The capture the request carries must still show the line, read as
// the request reads it. The real model, the real overlay panel and the real
// screen capture on a private X server; the provider is the scripted one,
// which receives the image exactly as a request carries it.
//
// Runs at 100 % in the gui_x11_tests entry and at 200 % (QT_SCALE_FACTOR=2)
// in gui_x11_guidance_scaled_tests, which sets NIMBRA_EXPECT_SCALE.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <latch>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtGui/QFont>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QScreen>

#include <xcb/xcb.h>

#include "adapters/screen/NativeScreenContextService.hpp"
#include "adapters/screen/ScreenImageCodec.hpp"
#include "adapters/screen/ScreenImageProcessing.hpp"
#include "adapters/screen/ImageThreads.hpp"
#include "adapters/screen/TesseractScreenOCR.hpp"
#include "adapters/screen/X11Screen.hpp"
#include "appcore/app/AppModelAssistFixture.hpp"
#include "gui/overlay/OverlayPanelFactory.hpp"

namespace nimbra::gui::x11assistundertheoverlaytest {
namespace {

double expectedScale() {
    const char* scale = std::getenv("NIMBRA_EXPECT_SCALE");
    return scale ? std::atof(scale) : 1.0;
}

// Another program's page: a white window with dark lines, drawn by the
// server from a pixmap, without properties (nobody's window but its own),
// override-redirect and put at the bottom of the stack, under the overlay.
class PageWindow {
public:
    PageWindow(const ScreenRect& frame, const QImage& picture) : c_(xcb_connect(nullptr, nullptr)) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        const QImage page = picture.convertToFormat(QImage::Format_RGB32);
        id_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {0xffffff, 1};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, id_, screen->root, static_cast<std::int16_t>(frame.x),
                          static_cast<std::int16_t>(frame.y), static_cast<std::uint16_t>(page.width()),
                          static_cast<std::uint16_t>(page.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        const xcb_pixmap_t pixmap = xcb_generate_id(c_);
        xcb_create_pixmap(c_, screen->root_depth, pixmap, id_, static_cast<std::uint16_t>(page.width()),
                          static_cast<std::uint16_t>(page.height()));
        const xcb_gcontext_t gc = xcb_generate_id(c_);
        xcb_create_gc(c_, gc, pixmap, 0, nullptr);
        // Sent in bands of rows: one request may carry only so much. RGB32
        // rows are the server's 32-bit little-endian pixels already.
        const int band = std::max(1, 60000 / page.width());
        for (int top = 0; top < page.height(); top += band) {
            const int rows = std::min(band, page.height() - top);
            std::vector<std::uint8_t> bytes;
            for (int y = 0; y < rows; ++y) {
                const uchar* line = page.constScanLine(top + y);
                bytes.insert(bytes.end(), line, line + page.width() * 4);
            }
            xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(page.width()),
                          static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(top), 0, screen->root_depth,
                          static_cast<std::uint32_t>(bytes.size()), bytes.data());
        }
        xcb_change_window_attributes(c_, id_, XCB_CW_BACK_PIXMAP, &pixmap);
        xcb_free_gc(c_, gc);
        xcb_free_pixmap(c_, pixmap);
        xcb_map_window(c_, id_);
        const std::uint32_t bottom = XCB_STACK_MODE_BELOW;
        xcb_configure_window(c_, id_, XCB_CONFIG_WINDOW_STACK_MODE, &bottom);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    ~PageWindow() {
        xcb_destroy_window(c_, id_);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        xcb_disconnect(c_);
    }
    PageWindow(const PageWindow&) = delete;
    PageWindow& operator=(const PageWindow&) = delete;

private:
    xcb_connection_t* c_;
    xcb_window_t id_ = 0;
};

// Holds the capture thread until released: a grab waits, as it does on a
// busy machine while the interface goes on answering the press.
class CaptureThreadHold {
public:
    CaptureThreadHold() {
        const auto count = static_cast<std::ptrdiff_t>(ScreenImageProcessing::captureThreads);
        std::latch started(count);
        auto gate = release_.get_future().share();
        for (std::ptrdiff_t i = 0; i < count; ++i)
            boost::asio::post(ScreenImageProcessing::captureExecutor(), [&started, gate] {
                started.count_down();
                gate.wait();
            });
        started.wait();
    }
    ~CaptureThreadHold() { release(); }
    void release() {
        if (!released_) release_.set_value();
        released_ = true;
    }

private:
    std::promise<void> release_;
    bool released_ = false;
};

class X11AssistUnderTheOverlay : public appmodeltest::AppModelAssistTest {
protected:
    // A capture's last steps on the image threads (handing its result to
    // the main executor, then dropping their copies of its strand) can still
    // run when the test has seen the result: wait until every image thread
    // has come round to a task of ours before the main executor can go.
    void TearDown() override {
        screentest::waitForImageThreads();
    }

    // Signed in with the overlay panel of the application and the screen
    // capture of the application; the overlay shown, collapsed, with its
    // chat as target.
    void openWithTheOverlay() {
        ModelOptions options;
        options.profile = recapProfile;
        AppModel::Environment e = environment(options);
        provider_->setDefaultStream(testing::StreamScript().started().delta("Here it is.").completed());
        e.makeOverlayWindow = makeOverlayPanelFactory([this] { return model ? model->areas() : AppAreas{}; });
        e.makeScreenContextService = [this](std::shared_ptr<TestingScreenImageHandoff> handoff,
                                            std::optional<ManagedNativeOptimizationProfile>) {
            NativeScreenContextService::Options screen;
            screen.imageHandoff = std::move(handoff);
            screen.clock = &clock_; // the model's: an image is fresh by its clock
            return std::static_pointer_cast<ScreenContextService>(NativeScreenContextService::make(main, screen));
        };
        model = onMain([&] { return AppModel::make(std::move(e)); });
        startUp();
        ASSERT_TRUE(pumpUntil([&] {
            return model->overlayIsVisible() && model->assistantWorkspace()->overlayTarget().has_value() &&
                   !model->overlayConversationPreparing() &&
                   model->assistantWorkspace()->readiness() == AssistantProviderReadiness::ready;
        }));
    }

    // Runs Qt's events as turns of the model's main executor (in the
    // application the Qt loop is that executor) until `done` holds there.
    bool pumpUntil(const std::function<bool()>& done, int milliseconds = 20000) {
        QElapsedTimer timer;
        timer.start();
        while (true) {
            onMain([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); });
            main.runUntilIdle();
            if (onMain(done)) return true;
            if (timer.elapsed() > milliseconds) return false;
            QThread::msleep(5);
        }
    }

    // The frame of our one shown window, the overlay, in root pixels.
    static std::optional<ScreenRect> overlayFrame() {
        auto screen = X11Screen::open();
        if (!screen) return std::nullopt;
        std::optional<ScreenRect> frame;
        for (const X11Window& w : screen->windows()) {
            if (!w.viewable || w.processID != static_cast<std::int32_t>(getpid())) continue;
            if (frame) return std::nullopt; // more than one: not yet the overlay alone
            frame = w.frame;
        }
        return frame;
    }

    // Dark pixels of the root in `rect`.
    static int darkPixels(const ScreenRect& rect) {
        auto screen = X11Screen::open();
        if (!screen) return 0;
        const ScreenBitmap* shot = screen->grab(rect);
        if (!shot) return 0;
        int dark = 0;
        for (int y = 0; y < shot->height; ++y)
            for (int x = 0; x < shot->width; ++x)
                if ((shot->rgbAt(x, y) & 0xff) < 100) ++dark;
        return dark;
    }
};

TEST_F(X11AssistUnderTheOverlay, TheLineJustUnderTheCollapsedOverlayIsInTheRequest) {
    const double scale = QGuiApplication::primaryScreen()->devicePixelRatio();
    ASSERT_DOUBLE_EQ(scale, expectedScale()) << "the desktop is not scaled as this run set it up";
    openWithTheOverlay();
    screenOn();
    std::optional<ScreenRect> collapsed;
    ASSERT_TRUE(pumpUntil([&] {
        collapsed = overlayFrame();
        return collapsed && collapsed->width > 0;
    })) << "the overlay never showed";

    // The page: its top edge under the overlay, its first line just below
    // the overlay's bottom edge, in letters as large as the desktop's scale.
    const auto px = [&](double points) { return static_cast<int>(std::lround(points * scale)); };
    const int pageTop = static_cast<int>(collapsed->maxY()) - px(15);
    const int lineHeight = px(40);
    const char* const lines[] = {"Pending invoices: 14", "Overdue since March: 3", "Archive"};
    QImage picture(static_cast<int>(collapsed->width), px(15) + 4 * lineHeight, QImage::Format_RGB32);
    picture.fill(Qt::white);
    {
        QPainter painter(&picture);
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(px(22));
        painter.setFont(font);
        painter.setPen(QColor(0x20, 0x20, 0x20));
        for (int i = 0; i < 3; ++i)
            painter.drawText(QRect(px(24), px(15) + px(6) + i * lineHeight, picture.width() - px(48), lineHeight),
                             Qt::AlignLeft | Qt::AlignVCenter, QString::fromLatin1(lines[i]));
    }
    const ScreenRect firstLine{collapsed->x, double(pageTop + px(15) + px(6)), collapsed->width, double(lineHeight)};
    PageWindow page(ScreenRect{collapsed->x, double(pageTop), collapsed->width, double(picture.height())}, picture);
    ASSERT_TRUE(pumpUntil([&] { return darkPixels(firstLine) > 50; })) << "the page's first line never showed";
    ASSERT_EQ(overlayFrame(), collapsed) << "the overlay is no longer the one above the page";

    // Assist. The grab waits until the overlay has answered the press by
    // growing over the line, as on a machine busy elsewhere.
    {
        CaptureThreadHold hold;
        pressAssist();
        ASSERT_TRUE(pumpUntil([&] {
            const std::optional<ScreenRect> now = overlayFrame();
            return now && now->maxY() >= firstLine.maxY();
        })) << "the overlay never grew over the line: the case shows nothing";
    }
    ASSERT_TRUE(pumpUntil([&] {
        const auto call = provider_->lastStreamCall();
        return call && call->request().image.has_value();
    })) << "no request with a screen image; notice: " << notice().value_or("none");
    const ScreenContextImage image = *provider_->lastStreamCall()->request().image;
    const ValidatedScreenImage valid =
        ScreenImageCodec::validated(image, image.metadata.owner, clock_.now());

    // Read as the request reads it: window by window, ours left out.
    TesseractScreenOCROptions reading;
    reading.layout = valid.textLayout().get();
    std::string text;
    try {
        text = TesseractScreenOCR::recognizeNow(valid.bitmap(), TestingScreenOCRMode::accurate, {}, reading).text;
    } catch (const std::exception& refused) {
        text = std::string("(the screen text was refused: ") + refused.what() + ")";
    }
    EXPECT_NE(text.find("Pending invoices: 14"), std::string::npos) << "not in the request's screen text:\n" << text;
    EXPECT_NE(text.find("Overdue since March: 3"), std::string::npos) << text;
    EXPECT_TRUE(settled());
}

} // namespace
} // namespace nimbra::gui::x11assistundertheoverlaytest
