#include "screenshots/ScreenshotPages.hpp"

#include <QtWidgets/QWidget>

namespace nimbra::screenshots {

std::vector<ScreenshotPage> screenshotPages() {
    return {
        {QStringLiteral("reply"), QSize(900, 0), makeReplyPage},
        {QStringLiteral("overlay-collapsed"), QSize(720, 150), makeOverlayCollapsedPage},
        {QStringLiteral("overlay-expanded"), QSize(720, 520), makeOverlayExpandedPage},
        {QStringLiteral("overlay-controls"), QSize(520, 0), makeOverlayControlsPage},
        {QStringLiteral("look"), QSize(900, 0), makeLookPage},
    };
}

} // namespace nimbra::screenshots
