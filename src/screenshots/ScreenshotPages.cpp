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
        {QStringLiteral("assistant-overlay-no-target"), QSize(720, 150), makeAssistantOverlayNoTargetPage},
        {QStringLiteral("assistant-overlay-streaming"), QSize(720, 520), makeAssistantOverlayStreamingPage},
        {QStringLiteral("assistant-meeting-chat-empty"), QSize(900, 560), makeAssistantMeetingChatEmptyPage},
        {QStringLiteral("assistant-meeting-chat-turns"), QSize(900, 720), makeAssistantMeetingChatTurnsPage},
        {QStringLiteral("assistant-cards"), QSize(720, 0), makeAssistantCardsPage},
    };
}

} // namespace nimbra::screenshots
