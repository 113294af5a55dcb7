#include "screenshots/ScreenshotPages.hpp"

#include <QtWidgets/QWidget>

namespace nimbra::screenshots {

std::vector<ScreenshotPage> screenshotPages() {
    return {
        {QStringLiteral("reply"), QSize(900, 0), makeReplyPage},
        {QStringLiteral("overlay-collapsed"), QSize(720, 150), makeOverlayCollapsedPage},
        {QStringLiteral("overlay-expanded"), QSize(720, 520), makeOverlayExpandedPage},
        {QStringLiteral("overlay-controls"), QSize(520, 0), makeOverlayControlsPage},
        {QStringLiteral("console-window"), QSize(1100, 740), makeConsoleWindowPage},
        {QStringLiteral("console-application-menu"), QSize(560, 200), makeApplicationMenuPage},
        {QStringLiteral("console-meeting-menu-idle"), QSize(560, 260), makeMeetingMenuIdlePage},
        {QStringLiteral("console-meeting-menu-recording"), QSize(560, 260), makeMeetingMenuRecordingPage},
        {QStringLiteral("tray-menu-idle"), QSize(420, 360), makeTrayMenuIdlePage},
        {QStringLiteral("tray-menu-recording"), QSize(420, 400), makeTrayMenuRecordingPage},
        {QStringLiteral("look"), QSize(900, 0), makeLookPage},
        {QStringLiteral("update-prompt"), QSize(560, 0), makeUpdatePromptPage},
        {QStringLiteral("update-quit"), QSize(560, 0), makeUpdateQuitPage},
    };
}

} // namespace nimbra::screenshots
