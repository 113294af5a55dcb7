/*
 * Opens a private X connection and turns what arrives on it into calls of one handler. Events come
 * by two paths, the socket notifier and the drain after a waited-for request, and both end in
 * `deliver`. After a failed connect `connection_` stays null, and the screen list, the flush and
 * the drain then do nothing.
 */
#include "gui/platform/XcbConnection.hpp"

#include <QtCore/QSocketNotifier>

namespace nimbra::gui {

XcbConnection::XcbConnection(EventHandler handler) : handler_(std::move(handler)) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        // xcb_connect returns an object even on failure, and that object must still be released.
        xcb_disconnect(connection);
        return;
    }
    connection_ = connection;
    notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { readEvents(); });
}

XcbConnection::~XcbConnection() {
    // The notifier goes first, so it never watches a descriptor that xcb_disconnect has closed.
    notifier_.reset();
    if (connection_ != nullptr) xcb_disconnect(connection_);
}

std::vector<xcb_screen_t*> XcbConnection::screens() const {
    std::vector<xcb_screen_t*> result;
    if (connection_ == nullptr) return result;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_)); it.rem > 0; xcb_screen_next(&it)) {
        result.push_back(it.data);
    }
    return result;
}

XcbReply<xcb_generic_error_t> XcbConnection::check(xcb_void_cookie_t cookie) {
    XcbReply<xcb_generic_error_t> error(xcb_request_check(connection_, cookie));
    deliverQueuedEvents();
    return error;
}

void XcbConnection::flush() {
    if (connection_ != nullptr) xcb_flush(connection_);
}

void XcbConnection::readEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) deliver(event);
    // A broken connection would keep the descriptor readable for ever.
    if (xcb_connection_has_error(connection_) != 0) notifier_->setEnabled(false);
}

// Takes only events xcb has already read and leaves the socket alone.
void XcbConnection::deliverQueuedEvents() {
    if (connection_ == nullptr) return;
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection_)) deliver(event);
}

void XcbConnection::deliver(xcb_generic_event_t* event) {
    // Owned before the call, so the event is freed even when no handler is set; the handler's
    // reference ends with the call.
    XcbReply<xcb_generic_event_t> owned(event);
    if (handler_) handler_(*owned);
}

} // namespace nimbra::gui
