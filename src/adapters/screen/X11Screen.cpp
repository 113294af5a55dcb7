#include "adapters/screen/X11Screen.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include "adapters/screen/ScreenTextLayout.hpp"
#include "foundation/Text.hpp"

namespace nimbra {
namespace {

constexpr std::size_t maximumMonitors = 64;
constexpr std::uint32_t maximumWindows = 4096;     // longs of a window list
constexpr std::uint32_t maximumTextLongs = 1024;   // 4 KiB of a title or class
constexpr std::size_t maximumChildren = 64;        // children looked into under a frame
constexpr std::size_t maximumShapeRectangles = 256; // of one window's bounding shape
constexpr std::size_t maximumFramePieces = 4096;    // our frames, once cut by what covers them

template <class T>
struct Reply {
    T* value = nullptr;
    explicit Reply(T* v) : value(v) {}
    ~Reply() { std::free(value); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    explicit operator bool() const noexcept { return value != nullptr; }
    T* operator->() const noexcept { return value; }
};

// Replies that carry an error come back as null plus an error we drop: any X
// error answers nothing.
template <class T, class Cookie, class Fetch>
Reply<T> fetch(xcb_connection_t* c, Cookie cookie, Fetch replyFunction) {
    xcb_generic_error_t* error = nullptr;
    T* reply = replyFunction(c, cookie, &error);
    std::free(error);
    return Reply<T>(reply);
}

std::string latin1ToUTF8(const std::string& latin1) {
    std::string out;
    for (unsigned char c : latin1) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// A title as shown to the user: valid UTF-8, control characters (newlines,
// escapes, C1 controls) replaced by spaces, and invisible format characters
// (bidi overrides, zero-width marks) left out, since a label holding them is
// refused as evidence later. Nothing when it is not text at all.
std::optional<std::string> cleanText(std::string_view text) {
    if (!text::isValidUTF8(text)) return std::nullopt;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::string_view scalar = text.substr(i, length);
        i += length;
        const bool c0 = lead < 0x20 || lead == 0x7F;
        const bool c1 = lead == 0xC2 && static_cast<unsigned char>(scalar[1]) < 0xA0; // U+0080 to U+009F
        if (c0 || c1) {
            out.push_back(' ');
        } else if (!text::containsFormatCharacter(scalar)) {
            out.append(scalar);
        }
    }
    return out;
}

// A UTF-8 property read only in part ends inside a character at worst: up
// to three bytes of it are dropped so that the whole characters stay.
std::string_view wholeCharacters(std::string_view bytes, bool cut) {
    if (!cut) return bytes;
    for (std::size_t drop = 0; drop < 4 && drop <= bytes.size(); ++drop)
        if (text::isValidUTF8(bytes.substr(0, bytes.size() - drop))) return bytes.substr(0, bytes.size() - drop);
    return bytes;
}

} // namespace

struct X11Screen::Impl {
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    bool pixelsReadable = false; // 24/32-bit depth, 32 bits a pixel, little-endian
    bool hasSHM = false;
    bool hasMonitors = false;
    bool hasShape = false;
    xcb_atom_t clientListStacking = XCB_ATOM_NONE;
    xcb_atom_t netWMName = XCB_ATOM_NONE;
    xcb_atom_t utf8String = XCB_ATOM_NONE;
    xcb_atom_t netWMPID = XCB_ATOM_NONE;

    // The kept shared-memory segment of grabs; `memory` is null without one.
    struct Segment {
        xcb_shm_seg_t id = 0;
        void* memory = nullptr;
        std::size_t size = 0;
    };
    Segment segment;
    // The bitmap every grab fills; its buffer only grows.
    ScreenBitmap kept;

    ~Impl() {
        releaseSegment();
        if (c) xcb_disconnect(c);
    }

    void releaseSegment() {
        if (!segment.memory) return;
        if (c && !xcb_connection_has_error(c)) {
            xcb_shm_detach(c, segment.id);
            xcb_flush(c);
        }
        shmdt(segment.memory);
        segment = Segment{};
    }

    // A segment of at least `size` bytes attached on both sides, or null.
    // The segment is marked for removal as soon as the server has attached
    // it, so it goes away with its last attachment even if we never get to
    // detach (a crash, a lost connection).
    void* segmentOf(std::size_t size) {
        if (segment.memory && segment.size >= size) return segment.memory;
        releaseSegment();
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) return nullptr;
        void* memory = shmat(id, nullptr, SHM_RDONLY);
        if (memory == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return nullptr;
        }
        const xcb_shm_seg_t seg = xcb_generate_id(c);
        xcb_generic_error_t* error =
            xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(id), 0));
        shmctl(id, IPC_RMID, nullptr);
        if (error) {
            std::free(error);
            shmdt(memory);
            return nullptr;
        }
        segment = Segment{seg, memory, size};
        return memory;
    }

    xcb_atom_t atom(const char* name) const {
        auto reply = fetch<xcb_intern_atom_reply_t>(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                                    xcb_intern_atom_reply);
        return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    }

    struct Property {
        xcb_atom_t type = XCB_ATOM_NONE;
        std::string bytes;
        bool cut = false; // longer than was read
    };

    // A property of `type` (XCB_ATOM_ANY: any) and `format`, at most `longs`
    // 32-bit units of it.
    std::optional<Property> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type, std::uint8_t format,
                                     std::uint32_t longs) const {
        return propertyOf(askProperty(window, name, type, longs), type, format);
    }

    // The same in two halves, so that many windows can be asked at once:
    // the question (nothing for an atom the server does not know), then
    // its answer.
    std::optional<xcb_get_property_cookie_t> askProperty(xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                                                         std::uint32_t longs) const {
        if (name == XCB_ATOM_NONE) return std::nullopt;
        return xcb_get_property(c, 0, window, name, type, 0, longs);
    }
    std::optional<Property> propertyOf(const std::optional<xcb_get_property_cookie_t>& cookie, xcb_atom_t type,
                                       std::uint8_t format) const {
        if (!cookie) return std::nullopt;
        auto reply = fetch<xcb_get_property_reply_t>(c, *cookie, xcb_get_property_reply);
        if (!reply || reply->type == XCB_ATOM_NONE || reply->format != format) return std::nullopt;
        if (type != XCB_ATOM_ANY && reply->type != type) return std::nullopt;
        const int length = xcb_get_property_value_length(reply.value);
        if (length < 0) return std::nullopt;
        const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.value));
        return Property{reply->type, std::string(bytes, bytes + length), reply->bytes_after > 0};
    }

    // _NET_WM_NAME, else WM_NAME (Latin-1 or UTF-8); one that is not text
    // gives way to the next.
    std::optional<std::string> title(xcb_window_t window) const {
        if (auto name = property(window, netWMName, utf8String, 8, maximumTextLongs))
            if (auto clean = cleanText(wholeCharacters(name->bytes, name->cut))) return clean;
        if (auto name = property(window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 8, maximumTextLongs)) {
            if (name->type == XCB_ATOM_STRING) return cleanText(latin1ToUTF8(name->bytes));
            if (name->type == utf8String) return cleanText(wholeCharacters(name->bytes, name->cut));
        }
        return std::nullopt;
    }

    std::optional<std::int32_t> processID(xcb_window_t window) const {
        return processIDOf(property(window, netWMPID, XCB_ATOM_CARDINAL, 32, 1));
    }
    static std::optional<std::int32_t> processIDOf(const std::optional<Property>& value) {
        if (!value || value->bytes.size() != 4 || value->cut) return std::nullopt;
        std::uint32_t pid = 0;
        std::memcpy(&pid, value->bytes.data(), 4);
        if (pid == 0 || pid > 0x7fffffffu) return std::nullopt;
        return static_cast<std::int32_t>(pid);
    }

    // WM_CLASS holds "instance\0class\0".
    std::optional<std::string> windowClass(xcb_window_t window) const {
        return windowClassOf(property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, maximumTextLongs));
    }
    static std::optional<std::string> windowClassOf(const std::optional<Property>& value) {
        if (!value) return std::nullopt;
        const std::string& both = value->bytes;
        const std::size_t split = both.find('\0');
        if (split == std::string::npos) return std::nullopt;
        std::string cls = both.substr(split + 1);
        if (const std::size_t end = cls.find('\0'); end != std::string::npos) cls.resize(end);
        if (cls.empty()) return std::nullopt;
        return cleanText(latin1ToUTF8(cls));
    }

    bool viewable(xcb_window_t window) const {
        auto attributes = fetch<xcb_get_window_attributes_reply_t>(c, xcb_get_window_attributes(c, window),
                                                                   xcb_get_window_attributes_reply);
        return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    std::vector<xcb_window_t> children(xcb_window_t window, std::size_t limit) const {
        auto tree = fetch<xcb_query_tree_reply_t>(c, xcb_query_tree(c, window), xcb_query_tree_reply);
        if (!tree) return {};
        const xcb_window_t* list = xcb_query_tree_children(tree.value);
        const int count = xcb_query_tree_children_length(tree.value);
        return std::vector<xcb_window_t>(list, list + std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), limit));
    }

    std::optional<X11Window> describe(xcb_window_t id) const {
        auto geometry = fetch<xcb_get_geometry_reply_t>(c, xcb_get_geometry(c, id), xcb_get_geometry_reply);
        auto origin = fetch<xcb_translate_coordinates_reply_t>(c, xcb_translate_coordinates(c, id, screen->root, 0, 0),
                                                               xcb_translate_coordinates_reply);
        if (!geometry || !origin) return std::nullopt;
        X11Window window;
        window.id = id;
        window.frame = ScreenRect{static_cast<double>(origin->dst_x), static_cast<double>(origin->dst_y),
                                  static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
        window.viewable = viewable(id);
        window.title = title(id);
        window.processID = processID(id);
        window.windowClass = windowClass(id);
        return window;
    }
};

std::optional<X11Screen> X11Screen::open(const char* display) {
    auto impl = std::make_unique<Impl>();
    int screenNumber = 0;
    impl->c = xcb_connect(display, &screenNumber);
    if (!impl->c || xcb_connection_has_error(impl->c)) return std::nullopt;
    const xcb_setup_t* setup = xcb_get_setup(impl->c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return std::nullopt;
    impl->screen = it.data;

    // Pixels are read as B, G, R, X: a 24- or 32-bit root on 32-bit pixels in
    // least-significant-byte-first order. Other servers are refused.
    if (setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST &&
        (impl->screen->root_depth == 24 || impl->screen->root_depth == 32)) {
        for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
            if (f.data->depth == impl->screen->root_depth && f.data->bits_per_pixel == 32 &&
                f.data->scanline_pad == 32)
                impl->pixelsReadable = true;
    }

    // A request of an extension that the server lacks closes the whole
    // connection (XCB_CONN_CLOSED_EXT_NOTSUPPORTED), so each one is asked
    // about first; without it the plain-protocol fallback serves.
    auto present = [c = impl->c](xcb_extension_t* extension) {
        const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, extension);
        return data != nullptr && data->present != 0;
    };
    if (present(&xcb_shm_id) && fetch<xcb_shm_query_version_reply_t>(impl->c, xcb_shm_query_version(impl->c),
                                                                     xcb_shm_query_version_reply))
        impl->hasSHM = true;
    impl->hasShape = present(&xcb_shape_id) && fetch<xcb_shape_query_version_reply_t>(
                                                   impl->c, xcb_shape_query_version(impl->c), xcb_shape_query_version_reply);
    if (present(&xcb_randr_id))
        if (auto randr = fetch<xcb_randr_query_version_reply_t>(impl->c, xcb_randr_query_version(impl->c, 1, 5),
                                                                xcb_randr_query_version_reply))
            impl->hasMonitors = randr->major_version > 1 || (randr->major_version == 1 && randr->minor_version >= 5);

    impl->clientListStacking = impl->atom("_NET_CLIENT_LIST_STACKING");
    impl->netWMName = impl->atom("_NET_WM_NAME");
    impl->utf8String = impl->atom("UTF8_STRING");
    impl->netWMPID = impl->atom("_NET_WM_PID");
    return X11Screen(std::move(impl));
}

X11Screen::X11Screen(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Screen::X11Screen(X11Screen&&) noexcept = default;
X11Screen& X11Screen::operator=(X11Screen&&) noexcept = default;
X11Screen::~X11Screen() = default;

bool X11Screen::isBroken() const { return xcb_connection_has_error(impl_->c) != 0; }
xcb_connection_t* X11Screen::connection() const noexcept { return impl_->c; }
std::uint32_t X11Screen::root() const noexcept { return impl_->screen->root; }

ScreenRect X11Screen::rootFrame() const noexcept {
    return ScreenRect{0, 0, static_cast<double>(impl_->screen->width_in_pixels),
                      static_cast<double>(impl_->screen->height_in_pixels)};
}

std::vector<X11Monitor> X11Screen::monitors() const {
    std::vector<X11Monitor> list;
    if (impl_->hasMonitors) {
        auto reply = fetch<xcb_randr_get_monitors_reply_t>(impl_->c, xcb_randr_get_monitors(impl_->c, root(), 1),
                                                           xcb_randr_get_monitors_reply);
        if (reply)
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.value); it.rem && list.size() < maximumMonitors;
                 xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t* info = it.data;
                X11Monitor monitor;
                monitor.number = xcb_randr_monitor_info_outputs_length(info) > 0
                                     ? xcb_randr_monitor_info_outputs(info)[0]
                                     : info->name;
                monitor.frame = ScreenRect{static_cast<double>(info->x), static_cast<double>(info->y),
                                           static_cast<double>(info->width), static_cast<double>(info->height)};
                monitor.primary = info->primary != 0;
                if (monitor.number != 0) list.push_back(monitor);
            }
        if (!list.empty()) return list;
    }
    list.push_back(X11Monitor{1, rootFrame(), true});
    return list;
}

std::optional<ScreenPoint> X11Screen::pointer() const {
    auto reply = fetch<xcb_query_pointer_reply_t>(impl_->c, xcb_query_pointer(impl_->c, root()), xcb_query_pointer_reply);
    if (!reply || !reply->same_screen) return std::nullopt;
    return ScreenPoint{static_cast<double>(reply->root_x), static_cast<double>(reply->root_y)};
}

std::vector<X11Window> X11Screen::windows() const {
    std::vector<xcb_window_t> ids;
    if (auto list = impl_->property(root(), impl_->clientListStacking, XCB_ATOM_WINDOW, 32, maximumWindows)) {
        const std::string& bytes = list->bytes;
        ids.resize(bytes.size() / 4);
        // A window manager with nothing to manage lists no window: no copy
        // into an empty vector's null data.
        if (!ids.empty()) std::memcpy(ids.data(), bytes.data(), ids.size() * 4);
    } else {
        ids = impl_->children(root(), maximumWindows);
    }
    std::vector<X11Window> windows;
    for (xcb_window_t id : ids)
        if (auto window = impl_->describe(id)) windows.push_back(std::move(*window));
    return windows;
}

std::vector<X11Window> X11Screen::unmanagedWindows() const {
    // Without a window manager's list, `windows()` already holds them.
    if (!impl_->property(root(), impl_->clientListStacking, XCB_ATOM_WINDOW, 32, 1)) return {};
    const std::vector<xcb_window_t> children = impl_->children(root(), maximumWindows);
    // One round trip for every child's attributes, not one each.
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    cookies.reserve(children.size());
    for (xcb_window_t child : children) cookies.push_back(xcb_get_window_attributes(impl_->c, child));
    std::vector<xcb_window_t> unmanaged;
    for (std::size_t i = 0; i < children.size(); ++i) {
        auto attributes = fetch<xcb_get_window_attributes_reply_t>(impl_->c, cookies[i], xcb_get_window_attributes_reply);
        // An input-only window shows nothing.
        if (attributes && attributes->override_redirect && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
            attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT)
            unmanaged.push_back(children[i]);
    }
    std::vector<X11Window> windows;
    for (xcb_window_t id : unmanaged)
        if (auto window = impl_->describe(id)) windows.push_back(std::move(*window));
    return windows;
}

std::optional<X11Window> X11Screen::window(std::uint32_t id) const {
    if (id == 0 || id == root()) return std::nullopt;
    return impl_->describe(id);
}

std::vector<ScreenRect> X11Screen::ownTopLevelFrames(std::int32_t processID, const std::string& windowClass,
                                                     const std::vector<std::uint32_t>& exempt) const {
    xcb_connection_t* const c = impl_->c;
    const auto isExempt = [&](xcb_window_t w) { return std::find(exempt.begin(), exempt.end(), w) != exempt.end(); };

    // The step watch asks this on every sample, so each question goes to
    // every window at once and the replies are collected afterwards: a
    // handful of round trips in all, not several per window.
    struct OwnerQuestion {
        std::optional<xcb_get_property_cookie_t> pid, cls;
    };
    const auto askOwner = [&](xcb_window_t w) {
        return OwnerQuestion{impl_->askProperty(w, impl_->netWMPID, XCB_ATOM_CARDINAL, 1),
                             windowClass.empty() ? std::nullopt
                                                 : impl_->askProperty(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING,
                                                                      maximumTextLongs)};
    };
    const auto answersOwn = [&](const OwnerQuestion& question) {
        const bool byProcess = impl_->processIDOf(impl_->propertyOf(question.pid, XCB_ATOM_CARDINAL, 32)) == processID;
        const bool byClass =
            question.cls && impl_->windowClassOf(impl_->propertyOf(question.cls, XCB_ATOM_STRING, 8)) == windowClass;
        return byProcess || byClass;
    };

    // 1. Every top-level window (the root's children, bottom to top): its
    //    state, its place and whether it says it is ours.
    struct Top {
        xcb_window_t id = 0;
        bool shown = false;    // viewable and not exempt
        bool drawing = false;  // input-output: it puts pixels on the screen
        std::optional<ScreenRect> frame;
        ScreenPoint origin;    // where its inside begins, for its shape
        bool own = false;
        bool holdsExempt = false;
    };
    const std::vector<xcb_window_t> ids = impl_->children(root(), maximumWindows);
    std::vector<xcb_get_window_attributes_cookie_t> attributeCookies;
    std::vector<xcb_get_geometry_cookie_t> geometryCookies;
    std::vector<OwnerQuestion> ownerQuestions;
    attributeCookies.reserve(ids.size());
    geometryCookies.reserve(ids.size());
    ownerQuestions.reserve(ids.size());
    for (xcb_window_t id : ids) {
        attributeCookies.push_back(xcb_get_window_attributes(c, id));
        geometryCookies.push_back(xcb_get_geometry(c, id));
        ownerQuestions.push_back(askOwner(id));
    }
    std::vector<Top> tops(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        Top& top = tops[i];
        top.id = ids[i];
        auto attributes = fetch<xcb_get_window_attributes_reply_t>(c, attributeCookies[i], xcb_get_window_attributes_reply);
        auto geometry = fetch<xcb_get_geometry_reply_t>(c, geometryCookies[i], xcb_get_geometry_reply);
        top.own = answersOwn(ownerQuestions[i]);
        top.shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && !isExempt(top.id);
        top.drawing = attributes && attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
        if (geometry) {
            const double border = geometry->border_width;
            top.frame = ScreenRect{static_cast<double>(geometry->x), static_cast<double>(geometry->y),
                                   geometry->width + 2 * border, geometry->height + 2 * border};
            top.origin = ScreenPoint{geometry->x + border, geometry->y + border};
        }
    }

    // 2. Under a window manager the client sits inside a frame window: the
    //    children of every shown frame that does not say it is ours.
    std::vector<std::size_t> framed;
    std::vector<xcb_query_tree_cookie_t> treeCookies;
    for (std::size_t i = 0; i < tops.size(); ++i) {
        if (!tops[i].shown || tops[i].own) continue;
        framed.push_back(i);
        treeCookies.push_back(xcb_query_tree(c, tops[i].id));
    }
    std::vector<std::vector<xcb_window_t>> inner(framed.size());
    for (std::size_t k = 0; k < framed.size(); ++k) {
        auto tree = fetch<xcb_query_tree_reply_t>(c, treeCookies[k], xcb_query_tree_reply);
        if (!tree) continue;
        const xcb_window_t* list = xcb_query_tree_children(tree.value);
        const int count = xcb_query_tree_children_length(tree.value);
        inner[k].assign(list, list + std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), maximumChildren));
    }
    std::vector<std::vector<OwnerQuestion>> innerQuestions(framed.size());
    for (std::size_t k = 0; k < framed.size(); ++k)
        for (xcb_window_t child : inner[k]) innerQuestions[k].push_back(askOwner(child));
    for (std::size_t k = 0; k < framed.size(); ++k) {
        Top& top = tops[framed[k]];
        // Every reply is collected, even past the child that decides.
        for (std::size_t j = 0; j < inner[k].size(); ++j) {
            const bool own = answersOwn(innerQuestions[k][j]);
            if (top.own || top.holdsExempt) continue;
            if (isExempt(inner[k][j])) {
                top.holdsExempt = true;
            } else if (own) {
                top.own = true;
            }
        }
    }

    // 3. What another program's window draws: its bounding shape where it
    //    has one (a round clock, a shaped notification), else its frame. It
    //    matters only above our lowest window.
    const auto lowestOwn = std::find_if(tops.begin(), tops.end(), [](const Top& top) {
        return top.shown && !top.holdsExempt && top.own && top.frame;
    });
    std::vector<std::size_t> covering;
    std::vector<xcb_shape_get_rectangles_cookie_t> shapeCookies;
    for (auto it = lowestOwn; it != tops.end(); ++it) {
        if (!it->shown || it->holdsExempt || it->own || !it->drawing || !it->frame) continue;
        covering.push_back(static_cast<std::size_t>(it - tops.begin()));
        if (impl_->hasShape) shapeCookies.push_back(xcb_shape_get_rectangles(c, it->id, XCB_SHAPE_SK_BOUNDING));
    }
    std::vector<std::vector<ScreenRect>> drawn(tops.size());
    for (std::size_t k = 0; k < covering.size(); ++k) {
        const Top& top = tops[covering[k]];
        std::vector<ScreenRect>& pieces = drawn[covering[k]];
        if (impl_->hasShape) {
            auto shape = fetch<xcb_shape_get_rectangles_reply_t>(c, shapeCookies[k], xcb_shape_get_rectangles_reply);
            if (shape) {
                const xcb_rectangle_t* list = xcb_shape_get_rectangles_rectangles(shape.value);
                const int count = std::max(xcb_shape_get_rectangles_rectangles_length(shape.value), 0);
                // Past the bound, the rest of the shape hides nothing of
                // ours: what stays black is ours anyway.
                for (int r = 0; r < count && pieces.size() < maximumShapeRectangles; ++r)
                    if (list[r].width > 0 && list[r].height > 0)
                        pieces.push_back(ScreenRect{top.origin.x + list[r].x, top.origin.y + list[r].y,
                                                    static_cast<double>(list[r].width),
                                                    static_cast<double>(list[r].height)});
                continue;
            }
        }
        pieces.push_back(*top.frame);
    }

    // 4. Bottom to top: a window of ours adds its frame; a window of someone
    //    else's lying over ours shows on the screen, so it shows in the
    //    capture: only what it leaves of our frames is covered. Its depth
    //    says nothing: a 32-bit window is as opaque as it paints itself, and
    //    programs that ask for one under a compositor paint most of it
    //    opaque. One that draws nothing (input only) hides nothing of ours.
    std::vector<ScreenRect> frames;
    for (std::size_t i = 0; i < tops.size(); ++i) {
        const Top& top = tops[i];
        if (!top.shown || top.holdsExempt || !top.frame) continue;
        if (top.own) {
            frames.push_back(*top.frame);
            continue;
        }
        for (const ScreenRect& cover : drawn[i]) {
            std::vector<ScreenRect> left;
            for (const ScreenRect& piece : frames)
                for (const ScreenRect& part : ScreenTextLayoutPolicy::subtract(piece, cover)) left.push_back(part);
            // A shape of many small parts could split our frames without
            // end; past the bound the rest of it is left black.
            if (left.size() > maximumFramePieces) break;
            frames = std::move(left);
        }
    }
    return frames;
}

ScreenRect X11Screen::visiblePart(const ScreenRect& rect) const noexcept {
    const ScreenRect bounds = rootFrame();
    const double x0 = std::max(std::floor(rect.minX()), bounds.minX());
    const double y0 = std::max(std::floor(rect.minY()), bounds.minY());
    const double x1 = std::min(std::ceil(rect.maxX()), bounds.maxX());
    const double y1 = std::min(std::ceil(rect.maxY()), bounds.maxY());
    if (!(x1 > x0) || !(y1 > y0)) return ScreenRect{x0, y0, 0, 0};
    return ScreenRect{x0, y0, x1 - x0, y1 - y0};
}

ScreenBitmap* X11Screen::grab(const ScreenRect& rect) const {
    if (!impl_->pixelsReadable) return nullptr;
    const ScreenRect part = visiblePart(rect);
    if (!(part.width > 0) || !(part.height > 0)) return nullptr;
    const auto x = static_cast<std::int16_t>(part.x), y = static_cast<std::int16_t>(part.y);
    const auto w = static_cast<std::uint16_t>(part.width), h = static_cast<std::uint16_t>(part.height);
    const std::size_t size = static_cast<std::size_t>(w) * h * 4;

    // `assign` over the kept buffer reuses its capacity: no allocation and
    // no fresh pages once the largest grab has been made.
    ScreenBitmap& bitmap = impl_->kept;
    const auto fill = [&](const std::uint8_t* bytes) {
        bitmap.width = w;
        bitmap.height = h;
        bitmap.pixels.assign(bytes, bytes + size);
        return &bitmap;
    };
    if (impl_->hasSHM) {
        if (const void* memory = impl_->segmentOf(size)) {
            auto reply = fetch<xcb_shm_get_image_reply_t>(
                impl_->c,
                xcb_shm_get_image(impl_->c, root(), x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, impl_->segment.id, 0),
                xcb_shm_get_image_reply);
            if (reply && reply->size == size) return fill(static_cast<const std::uint8_t*>(memory));
            // A segment the server no longer reads into is not kept.
            impl_->releaseSegment();
        }
    }
    auto image = fetch<xcb_get_image_reply_t>(
        impl_->c, xcb_get_image(impl_->c, XCB_IMAGE_FORMAT_Z_PIXMAP, root(), x, y, w, h, ~0u), xcb_get_image_reply);
    if (!image || xcb_get_image_data_length(image.value) < 0 ||
        static_cast<std::size_t>(xcb_get_image_data_length(image.value)) != size)
        return nullptr;
    return fill(xcb_get_image_data(image.value));
}

void blackOut(ScreenBitmap& bitmap, const ScreenRect& origin, const std::vector<ScreenRect>& frames) {
    for (const ScreenRect& frame : frames) {
        const double x0 = std::floor(frame.minX() - origin.minX());
        const double y0 = std::floor(frame.minY() - origin.minY());
        const double x1 = std::ceil(frame.maxX() - origin.minX());
        const double y1 = std::ceil(frame.maxY() - origin.minY());
        const double left = std::clamp(x0, 0.0, static_cast<double>(bitmap.width));
        const double top = std::clamp(y0, 0.0, static_cast<double>(bitmap.height));
        const double right = std::clamp(x1, 0.0, static_cast<double>(bitmap.width));
        const double bottom = std::clamp(y1, 0.0, static_cast<double>(bitmap.height));
        bitmap.fillRect(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                        static_cast<int>(bottom - top), 0x000000);
    }
}

} // namespace nimbra
