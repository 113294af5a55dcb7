/*
 * Ties each picture's name to its size and to the function that builds its widget. The table
 * stores the functions without calling them, so asking for the list builds no page; the main
 * program walks it and calls a builder just for the pages it renders. A name both selects a page
 * on the command line and becomes the file name, so names must be unique: a duplicate would
 * overwrite the earlier picture.
 */
#include "screenshots/ScreenshotPages.hpp"

#include <QtWidgets/QWidget>

namespace nimbra::screenshots {

std::vector<ScreenshotPage> screenshotPages() {
    return {
        {QStringLiteral("reply"), QSize(900, 0), makeReplyPage},
        {QStringLiteral("overlay-collapsed"), QSize(720, -1), makeOverlayCollapsedPage},
        {QStringLiteral("overlay-expanded"), QSize(720, -1), makeOverlayExpandedPage},
        {QStringLiteral("overlay-controls"), QSize(520, 0), makeOverlayControlsPage},
        {QStringLiteral("console-application-menu"), QSize(560, 200), makeApplicationMenuPage},
        {QStringLiteral("console-meeting-menu-idle"), QSize(560, 260), makeMeetingMenuIdlePage},
        {QStringLiteral("console-meeting-menu-recording"), QSize(560, 260), makeMeetingMenuRecordingPage},
        {QStringLiteral("tray-menu-idle"), QSize(420, 360), makeTrayMenuIdlePage},
        {QStringLiteral("tray-menu-recording"), QSize(420, 400), makeTrayMenuRecordingPage},
        {QStringLiteral("console-quit-bar"), QSize(720, -1), makeConsoleQuitBarPage},
        {QStringLiteral("look"), QSize(900, 0), makeLookPage},
        {QStringLiteral("notes-area-pending"), QSize(720, 0), makeNotesAreaPendingPage},
        {QStringLiteral("notes-area-versions"), QSize(720, 0), makeNotesAreaVersionsPage},
        {QStringLiteral("notes-editor"), QSize(640, 480), makeNotesEditorPage},
        {QStringLiteral("notes-evidence"), QSize(720, 640), makeEvidenceSheetPage},
        {QStringLiteral("console-home"), QSize(1100, 740), makeConsoleHomePage},
        {QStringLiteral("console-home-signing-in"), QSize(1100, 740), makeConsoleHomeSigningInPage},
        {QStringLiteral("console-sessions-search"), QSize(1100, 740), makeConsoleSessionsSearchPage},
        {QStringLiteral("console-active-preparing"), QSize(1100, 740), makeConsolePreparingPage},
        {QStringLiteral("sign-in-landing"), QSize(1100, 740), makeSignInLandingPage},
        {QStringLiteral("sign-in-landing-busy"), QSize(1100, 740), makeSignInLandingBusyPage},
        {QStringLiteral("sign-in-landing-signed-out"), QSize(1100, 740), makeSignInLandingSignedOutPage},
        {QStringLiteral("guidance-click-step"), QSize(900, 560), makeGuidanceClickStepPage},
        {QStringLiteral("guidance-look-drawing"), QSize(900, 560), makeGuidanceLookDrawingPage},
        {QStringLiteral("guidance-diagram-card"), QSize(900, 560), makeGuidanceDiagramPage},
        {QStringLiteral("meeting-transcript"), QSize(900, 560), makeMeetingTranscriptPage},
        {QStringLiteral("meeting-correction-sheet"), QSize(560, 300), makeMeetingCorrectionSheetPage},
        {QStringLiteral("meeting-delete-alert"), QSize(460, 0), makeMeetingDeleteAlertPage},
        {QStringLiteral("meeting-export-dialog"), QSize(900, 480), makeMeetingExportDialogPage},
        {QStringLiteral("assistant-overlay-no-target"), QSize(720, -1), makeAssistantOverlayNoTargetPage},
        {QStringLiteral("assistant-overlay-streaming"), QSize(720, -1), makeAssistantOverlayStreamingPage},
        {QStringLiteral("assistant-meeting-chat-empty"), QSize(900, 560), makeAssistantMeetingChatEmptyPage},
        {QStringLiteral("assistant-meeting-chat-turns"), QSize(900, 720), makeAssistantMeetingChatTurnsPage},
        {QStringLiteral("assistant-cards"), QSize(720, 0), makeAssistantCardsPage},
        {QStringLiteral("update-prompt"), QSize(560, 0), makeUpdatePromptPage},
        {QStringLiteral("update-quit"), QSize(560, 0), makeUpdateQuitPage},
    };
}

} // namespace nimbra::screenshots
