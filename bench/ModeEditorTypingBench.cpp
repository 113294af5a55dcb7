// Main-thread cost of one character typed at the end of a mode's
// instructions in the AI Modes page: the key event into the instructions
// editor, the draft update in the mode library model (published through the
// work gate), and the page's refresh that follows. Two pages run in the same
// loop, one over instructions of 1,024 bytes and one over 32,768 bytes
// (lines of about 100 bytes); each round types "x" and then Backspace, so
// the text keeps its size. Goal: the large page's time per key at most 2
// times the small page's ("ratio").
//
// The second run types "é" into text with one "—" per line: a small page
// (1,024 bytes, no reference files), a page of 32,768 bytes without files
// and one of 32,768 bytes beside five reference files filling the mode's
// 128 KiB of document text (five of 32 KiB would pass it), and,
// as the floor, a bare text editor holding the same 32,768 bytes: what
// appending the character to the text costs Qt alone. Goals: the page with
// the files at most 2 times the bare editor per key, and flat in the
// documents' sizes (with / without the files at most 1.2).

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <QtGui/QKeyEvent>
#include <QtWidgets/QPlainTextEdit>

#include "appcore/modes/ModeLibraryModel.hpp"
#include "foundation/async/MainExecutor.hpp"
#include "gui/modes/ModeEditorPane.hpp"
#include "gui/modes/ModesView.hpp"
#include "GuiBenchMain.hpp"

namespace nimbra {
namespace {

constexpr Date benchDate{790'000'000};

// The saved library in memory: one mode with the given instructions.
class MemoryModeRepository final : public ModeLibraryRepository {
public:
    explicit MemoryModeRepository(AssistantModeLibrary library) : library_(std::move(library)) {}
    boost::asio::awaitable<AssistantModeLibrary> load(CancellationToken) override { co_return library_; }
    boost::asio::awaitable<void> save(AssistantModeLibrary library, std::uint64_t, CancellationToken) override {
        library_ = std::move(library);
        co_return;
    }

private:
    AssistantModeLibrary library_;
};

std::string instructionsOf(std::size_t bytes, bool accented = false) {
    const std::string line = accented
                                 ? "Answer in short sentences \u2014 name the owner of every task, keep numbers exact.\n"
                                 : "Answer in short sentences, name the owner of every task, and keep numbers exact.\n";
    std::string text;
    while (text.size() < bytes) text += line;
    // Cut at a line so no character is split.
    text.resize(bytes - bytes % line.size());
    while (text.size() < bytes) text.push_back('.');
    return text;
}

AssistantModeDocument documentOf(const UUID& modeID, std::size_t bytes, int index) {
    AssistantModeDocument document;
    document.id = UUID::random();
    document.modeID = modeID;
    document.fileName = "Reference " + std::to_string(index) + ".md";
    document.format = AssistantModeDocumentFormat::utf8Text;
    document.extractedText = instructionsOf(bytes, true);
    document.sourceByteCount = static_cast<std::int64_t>(bytes);
    document.sourceSHA256 = std::string(64, 'a');
    document.included = index % 2 == 0;
    document.extraction.extractor = "bench 1";
    return document;
}

struct Page {
    std::shared_ptr<ModeLibraryModel> library;
    std::unique_ptr<gui::ModesPage> page;
    QPlainTextEdit* editor = nullptr;
};

Page makePage(ManualMainExecutor& main, std::size_t bytes, bool accented = false, int documents = 0) {
    AssistantModeRecord mode;
    mode.id = UUID::random();
    mode.name = "Bench " + std::to_string(bytes);
    mode.instructions = instructionsOf(bytes, accented);
    mode.createdAt = benchDate;
    mode.updatedAt = benchDate;
    // Five files of 32 KiB would pass the mode's limit of document text:
    // they fill it (26 KiB each).
    for (int index = 0; index < documents; ++index)
        mode.documents.push_back(
            documentOf(mode.id, AssistantModeLimits::maximumModeExtractedTextBytes / static_cast<std::size_t>(documents),
                       index));
    AssistantModeLibrary saved;
    saved.revision = 1;
    saved.modes.push_back(mode);
    Page made;
    made.library = ModeLibraryModel::make(main, std::make_shared<MemoryModeRepository>(saved), nullptr,
                                          std::make_shared<ApplicationWorkGate>());
    boost::asio::co_spawn(main.executor(), made.library->initialize(), boost::asio::detached);
    main.runUntilIdle();
    (void)made.library->select(mode.id);
    main.runUntilIdle();
    made.page = std::make_unique<gui::ModesPage>(std::weak_ptr<AppAssistantViews>(), made.library, main,
                                                 gui::ModesViewOptions{});
    made.page->resize(1100, 760);
    made.page->show();
    made.page->refresh();
    made.editor = made.page->editor()->instructionsEditor();
    made.editor->setFocus();
    made.editor->moveCursor(QTextCursor::End);
    return made;
}

void press(QWidget* target, int key, const QString& text) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &up);
}

// One key: the event, the model's update, the page's refresh.
// The same key into a bare editor: Qt's own cost of the change.
double timedBareKey(QPlainTextEdit& editor, int key, const QString& text) {
    const auto start = std::chrono::steady_clock::now();
    press(&editor, key, text);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

double timedKey(ManualMainExecutor& main, Page& page, int key, const QString& text) {
    const auto start = std::chrono::steady_clock::now();
    press(page.editor, key, text);
    main.runUntilIdle();
    page.page->refresh();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

void BM_TypeAtTheEndOfInstructions(benchmark::State& state) {
    ManualMainExecutor main;
    Page small = makePage(main, 1024);
    Page large = makePage(main, 32'768);
    double smallMicros = 0;
    double largeMicros = 0;
    std::int64_t keys = 0;
    for (auto _ : state) {
        for (Page* page : {&small, &large}) {
            double& total = page == &small ? smallMicros : largeMicros;
            total += timedKey(main, *page, Qt::Key_X, QStringLiteral("x"));
            total += timedKey(main, *page, Qt::Key_Backspace, QString());
        }
        keys += 2;
    }
    if (small.library->draft()->instructions.size() != 1024 || large.library->draft()->instructions.size() != 32'768) {
        state.SkipWithError("the typing did not reach the drafts");
    }
    state.counters["small_us_per_key"] = smallMicros / static_cast<double>(keys);
    state.counters["large_us_per_key"] = largeMicros / static_cast<double>(keys);
    const double ratio = smallMicros > 0 ? largeMicros / smallMicros : 0;
    state.counters["ratio"] = ratio;
    std::printf("ASCII, 32 KiB / 1 KiB per key: %.2f (goal <= 2) %s\n", ratio, ratio <= 2 ? "MET" : "MISSED");
    small.page.reset();
    large.page.reset();
    small.library->quit();
    large.library->quit();
    main.runUntilIdle();
}
BENCHMARK(BM_TypeAtTheEndOfInstructions)->Unit(benchmark::kMicrosecond)->Iterations(600);

void BM_TypeAccentedBesideReferenceFiles(benchmark::State& state) {
    ManualMainExecutor main;
    Page small = makePage(main, 1024, true);
    Page bare = makePage(main, 32'768, true);
    Page large = makePage(main, 32'768, true, static_cast<int>(AssistantModeLimits::maximumDocumentsPerMode));
    if (!large.library->draft() || large.library->draft()->documents.size() != 5) {
        state.SkipWithError("the reference files were not loaded");
        return;
    }
    // The floor: a bare editor of the page's width and font.
    QPlainTextEdit editor;
    editor.setFont(large.editor->font());
    editor.resize(large.editor->size());
    editor.setPlainText(QString::fromStdString(instructionsOf(32'768, true)));
    editor.show();
    editor.setFocus();
    editor.moveCursor(QTextCursor::End);
    QApplication::processEvents();
    double micros[4] = {0, 0, 0, 0};
    std::int64_t keys = 0;
    for (auto _ : state) {
        int index = 0;
        for (Page* page : {&small, &bare, &large}) {
            micros[index] += timedKey(main, *page, Qt::Key_Eacute, QStringLiteral("\u00e9"));
            micros[index] += timedKey(main, *page, Qt::Key_Backspace, QString());
            ++index;
        }
        micros[3] += timedBareKey(editor, Qt::Key_Eacute, QStringLiteral("\u00e9"));
        micros[3] += timedBareKey(editor, Qt::Key_Backspace, QString());
        keys += 2;
    }
    for (Page* page : {&small, &bare, &large}) {
        if (page->library->draft()->instructions != instructionsOf(page == &small ? 1024 : 32'768, true))
            state.SkipWithError("the typing did not reach the drafts");
    }
    if (editor.toPlainText().toStdString() != instructionsOf(32'768, true))
        state.SkipWithError("the typing did not reach the bare editor");
    double perKey[4];
    for (int i = 0; i < 4; ++i) perKey[i] = micros[i] / static_cast<double>(keys);
    state.counters["small_us_per_key"] = perKey[0];
    state.counters["large_us_per_key"] = perKey[1];
    state.counters["files_us_per_key"] = perKey[2];
    state.counters["editor_us_per_key"] = perKey[3];
    const double ratio = perKey[3] > 0 ? perKey[2] / perKey[3] : 0;
    const double flat = perKey[1] > 0 ? perKey[2] / perKey[1] : 0;
    state.counters["ratio"] = ratio;
    std::printf("accented, 32 KiB with five files / the bare editor per key: %.2f (goal <= 2) %s; "
                "with / without the files: %.2f (goal <= 1.2) %s; 32 KiB / 1 KiB: %.2f\n",
                ratio, ratio <= 2 ? "MET" : "MISSED", flat, flat <= 1.2 ? "MET" : "MISSED",
                perKey[0] > 0 ? perKey[1] / perKey[0] : 0);
    for (Page* page : {&small, &bare, &large}) page->page.reset();
    for (Page* page : {&small, &bare, &large}) page->library->quit();
    main.runUntilIdle();
}
BENCHMARK(BM_TypeAccentedBesideReferenceFiles)->Unit(benchmark::kMicrosecond)->Iterations(300);

} // namespace
} // namespace nimbra

NIMBRA_GUI_BENCHMARK_MAIN();
