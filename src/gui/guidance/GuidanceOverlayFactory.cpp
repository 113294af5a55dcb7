/*
 * Wires the pointer overlay controller to its Qt windows and X11 services. The factory function
 * returns a callable that first checks for an X11 session, then fills a set of ports and passes
 * them to the controller. One compositor check is shared by the diagram card and the panels, and
 * one drawing registry by the windows and the screen sampler. The local classes adapt the sampler
 * and the panel window to the controller's interfaces, and the panel adapter replaces its window
 * when the compositor's presence changes.
 */
#include "gui/guidance/GuidanceOverlayFactory.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>

#include "adapters/screen/ScreenChangeSampler.hpp"
#include "appcore/guidance/ScreenPointerOverlayController.hpp"
#include "foundation/log/Log.hpp"
#include "gui/guidance/ScreenDiagramCardWindow.hpp"
#include "gui/guidance/ScreenPointerPanelWindow.hpp"
#include "gui/platform/CompositorCheck.hpp"
#include "gui/platform/GuidanceDisplayGeometry.hpp"
#include "gui/platform/ReduceMotionSetting.hpp"
#include "gui/platform/XInputGuidanceWatchers.hpp"

namespace nimbra::gui::guidance {

namespace {

constexpr log::Logger guidanceLog("com.tolvane.Nimbra", "ScreenPointer");

// The sampler's reads for the step watchers and re-anchoring.
class SamplerPort final : public GuidanceScreenSampling {
public:
    explicit SamplerPort(std::shared_ptr<ScreenChangeSampler> sampler) : sampler_(std::move(sampler)) {}

    // Awaits the masked picture and moves its two parts into the port's own type; a sampler that
    // yields nothing becomes an empty result, not an empty sample.
    boost::asio::awaitable<std::optional<GuidanceScreenSample>> sample(std::uint32_t displayID, int width,
                                                                       int height) override {
        auto masked = co_await sampler_->sampleMasked(displayID, width, height);
        if (!masked) co_return std::nullopt;
        co_return GuidanceScreenSample{std::move(masked->grey), std::move(masked->mask)};
    }
    boost::asio::awaitable<std::optional<std::vector<ScreenTextLine>>> readLines(std::uint32_t displayID) override {
        // Hands on the sampler's awaitable as it is, so no second coroutine is needed here.
        return sampler_->readLines(displayID);
    }
    double secondsSinceLastKeyPress() const override { return sampler_->secondsSinceLastKeyPress(); }
    std::optional<std::uint32_t> lastKeyPressTime() const override { return sampler_->lastKeyPressTime(); }

private:
    std::shared_ptr<ScreenChangeSampler> sampler_;
};

// The panel port: the window is made again when the compositor comes or
// goes, since translucency is fixed when a native window is made.
class PanelHolder final : public ScreenPointerPanel {
public:
    // Makes the window before listening, so `remake` has one to replace. Without a compositor
    // check there is no signal to follow, and the window is told that no compositor is present.
    PanelHolder(std::shared_ptr<ScreenPointerMarkersModel> markers, std::shared_ptr<CompositorCheck> compositor,
                std::shared_ptr<OwnDrawingRegistry> ownDrawing)
        : markers_(std::move(markers)), compositor_(std::move(compositor)), ownDrawing_(std::move(ownDrawing)) {
        make();
        if (compositor_)
            connection_ = QObject::connect(compositor_.get(), &CompositorCheck::presenceChanged, [this](bool) { remake(); });
    }
    // The connection was made without a receiver object, so Qt cannot end it with this holder; its
    // lambda would go on using `this`.
    ~PanelHolder() override { QObject::disconnect(connection_); }

    void show(const ScreenRect& frame) override {
        // Remembered so that `remake` can put the new window where the old one stood; `hide`
        // clears it, and a hidden panel then stays hidden through a remake.
        frame_ = frame;
        window_->show(frame);
    }
    void hide() override {
        frame_.reset();
        window_->hide();
    }
    bool isVisible() const override { return window_->isVisible(); }

private:
    void make() {
        // The window's callback captures this copy instead of `this`, so it holds the check itself
        // and does not depend on the holder.
        auto compositor = compositor_;
        window_ = std::make_unique<ScreenPointerPanelWindow>(
            markers_, [compositor] { return compositor && compositor->present(); }, ownDrawing_);
    }
    void remake() {
        // The old window is destroyed before the new one is made. The markers model is kept, so
        // the new window works from the same markers.
        window_.reset();
        make();
        if (frame_) window_->show(*frame_);
    }

    std::shared_ptr<ScreenPointerMarkersModel> markers_;
    std::shared_ptr<CompositorCheck> compositor_;
    std::shared_ptr<OwnDrawingRegistry> ownDrawing_;
    std::unique_ptr<ScreenPointerPanelWindow> window_;
    std::optional<ScreenRect> frame_;
    QMetaObject::Connection connection_;
};

// Our windows that markers and callouts keep clear of: visible stay-on-top
// ones other than the guidance's own.
std::vector<ScreenRect> ownWindows() {
    std::vector<ScreenRect> frames;
    const double height = GuidanceDisplayGeometry::desktopHeight();
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->isVisible() || widget->isMinimized() || widget->windowOpacity() <= 0.01) continue;
        if (!(widget->windowFlags() & Qt::WindowStaysOnTopHint)) continue;
        // The guidance's windows are recognised by title, so each must go on using its class's
        // `title` constant, or markers would try to avoid their own panel.
        if (widget->windowTitle() == QLatin1String(ScreenPointerPanelWindow::title) ||
            widget->windowTitle() == QLatin1String(ScreenDiagramCardWindow::title))
            continue;
        frames.push_back(GuidanceDisplayGeometry::fromQt(QRectF(widget->frameGeometry()), height));
    }
    return frames;
}

} // namespace

ScreenPointerOverlayFactory makeGuidanceOverlayFactory(MainExecutor& main, const Clock& clock,
                                                       std::shared_ptr<OwnDrawingRegistry> ownDrawing) {
    // `main` and `clock` are captured by reference and must outlive the returned factory and the
    // controllers it makes; the registry is shared.
    return [&main, &clock, ownDrawing](std::shared_ptr<WindowCapturePrivacyController>,
                           std::function<void(bool)> onVisibilityChanged)
               -> std::shared_ptr<nimbra::ScreenPointerOverlayController> {
        // Capture privacy cannot be applied to X11 windows: nothing is set or claimed.
        auto displays = X11GuidanceDisplays::open();
        // Both tests are needed: an X display can be reachable while Qt itself draws through
        // another platform plugin, and the windows would then not be X11 windows.
        if (!displays || QGuiApplication::platformName() != QLatin1String("xcb")) {
            guidanceLog.notice("unavailable", {{"reason", unavailableText}});
            return nullptr;
        }
        auto compositor = std::make_shared<CompositorCheck>();
        auto card = std::make_shared<ScreenDiagramCardHolder>(compositor, ownDrawing);
        // Read by child processes, never waited for; current at each begin.
        auto reduceMotion = ReduceMotionSetting::make();
        ScreenPointerOverlayPorts ports;
        // Each call makes a new holder for the markers it is given, with the same compositor check
        // and registry as the card.
        ports.makePanel = [compositor, ownDrawing](std::shared_ptr<ScreenPointerMarkersModel> markers) {
            return std::make_shared<PanelHolder>(std::move(markers), compositor, ownDrawing);
        };
        ports.diagramCard = card;
        ports.displays = displays;
        ports.ownWindows = ownWindows;
        ports.reduceMotion = [reduceMotion] { return reduceMotion->reduced(); };
        ports.input = XInputGuidanceWatchers::open();
        ports.sampling = std::make_shared<SamplerPort>(ScreenChangeSampler::make(main, ownDrawing));
        ports.measure = measureText;
        return nimbra::guidance::ScreenPointerOverlayController::make(main, clock, std::move(ports),
                                                              std::move(onVisibilityChanged));
    };
}

} // namespace nimbra::gui::guidance
