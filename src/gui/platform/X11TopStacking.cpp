#include "gui/platform/X11TopStacking.hpp"

#include <algorithm>

#include <QCoreApplication>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include "gui/platform/XcbConnection.hpp"

namespace nimbra::gui {

X11TopStacking& X11TopStacking::shared() {
    static QPointer<X11TopStacking> instance;
    if (!instance) {
        instance = new X11TopStacking();
        instance->setParent(QCoreApplication::instance());
    }
    return *instance;
}

X11TopStacking::X11TopStacking() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    auto connection = std::make_unique<XcbConnection>([this](const xcb_generic_event_t& event) {
        switch (event.response_type & 0x7f) {
        case XCB_CONFIGURE_NOTIFY:
        case XCB_MAP_NOTIFY:
        case XCB_CIRCULATE_NOTIFY:
        case XCB_REPARENT_NOTIFY: restacked(); break;
        default: break;
        }
    });
    if (!connection->isConnected()) return;
    xcb_connection_t* c = connection->get();
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // Substructure notifications of the root: every top-level configure
    // (stacking included), map and circulate. Other clients may select them too.
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    if (connection->check(xcb_change_window_attributes_checked(c, root_, XCB_CW_EVENT_MASK, &mask))) return;
    connection_ = std::move(connection);
}

X11TopStacking::~X11TopStacking() = default;

void X11TopStacking::keep(QWidget* window, int layer) { keep(Kept{window, layer}); }

void X11TopStacking::keep(std::uint32_t window, int layer) { keep(Kept{nullptr, layer, window}); }

void X11TopStacking::keep(Kept kept) {
    std::erase_if(kept_, [&](const Kept& k) {
        return (!k.native && !k.window) || (kept.window && k.window == kept.window) ||
               (kept.native && k.native == kept.native);
    });
    kept_.push_back(std::move(kept));
    std::stable_sort(kept_.begin(), kept_.end(), [](const Kept& a, const Kept& b) { return a.layer < b.layer; });
}

void X11TopStacking::release(QWidget* window) {
    std::erase_if(kept_, [&](const Kept& k) { return (!k.native && !k.window) || (window && k.window == window); });
}

void X11TopStacking::release(std::uint32_t window) {
    std::erase_if(kept_, [&](const Kept& k) { return (!k.native && !k.window) || k.native == window; });
}

std::vector<std::uint32_t> X11TopStacking::orderedWindows() const {
    std::vector<std::uint32_t> windows;
    for (const Kept& k : kept_) {
        if (k.native) windows.push_back(k.native);
        else if (k.window && k.window->isVisible() && k.window->testAttribute(Qt::WA_WState_Created))
            windows.push_back(static_cast<std::uint32_t>(k.window->winId()));
    }
    return windows;
}

void X11TopStacking::raise(const Kept& kept) {
    if (kept.native) {
        // After the raises of Qt's windows asked for before it, on Qt's connection.
        if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
            xcb_flush(x11->connection());
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(connection_->get(), kept.native, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        connection_->flush();
    } else if (kept.window && kept.window->isVisible()) {
        kept.window->raise();
    }
}

bool X11TopStacking::covered() {
    if (!connection_) return false;
    const std::vector<std::uint32_t> ours = orderedWindows();
    if (ours.empty()) return false;
    xcb_connection_t* c = connection_->get();
    auto tree = connection_->afterReply(xcb_query_tree_reply(c, xcb_query_tree(c, root_), nullptr));
    if (!tree) return false;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    // Bottom to top: where each of ours stands.
    std::vector<int> positions;
    for (std::uint32_t window : ours) {
        const auto* at = std::find(children, children + count, window);
        if (at == children + count) return false; // not mapped yet; the map will tell
        positions.push_back(int(at - children));
    }
    if (!std::is_sorted(positions.begin(), positions.end())) return true;
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    for (int i = positions.front() + 1; i < count; ++i)
        if (std::find(ours.begin(), ours.end(), children[i]) == ours.end())
            cookies.push_back(xcb_get_window_attributes(c, children[i]));
    bool above = false;
    for (auto cookie : cookies) {
        auto attributes = connection_->afterReply(xcb_get_window_attributes_reply(c, cookie, nullptr));
        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) above = true;
    }
    return above;
}

void X11TopStacking::restacked() {
    // Events delivered while a check waits for its replies only ask for
    // one more check. Raising ours announces configures of ours: those are
    // checked like any other and end the round once ours are on top.
    if (checking_) {
        again_ = true;
        return;
    }
    checking_ = true;
    // A client that keeps raising its own window gets a few answers per
    // event, not an endless loop here.
    int rounds = 0;
    do {
        again_ = false;
        if (!covered()) continue;
        for (const Kept& k : kept_) raise(k);
        ++raises_;
    } while (again_ && ++rounds < 3);
    checking_ = false;
}

} // namespace nimbra::gui
