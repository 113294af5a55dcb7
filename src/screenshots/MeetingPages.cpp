// The meeting area's pages that stand without an application model: the
// live transcript of a recording meeting (blocks, a gap and a live line),
// the correction sheet of one line, the delete confirmation and the export
// save dialog.
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTimeZone>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QSplitter>
#include <QtWidgets/QTreeView>

#include "gui/meeting/ExportSaveDialog.hpp"
#include "gui/meeting/MeetingDetailView.hpp"
#include "gui/meeting/TranscriptCorrectionSheet.hpp"
#include "gui/meeting/TranscriptView.hpp"
#include "gui/shell/QtMainExecutor.hpp"
#include "screenshots/ScreenshotPages.hpp"

namespace nimbra::screenshots {

namespace {

SharedList<TimelineEntry> liveTimeline() {
    const auto speech = [](std::string id, double offset, std::string text, std::string source = "Microphone",
                           bool live = false) {
        return TimelineEntry{std::move(id), offset, std::move(text), TimelineEntry::Kind::speech(source, live)};
    };
    return SharedList<TimelineEntry>({
        speech("A1", 2, "Morning, everyone. Let's start with the budget for the next quarter."),
        speech("A2", 9, "Finance sent the draft numbers yesterday, so we can go through them line by line."),
        speech("A3", 18, "Hiring is the largest item; the rest is close to last quarter."),
        speech("B1", 34, "Can we move the tools line into research? It is mostly the same licences.",
               "Computer audio"),
        speech("A4", 41, "Yes, that works. I'll note it for the next version of the sheet."),
        TimelineEntry{"G1", 55, "Transcription paused while capture was paused.", TimelineEntry::Kind::gap()},
        speech("A5", 71, "We're back. Where were we with the hiring plan?"),
        speech("A6", 78, "Two engineers in the first month, and one designer", "Microphone", true),
    });
}

const TimelineEntry& correctedLine() {
    static const TimelineEntry line{"A2", 9, "Finance sent the draft numbers yesterday, so we can go through them line by line.",
                                    TimelineEntry::Kind::speech("Microphone", false)};
    return line;
}

} // namespace

std::unique_ptr<QWidget> makeMeetingTranscriptPage() {
    auto view = std::make_unique<gui::TranscriptView>(nullptr, nullptr, SessionID{UUID::random()}, gui::MeetingPageOptions{});
    view->resize(900, 560);
    view->show(liveTimeline(), CapturePhase::recording);
    return view;
}

std::unique_ptr<QWidget> makeMeetingCorrectionSheetPage() {
    // The sheet's draft lives on a main executor, this GUI thread's, which
    // goes with the sheet; the picture starts no task.
    auto* main = new gui::QtMainExecutor();
    gui::MeetingPageOptions options;
    options.main = main;
    auto sheet = std::make_unique<gui::TranscriptCorrectionSheet>(nullptr, nullptr, SessionID{UUID::random()}, correctedLine(),
                                                                  options, nullptr);
    QObject::connect(sheet.get(), &QObject::destroyed, [main] { delete main; });
    sheet->editor()->setPlainText(
        QStringLiteral("Finance sent the draft numbers on Monday, so we can go through them line by line."));
    return sheet;
}

std::unique_ptr<QWidget> makeMeetingDeleteAlertPage() {
    return std::unique_ptr<QWidget>(gui::MeetingDetailView::makeDeleteAlert(nullptr));
}

std::unique_ptr<QWidget> makeMeetingExportDialogPage() {
    // A Documents folder of earlier exports, the same on every machine
    // (names and times), rather than the renderer's own home.
    const QDir folder(QDir::temp().filePath(QStringLiteral("nimbra-pictures/Documents")));
    folder.mkpath(QStringLiteral("."));
    const QDateTime written(QDate(2025, 12, 19), QTime(16, 40), QTimeZone::utc());
    for (const char* name : {"Budget review.md", "Hiring plan.md", "Launch retro.md", "Weekly sync - Dec 12.md"}) {
        QFile file(folder.filePath(QString::fromUtf8(name)));
        if (!file.open(QIODevice::WriteOnly)) continue;
        file.write("# Notes\n");
        file.flush();
        // Set while open, after the write that would move it.
        file.setFileTime(written, QFileDevice::FileModificationTime);
        file.close();
    }
    auto dialog = std::unique_ptr<QFileDialog>(gui::makeExportSaveDialog(
        nullptr, QStringLiteral("Export Meeting"), QStringLiteral("Weekly sync.md"), true));
    dialog->setDirectory(folder.path());
    dialog->selectFile(QStringLiteral("Weekly sync.md"));
    // Columns and places wide enough for their words (the widget dialog's
    // defaults cut "Computer", the type and the date).
    if (auto* places = dialog->findChild<QSplitter*>(QStringLiteral("splitter"))) places->setSizes({170, 730});
    if (auto* files = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))) {
        const int widths[] = {300, 80, 150, 180};
        for (int column = 0; column < 4; ++column) files->header()->resizeSection(column, widths[column]);
    }
    return dialog;
}

} // namespace nimbra::screenshots
