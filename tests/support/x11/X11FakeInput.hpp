#pragma once

// Mouse buttons pressed through the server's XTEST extension, every press
// and release in one write. A double click is two presses within the
// desktop's double-click interval on the server's clock: a tool that sends
// them one request at a time (`xdotool click --repeat 2`) may be held up
// between them on a loaded machine, and the server then stamps the presses
// too far apart for a double click. Read in one go, they are stamped together.
//
//     ASSERT_EQ(QProcess::execute("xdotool", {"mousemove", "--sync", "820", "420"}), 0);
//     ASSERT_TRUE(nimbra::testing::X11FakeInput::click(1, 2)); // a double click there
//
// Header-only: the binaries that use it already link xcb.

#include <sys/uio.h>

#include <cstdint>
#include <cstdlib>

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace nimbra::testing::X11FakeInput {

// XTEST's FakeInput request (minor opcode 2); xcb fills in the first four bytes.
struct FakeInputRequest {
    std::uint8_t majorOpcode = 0;
    std::uint8_t minorOpcode = 0;
    std::uint16_t length = 0;
    std::uint8_t type = 0;
    std::uint8_t detail = 0;
    std::uint8_t pad0[2] = {};
    std::uint32_t time = 0; // 0: at once
    std::uint32_t root = XCB_NONE;
    std::uint8_t pad1[8] = {};
    std::int16_t rootX = 0;
    std::int16_t rootY = 0;
    std::uint8_t pad2[7] = {};
    std::uint8_t deviceID = 0;
};
static_assert(sizeof(FakeInputRequest) == 36);

// xcb keeps the extension's number here.
inline xcb_extension_t xtestExtension{"XTEST", 0};

// Presses and releases `button` `count` times where the pointer is; true once
// the server of $DISPLAY has handled them all.
inline bool click(std::uint8_t button, int count = 1) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool sent = xcb_connection_has_error(c) == 0;
    if (sent) {
        const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xtestExtension);
        sent = xtest != nullptr && xtest->present != 0;
    }
    constexpr xcb_protocol_request_t fakeInput{1, &xtestExtension, 2, 1};
    for (int i = 0; sent && i < count; ++i)
        for (std::uint8_t type : {std::uint8_t(XCB_BUTTON_PRESS), std::uint8_t(XCB_BUTTON_RELEASE)}) {
            FakeInputRequest request;
            request.type = type;
            request.detail = button;
            // xcb writes its own header into the two parts before the first.
            iovec parts[3] = {{}, {}, {&request, sizeof request}};
            xcb_send_request(c, 0, parts + 2, &fakeInput);
        }
    // The reply to a request after them comes once they are handled; asking
    // for it writes them all at once.
    if (sent) {
        xcb_generic_error_t* error = nullptr;
        auto* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), &error);
        sent = reply != nullptr;
        std::free(reply);
        std::free(error);
    }
    xcb_disconnect(c);
    return sent;
}

} // namespace nimbra::testing::X11FakeInput
