#include "gui/platform/CompositorCheck.hpp"

#include <cstdlib>
#include <string>

#include <QtCore/QSocketNotifier>
#include <QtGui/QGuiApplication>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

namespace nimbra::gui {

struct CompositorCheck::Connection {
    xcb_connection_t* xcb = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;
    std::uint8_t xfixesFirstEvent = 0;
    // Events older than the owner query describe an owner the query's answer
    // already supersedes.
    unsigned int ownerQuerySequence = 0;

    ~Connection() {
        notifier.reset();
        if (xcb != nullptr) xcb_disconnect(xcb);
    }
};

namespace {

template <typename Reply>
struct CompositorReplyFree {
    void operator()(Reply* reply) const noexcept { std::free(reply); }
};
template <typename Reply>
using CompositorReply = std::unique_ptr<Reply, CompositorReplyFree<Reply>>;

xcb_screen_t* compositorScreen(xcb_connection_t* connection, int number) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int index = 0; it.rem > 0; xcb_screen_next(&it), ++index) {
        if (index == number) return it.data;
    }
    return nullptr;
}

} // namespace

CompositorCheck::CompositorCheck(QObject* parent)
    : CompositorCheck(QString(), -1, parent) {}

CompositorCheck::CompositorCheck(const QString& displayName, int screen, QObject* parent) : QObject(parent) {
    // Our own connection is only opened where Qt draws on X11 too: elsewhere
    // nothing we draw goes through an X compositing manager.
    if (displayName.isEmpty() && QGuiApplication::platformName() != QLatin1String("xcb")) return;
    auto connection = std::make_unique<Connection>();
    int defaultScreen = 0;
    const QByteArray name = displayName.toLocal8Bit();
    connection->xcb = xcb_connect(name.isEmpty() ? nullptr : name.constData(), &defaultScreen);
    if (xcb_connection_has_error(connection->xcb) != 0) return;
    const int number = screen >= 0 ? screen : defaultScreen;
    xcb_screen_t* root = compositorScreen(connection->xcb, number);
    if (root == nullptr) return;

    // 1. XFixes must be there, and told the version we speak before use.
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection->xcb, &xcb_xfixes_id);
    if (xfixes == nullptr || xfixes->present == 0) return;
    connection->xfixesFirstEvent = xfixes->first_event;
    CompositorReply<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
        connection->xcb, xcb_xfixes_query_version(connection->xcb, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
        nullptr));
    if (!version) return;

    // 2. The selection of this screen's compositing manager.
    const std::string atomName = "_NET_WM_CM_S" + std::to_string(number);
    CompositorReply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        connection->xcb,
        xcb_intern_atom(connection->xcb, 0, static_cast<std::uint16_t>(atomName.size()), atomName.data()), nullptr));
    if (!atom) return;

    // 3. Changes first, then the owner now: a change between the two is then
    // either in the answer or in a later event, never lost.
    xcb_xfixes_select_selection_input(connection->xcb, root->root, atom->atom,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    const xcb_get_selection_owner_cookie_t ownerCookie = xcb_get_selection_owner(connection->xcb, atom->atom);
    connection->ownerQuerySequence = ownerCookie.sequence;
    CompositorReply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(connection->xcb, ownerCookie, nullptr));
    if (!owner) return;

    state_ = owner->owner != XCB_NONE ? State::present : State::none;
    connection->notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection->xcb),
                                                             QSocketNotifier::Read);
    connect(connection->notifier.get(), &QSocketNotifier::activated, this, [this] { drain(); });
    connection_ = std::move(connection);
    // Events read while waiting for the replies sit in libxcb's queue and
    // never wake the notifier.
    drain();
}

CompositorCheck::~CompositorCheck() = default;

CompositorCheck::State CompositorCheck::state() const { return state_; }

#if defined(NIMBRA_TESTING_SEAMS)
void CompositorCheck::drainForTesting() { drain(); }
#endif

void CompositorCheck::drain() {
    if (!connection_ || state_ == State::unavailable) return;
    xcb_connection_t* xcb = connection_->xcb;
    while (xcb_generic_event_t* raw = xcb_poll_for_event(xcb)) {
        CompositorReply<xcb_generic_event_t> event(raw);
        const std::uint8_t type = event->response_type & 0x7f;
        if (type != connection_->xfixesFirstEvent + XCB_XFIXES_SELECTION_NOTIFY) continue;
        if (event->full_sequence < connection_->ownerQuerySequence) continue;
        const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event.get());
        setPresent(notify->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER && notify->owner != XCB_NONE);
    }
    if (xcb_connection_has_error(xcb) != 0) {
        // The server went away: nothing composites for us any more. The
        // connection stays until we go, since this may run inside its
        // notifier's own signal.
        connection_->notifier->setEnabled(false);
        const bool wasPresent = state_ == State::present;
        state_ = State::unavailable;
        if (wasPresent) Q_EMIT presenceChanged(false);
    }
}

void CompositorCheck::setPresent(bool present) {
    const State next = present ? State::present : State::none;
    if (next == state_) return;
    state_ = next;
    Q_EMIT presenceChanged(present);
}

} // namespace nimbra::gui
