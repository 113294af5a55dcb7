#pragma once

// The pages `nimbra-screenshots` renders: each a name (the PNG's file name),
// a fixed size in logical pixels (a height of 0: as tall as the content at
// that width; a negative one: the height the page gave itself) and a function that builds the page's
// widget from fixture data. Each view adds its page to `screenshotPages()`.
//
// Thread-safety: GUI thread only.

#include <functional>
#include <memory>
#include <vector>

#include <QtCore/QSize>
#include <QtCore/QString>

class QWidget;

namespace nimbra::screenshots {

struct ScreenshotPage {
    QString name;
    QSize size;
    std::function<std::unique_ptr<QWidget>()> make;
};

std::vector<ScreenshotPage> screenshotPages();

// The pages, one file each.
std::unique_ptr<QWidget> makeReplyPage();
std::unique_ptr<QWidget> makeOverlayCollapsedPage();
std::unique_ptr<QWidget> makeOverlayExpandedPage();
std::unique_ptr<QWidget> makeOverlayControlsPage();
std::unique_ptr<QWidget> makeApplicationMenuPage();
std::unique_ptr<QWidget> makeMeetingMenuIdlePage();
std::unique_ptr<QWidget> makeMeetingMenuRecordingPage();
std::unique_ptr<QWidget> makeTrayMenuIdlePage();
std::unique_ptr<QWidget> makeTrayMenuRecordingPage();
std::unique_ptr<QWidget> makeConsoleQuitBarPage();
std::unique_ptr<QWidget> makeLookPage();
std::unique_ptr<QWidget> makeNotesAreaPendingPage();
std::unique_ptr<QWidget> makeNotesAreaVersionsPage();
std::unique_ptr<QWidget> makeNotesEditorPage();
std::unique_ptr<QWidget> makeEvidenceSheetPage();
std::unique_ptr<QWidget> makeConsoleHomePage();
std::unique_ptr<QWidget> makeConsoleHomeSigningInPage();
std::unique_ptr<QWidget> makeConsoleSessionsSearchPage();
std::unique_ptr<QWidget> makeConsolePreparingPage();
std::unique_ptr<QWidget> makeSignInLandingPage();
std::unique_ptr<QWidget> makeSignInLandingBusyPage();
std::unique_ptr<QWidget> makeSignInLandingSignedOutPage();
std::unique_ptr<QWidget> makeGuidanceClickStepPage();
std::unique_ptr<QWidget> makeGuidanceLookDrawingPage();
std::unique_ptr<QWidget> makeGuidanceDiagramPage();
std::unique_ptr<QWidget> makeMeetingTranscriptPage();
std::unique_ptr<QWidget> makeMeetingCorrectionSheetPage();
std::unique_ptr<QWidget> makeMeetingDeleteAlertPage();
std::unique_ptr<QWidget> makeMeetingExportDialogPage();
std::unique_ptr<QWidget> makeAssistantOverlayNoTargetPage();
std::unique_ptr<QWidget> makeAssistantOverlayStreamingPage();
std::unique_ptr<QWidget> makeAssistantMeetingChatEmptyPage();
std::unique_ptr<QWidget> makeAssistantMeetingChatTurnsPage();
std::unique_ptr<QWidget> makeAssistantCardsPage();
std::unique_ptr<QWidget> makeUpdatePromptPage();
std::unique_ptr<QWidget> makeUpdateQuitPage();

} // namespace nimbra::screenshots
