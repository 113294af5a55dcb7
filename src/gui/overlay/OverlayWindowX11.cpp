/*
 * Sets window manager states and keyboard activation for a window through Qt's own xcb connection.
 * Each entry point first resolves the connection, window and root, and returns false when that
 * fails, for instance on a platform other than X11. Before mapping, the states are written as
 * properties on the window; once it is mapped, they are requested with client messages to the
 * root. A true result means the requests were sent, not that the window manager honoured them.
 */
#include "gui/overlay/OverlayWindowX11.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>

#include <xcb/xcb.h>

namespace nimbra::gui::OverlayWindowX11 {

namespace {

// xcb allocates replies with malloc, so they must go through `free`, not `delete`.
struct FreeXcbReply {
    void operator()(void* reply) const noexcept { std::free(reply); }
};

constexpr std::uint32_t allDesktops = 0xFFFFFFFF;
// `_NET_WM_STATE` client message actions.
constexpr std::uint32_t netWmStateAdd = 1;
// `_NET_ACTIVE_WINDOW` source: a normal application acting on a user event.
constexpr std::uint32_t activeWindowFromApplication = 1;

struct OverlayX11Target {
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = XCB_NONE;
    xcb_window_t root = XCB_NONE;
};

// `winId` creates the native window if there is none yet. The geometry query is a blocking round
// trip that serves two ends: it gives the root of the window's own screen, and it fails when the
// server no longer knows the window.
std::optional<OverlayX11Target> overlayX11Target(QWindow& window) {
    auto* x11 = qGuiApp == nullptr ? nullptr : qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) return std::nullopt;
    OverlayX11Target target;
    target.connection = x11->connection();
    target.window = static_cast<xcb_window_t>(window.winId());
    if (target.window == XCB_NONE) return std::nullopt;
    std::unique_ptr<xcb_get_geometry_reply_t, FreeXcbReply> geometry(
        xcb_get_geometry_reply(target.connection, xcb_get_geometry(target.connection, target.window), nullptr));
    if (!geometry) return std::nullopt;
    target.root = geometry->root;
    return target;
}

// The 0 asks the server to create the atom if it doesn't exist, so `XCB_ATOM_NONE` comes back only
// when the request itself fails. Each call waits for a reply.
xcb_atom_t overlayAtom(xcb_connection_t* connection, std::string_view name) {
    std::unique_ptr<xcb_intern_atom_reply_t, FreeXcbReply> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

constexpr std::array<std::string_view, 4> overlayStateNames{
    "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"};

// The message goes to the root with the substructure masks because that is where a window manager
// listens; `message.window` names the window it concerns, not the receiver. Clearing the struct
// first keeps stray stack bytes out of the event, and the five 32-bit values fill its 20 data
// bytes exactly.
void sendToRoot(const OverlayX11Target& target, xcb_atom_t type, const std::array<std::uint32_t, 5>& data) {
    xcb_client_message_event_t message;
    std::memset(&message, 0, sizeof message);
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = target.window;
    message.type = type;
    std::memcpy(message.data.data32, data.data(), sizeof message.data.data32);
    xcb_send_event(target.connection, 0, target.root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
}

} // namespace

bool prepareStates(QWindow& window) {
    const auto target = overlayX11Target(window);
    if (!target) return false;
    xcb_connection_t* connection = target->connection;
    const xcb_atom_t state = overlayAtom(connection, "_NET_WM_STATE");
    const xcb_atom_t desktop = overlayAtom(connection, "_NET_WM_DESKTOP");
    // The states Qt itself keeps there (above, stays on top) are merged with ours.
    std::vector<xcb_atom_t> atoms;
    std::unique_ptr<xcb_get_property_reply_t, FreeXcbReply> current(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, target->window, state, XCB_ATOM_ATOM, 0, 1024), nullptr));
    if (current && current->type == XCB_ATOM_ATOM && current->format == 32) {
        const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(current.get()));
        // The length is in bytes and an atom takes four, so a 12-byte value yields three atoms.
        atoms.assign(values, values + xcb_get_property_value_length(current.get()) / 4);
    }
    for (const std::string_view name : overlayStateNames) {
        const xcb_atom_t atom = overlayAtom(connection, name);
        // Keeps the list free of duplicates: if the window already has the above state, only the
        // other three are added.
        if (std::find(atoms.begin(), atoms.end(), atom) == atoms.end()) atoms.push_back(atom);
    }
    // Replace mode drops whatever was there, which is why the current atoms had to be read first.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, target->window, state, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(atoms.size()), atoms.data());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, target->window, desktop, XCB_ATOM_CARDINAL, 32, 1,
                        &allDesktops);
    // xcb only buffers requests that expect no reply; the flush sends them now.
    xcb_flush(connection);
    return true;
}

bool requestStates(QWindow& window) {
    const auto target = overlayX11Target(window);
    if (!target) return false;
    xcb_connection_t* connection = target->connection;
    const xcb_atom_t state = overlayAtom(connection, "_NET_WM_STATE");
    // Two states per request, as the protocol allows.
    for (std::size_t index = 0; index < overlayStateNames.size(); index += 2) {
        // Index 0 pairs above with sticky, index 2 skip-taskbar with skip-pager. The step of two
        // relies on an even number of names; an odd one would read past the array.
        sendToRoot(*target, state,
                   {netWmStateAdd, overlayAtom(connection, overlayStateNames[index]),
                    overlayAtom(connection, overlayStateNames[index + 1]), activeWindowFromApplication, 0});
    }
    sendToRoot(*target, overlayAtom(connection, "_NET_WM_DESKTOP"),
               {allDesktops, activeWindowFromApplication, 0, 0, 0});
    xcb_flush(connection);
    return true;
}

// The timestamp should be that of the user's event, since window managers compare it with the
// latest activity to decide whether to grant focus.
bool activate(QWindow& window, std::uint32_t xTimestamp) {
    const auto target = overlayX11Target(window);
    if (!target) return false;
    xcb_connection_t* connection = target->connection;
    // Without a window manager nobody answers the request: focus directly.
    std::unique_ptr<xcb_get_property_reply_t, FreeXcbReply> supported(xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, target->root, overlayAtom(connection, "_NET_SUPPORTED"), XCB_ATOM_ATOM, 0, 1),
        nullptr));
    // One atom was requested, which is enough to tell a filled list from a missing or empty one.
    if (supported && xcb_get_property_value_length(supported.get()) > 0) {
        sendToRoot(*target, overlayAtom(connection, "_NET_ACTIVE_WINDOW"),
                   {activeWindowFromApplication, xTimestamp, XCB_NONE, 0, 0});
    } else {
        // The server ignores a focus request older than the last focus change, so a late press
        // can't take focus back. With the parent mode, focus passes to the window's parent if this
        // window stops being viewable.
        xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, target->window,
                            xTimestamp == 0 ? XCB_CURRENT_TIME : xTimestamp);
    }
    xcb_flush(connection);
    return true;
}

} // namespace nimbra::gui::OverlayWindowX11
