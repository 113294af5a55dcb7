#include "screenshots/ScreenshotPages.hpp"

#include <QtWidgets/QWidget>

namespace nimbra::screenshots {

std::vector<ScreenshotPage> screenshotPages() {
    return {
        {QStringLiteral("reply"), QSize(900, 0), makeReplyPage},
    };
}

} // namespace nimbra::screenshots
