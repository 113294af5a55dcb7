#pragma once

// Keeps a few windows of ours above every other top-level window. The
// guidance panel and card are override-redirect windows: a window manager
// never restacks them, but a window it raises, or another client's
// override-redirect window (a menu, a notification), can still land above
// them. On an X connection of its own this watches the root's children for
// restacking and mapping, and when a viewable window that is not one of ours
// lies above one of ours (or ours are out of order) it raises ours again,
// lowest layer first.
//
//     X11TopStacking::shared().keep(panel, 0);
//     X11TopStacking::shared().keep(card, 1);      // above the panel
//     X11TopStacking::shared().release(panel);     // when it is hidden
//
// Without an X display (or off Qt's xcb platform) it keeps nothing.
//
// Thread-safety: GUI thread only.

#include <cstdint>
#include <memory>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace nimbra::gui {

class XcbConnection;

class X11TopStacking final : public QObject {
    Q_OBJECT

public:
    // One per application, parented to it.
    static X11TopStacking& shared();
    ~X11TopStacking() override;

    // Keeps `window` (a top-level widget) on top while it is kept; higher
    // layers stay above lower ones.
    void keep(QWidget* window, int layer);
    void release(QWidget* window);
    // The same for a window of ours made outside Qt, kept while it is mapped.
    void keep(std::uint32_t window, int layer);
    void release(std::uint32_t window);

    // Whether a viewable window other than ours lies above one of ours, or
    // ours are out of layer order; reads the server's stacking now.
    bool covered();
#if defined(NIMBRA_TESTING_SEAMS)
    // How often ours were raised again (for tests).
    int raisesForTesting() const { return raises_; }
#endif

private:
    X11TopStacking();
    void restacked();
    std::vector<std::uint32_t> orderedWindows() const;

    struct Kept {
        QPointer<QWidget> window;
        int layer = 0;
        std::uint32_t native = 0; // a window made outside Qt
    };
    void keep(Kept kept);
    void raise(const Kept& kept);
    std::unique_ptr<XcbConnection> connection_;
    std::uint32_t root_ = 0;
    std::vector<Kept> kept_;
    int raises_ = 0;
    bool checking_ = false;
    bool again_ = false;
};

} // namespace nimbra::gui
