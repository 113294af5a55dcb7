// How many views one transcript snapshot wakes while a meeting records, and
// what the snapshot costs through the event loop with those views open.
//
// The views are the ones a user has open during a recording: the console
// window with every pane registered as the program registers them, showing
// either Home or the live meeting's page (with its sidebar), and the
// overlay's content beside it, all over one application model whose meeting
// records (20 finished meetings of 200 lines in its list, the live one
// starting at 300 lines). Each snapshot brings one new final line of speech
// (accented, Cyrillic and Japanese text) and two new unfinished ones; it is
// posted to the Qt main executor as the observation task posts it, and the
// event loop then runs until the model's change notifications, the views'
// refreshes and their repaints are done.
//
// Counted per snapshot: the refresh handlers every change signal of the
// process delivered (`ObjectWillChange::refreshCalls()`: a merged
// subscription counts once, however many of its areas announced), less the
// same count before any view was built (the model's own subscribers and
// relays): the views woken.
//
// Goal: only the views that show what such a snapshot changes wake (their
// number in the built UI comes from the table `knownViews` below).
// Prints the figure beside the goal with MET or MISSED and exits non-zero
// when a page misses it. The row's time is one snapshot through the event
// loop, views and repaint included (`paints/snapshot` counts the widgets'
// paint events); `us_noViews` is the same before the views were built.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <QtCore/QEvent>
#include <QtWidgets/QApplication>

#include "appcore/app/AppModel.hpp"
#include "application/session/SessionCoordinator.hpp"
#include "gui/assistant/AssistantNotesPanes.hpp"
#include "gui/assistant/AssistantPanes.hpp"
#include "gui/assistant/OverlayView.hpp"
#include "gui/console/ConsolePanes.hpp"
#include "gui/console/ConsoleView.hpp"
#include "gui/console/ConsoleWindow.hpp"
#include "gui/meeting/MeetingDetailView.hpp"
#include "gui/meeting/MeetingPanes.hpp"
#include "gui/modes/ModesPanes.hpp"
#include "gui/settings/AudioSetupPanes.hpp"
#include "gui/settings/SettingsPanes.hpp"
#include "gui/shell/QtMainExecutor.hpp"
#include "AppModelBenchFixtures.hpp"
#include "GuiBenchMain.hpp"
#include "support/app/AppModelTestAccess.hpp"

namespace nimbra {
namespace {

using Stopwatch = std::chrono::steady_clock;

// The one place the bench hands the model a coordinator snapshot, as the
// model's observation task does.
void receiveSnapshot(AppModel& model, const CoordinatorSnapshot& snapshot) {
    AppModelTestAccess::receive(model, snapshot);
}

// Each area's pane registration and each view take the model today and the
// model's areas once its views follow areas: `make` is called with
// whichever it accepts (its return type names the call, so that a
// signature it does not fit is skipped: hence `new` rather than
// `std::make_unique` there).
template <class Make>
decltype(auto) fromModel(const std::shared_ptr<AppModel>& model, Make make) {
    if constexpr (std::is_invocable_v<Make&, const std::shared_ptr<AppModel>&>) {
        return make(model);
    } else {
        return make(model->areas());
    }
}

// The model's change signals: the whole model's, then each area's.
struct SignalRead {
    const char* name;
    ObjectWillChange& (*of)(AppModel&);
};
const std::array<SignalRead, 12> modelSignals{{
    {"whole", [](AppModel& m) -> ObjectWillChange& { return m.objectWillChange(); }},
    {"navigation", [](AppModel& m) -> ObjectWillChange& { return m.navigationWillChange(); }},
    {"meetings", [](AppModel& m) -> ObjectWillChange& { return m.meetingsWillChange(); }},
    {"meeting index", [](AppModel& m) -> ObjectWillChange& { return m.meetingIndexWillChange(); }},
    {"capture", [](AppModel& m) -> ObjectWillChange& { return m.captureWillChange(); }},
    {"recovery", [](AppModel& m) -> ObjectWillChange& { return m.recoveryWillChange(); }},
    {"records", [](AppModel& m) -> ObjectWillChange& { return m.recordsWillChange(); }},
    {"overlay", [](AppModel& m) -> ObjectWillChange& { return m.overlayWillChange(); }},
    {"shortcuts", [](AppModel& m) -> ObjectWillChange& { return m.shortcutsWillChange(); }},
    {"account", [](AppModel& m) -> ObjectWillChange& { return m.accountWillChange(); }},
    {"preferences", [](AppModel& m) -> ObjectWillChange& { return m.preferencesWillChange(); }},
    {"assistant", [](AppModel& m) -> ObjectWillChange& { return m.assistantWillChange(); }},
}};

// The views that follow the model, by class, and whether what they show
// changes with a snapshot that grows the live transcript: the meetings'
// rows and timelines, the elapsed time, the sources (`AppMeetingList`
// beyond its index), directly or through the policy that builds their
// input, or the recovery area, whose reads derive from the list. A view
// that shows only the list's index (titles, phases, the saving badge) does
// not. A built view of a class missing here is reported.
struct KnownView {
    std::string_view className;
    bool readsMeetings;
    std::string_view what;
};
constexpr std::array knownViews{
    KnownView{"nimbra::gui::ConsoleWindow", false, "its menus, whose sources line only the tray shows"},
    KnownView{"nimbra::gui::ConsoleView", true, "Home's recent meetings, the Sessions list, the live meeting's id"},
    KnownView{"nimbra::gui::MeetingDetailView", true, "its meeting's row, the elapsed time, the sources"},
    KnownView{"nimbra::gui::CaptureControls", false, "the capture's state"},
    KnownView{"nimbra::gui::InterruptedMeetingRecoveryView", true, "its meeting's recovery"},
    KnownView{"nimbra::gui::MeetingRecoveryLinksView", true, "its meeting's recovery links"},
    KnownView{"nimbra::gui::SessionRecoveryConfirmationView", true, "the recovery of its meeting"},
    KnownView{"nimbra::gui::MeetingNotesEditorView", true, "its meeting's row"},
    KnownView{"nimbra::gui::GeneratedNotesView", true, "its meeting's row"},
    KnownView{"nimbra::gui::MeetingChatView", true, "the meetings a question can include"},
    KnownView{"nimbra::gui::OverlayView", false, "the meeting titles of its context menu: the list's index"},
    KnownView{"nimbra::gui::OverlayRecordingControlsView", false, "the saving badge: the list's index"},
    KnownView{"nimbra::gui::AudioSetupView", false, "the audio set-up"},
    KnownView{"nimbra::gui::SettingsView", false, "the settings"},
    KnownView{"nimbra::gui::ModesView", false, "the AI modes"},
};

const KnownView* known(std::string_view className) {
    for (const KnownView& view : knownViews) {
        if (view.className == className) return &view;
    }
    return nullptr;
}

// What a meeting says, in the languages of an international team.
const std::array<std::string_view, 8> speech{
    "Nous avons décidé de déplacer la revue de la version à jeudi prochain.",
    "Die Übergabe an das Team in Zürich verschiebt sich um eine Woche.",
    "El presupuesto del próximo trimestre ya está aprobado, ¿verdad?",
    "Renée sends the café pilot's résumé before Friday — naïve numbers first.",
    "Клиент попросил перенести демонстрацию на следующую неделю.",
    "来週の予算レビューでは採用計画も確認します。",
    "Straße, façade, crème brûlée: the designers' list of tricky glyphs is done.",
    "Ωmega's estimate was 3× too low, so we plan the rollout again.",
};

constexpr std::int64_t second = 1'000'000;

using bench::counted;

MeetingSnapshot meetingOf(SessionID id, std::string title, SessionState state, double createdAt) {
    return bench::meetingOf(id, std::move(title), state, createdAt, "fr-FR");
}

TranscriptSegment segmentAt(const MeetingSnapshot& meeting, std::int64_t index) {
    TranscriptSegment segment;
    segment.id = SegmentID{counted()};
    segment.sessionID = meeting.session.id;
    segment.source = index % 3 == 0 ? AudioSourceKind::systemAudio : AudioSourceKind::microphone;
    segment.startOffsetMicroseconds = index * 3 * second;
    segment.endOffsetMicroseconds = index * 3 * second + 2 * second;
    segment.recognizedText = std::string(speech[static_cast<std::size_t>(index) % speech.size()]);
    return segment;
}

enum class Page { home, liveMeeting };

// Counts the paint events of every widget.
class PaintCounter final : public QObject {
public:
    PaintCounter() { QApplication::instance()->installEventFilter(this); }
    ~PaintCounter() override { QApplication::instance()->removeEventFilter(this); }
    std::uint64_t paints() const { return paints_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints_;
        return QObject::eventFilter(watched, event);
    }

private:
    std::uint64_t paints_ = 0;
};

// The recording model, then its views, on the Qt main executor.
class RecordingConsole {
public:
    static constexpr int cachedMeetings = 20;
    static constexpr int cachedLines = 200;
    static constexpr int liveLines = 300;

    RecordingConsole() {
        AppModel::Environment environment;
        environment.main = &main_;
        environment.actorExecutor = actors_.get_executor();
        environment.clock = clock_;
        model_ = AppModel::make(std::move(environment));
        for (std::size_t i = 0; i < modelSignals.size(); ++i) {
            probes_[i] = modelSignals[i].of(*model_).subscribe([this, i] { ++announced_[i]; });
        }
        for (int m = 0; m < cachedMeetings; ++m) {
            MeetingSnapshot cached = meetingOf(SessionID{counted()}, "Réunion d'équipe n° " + std::to_string(m + 1),
                                               SessionState::completed, 800'000'000.0 - 7'200.0 * (m + 1));
            for (int s = 0; s < cachedLines; ++s) cached.segments.push_back(segmentAt(cached, s));
            CoordinatorSnapshot snapshot;
            snapshot.revision = ++revision_;
            snapshot.active = std::move(cached);
            post(snapshot);
        }
        live_ = meetingOf(SessionID{counted()}, "Revue budgétaire — Zürich", SessionState::recording, 800'000'000.0);
        for (int s = 0; s < liveLines; ++s) live_.segments.push_back(segmentAt(live_, s));
        post(nextSnapshot(false));
        settle();
    }

    ~RecordingConsole() {
        overlay_.reset();
        window_.reset();
        QApplication::processEvents();
        probes_ = {};
        panes_ = gui::ConsolePanes{};
        model_.reset();
        main_.shutdown();
    }

    // The console window on `page` and the overlay's content, as the
    // program builds them.
    void openViews(Page page) {
        using namespace gui;
        ConsoleViewOptions consoleOptions;
        consoleOptions.dates = ConsoleDateFormatter(TitleDateFormat::fixed("fr_FR", "Europe/Paris"));
        SettingsPageOptions settingsOptions;
        settingsOptions.globalShortcutsAvailable = false;
        fromModel(model_, [&](const auto& from) -> decltype(registerAssistantNotesPanes(panes_, from)) {
            return registerAssistantNotesPanes(panes_, from);
        });
        fromModel(model_, [&](const auto& from) -> decltype(registerConsolePanes(panes_, from, consoleOptions)) {
            return registerConsolePanes(panes_, from, consoleOptions);
        });
        fromModel(model_, [&](const auto& from) -> decltype(registerMeetingPanes(panes_, from, main_)) {
            return registerMeetingPanes(panes_, from, main_);
        });
        fromModel(model_, [&](const auto& from) -> decltype(registerModesPanes(panes_, from, main_)) {
            return registerModesPanes(panes_, from, main_);
        });
        fromModel(model_, [&](const auto& from) -> decltype(registerAssistantChatPanes(panes_, from)) {
            return registerAssistantChatPanes(panes_, from);
        });
        fromModel(model_, [&](const auto& from) -> decltype(registerSettingsPanes(panes_, from, settingsOptions)) {
            return registerSettingsPanes(panes_, from, settingsOptions);
        });
        fromModel(model_, [&](const auto& from) -> decltype(registerAudioSetupPanes(panes_, from)) {
            return registerAudioSetupPanes(panes_, from);
        });
        model_->setDestination(page == Page::home ? ConsoleDestination::home() : ConsoleDestination::active());
        const ShellActions actions{
            .openConsole = [] {},
            .openSettings = [] {},
            .checkForUpdates = [] {},
            .quit = [] {},
            .updateState = [] { return UpdateMenuState{}; },
        };
        window_ = fromModel(model_, [&](const auto& from) -> decltype(std::unique_ptr<ConsoleWindow>(
                                                                  new ConsoleWindow(from, panes_, actions))) {
            return std::make_unique<ConsoleWindow>(from, panes_, actions);
        });
        window_->bringForward();
        overlay_ = fromModel(model_, [&](const auto& from) -> decltype(std::unique_ptr<OverlayView>(
                                                                   new OverlayView(from))) {
            return std::make_unique<OverlayView>(from);
        });
        overlay_->resize(720, 180);
        overlay_->show();
        settle();
        // The first showing's own timers (layout, fitting, first paints)
        // run out before the first measured snapshot.
        for (const auto start = Stopwatch::now(); Stopwatch::now() - start < std::chrono::milliseconds(200);) {
            QApplication::processEvents();
        }
        if (const auto* view = window_->findChild<ConsoleView*>()) {
            shownPage_ = view->page() ? view->page()->metaObject()->className() : "no page";
            if (const auto* meeting = qobject_cast<const MeetingDetailView*>(view->page())) {
                shownPage_ += ", tab " + meeting->selectedTab();
            }
        }
    }

    // One new final line and two new unfinished ones, through the event
    // loop until every refresh and repaint it caused is done.
    void deliverNextLine() {
        live_.segments.push_back(segmentAt(live_, static_cast<std::int64_t>(live_.segments.size())));
        ++live_.session.transcriptRevision;
        post(nextSnapshot(true));
        settle();
    }

    // The refresh handlers every change signal of the process has delivered.
    std::uint64_t delivered() const { return ObjectWillChange::refreshCalls(); }
    const std::array<std::uint64_t, modelSignals.size()>& announced() const { return announced_; }
    std::uint64_t probeCalls() const {
        std::uint64_t total = 0;
        for (std::uint64_t count : announced_) total += count;
        return total;
    }

    // The views of the built UI that follow the model, by class.
    std::map<std::string, int> builtViews() const {
        std::map<std::string, int> classes;
        std::vector<QObject*> objects{window_.get(), overlay_.get()};
        for (QObject* root : {static_cast<QObject*>(window_.get()), static_cast<QObject*>(overlay_.get())}) {
            for (QObject* child : root->findChildren<QObject*>()) objects.push_back(child);
        }
        for (const QObject* object : objects) {
            const std::string name = object->metaObject()->className();
            if (name.rfind("nimbra::", 0) == 0) ++classes[name];
        }
        return classes;
    }

    // The class of the console's page.
    const std::string& shownPage() const { return shownPage_; }

private:
    CoordinatorSnapshot nextSnapshot(bool withProvisional) {
        CoordinatorSnapshot snapshot;
        snapshot.revision = ++revision_;
        snapshot.elapsedOffsetMicroseconds = static_cast<std::int64_t>(live_.segments.size()) * 3 * second;
        snapshot.sources = {{AudioSourceKind::microphone, SourceHealth::running},
                            {AudioSourceKind::systemAudio, SourceHealth::running}};
        snapshot.operation = CoordinatorOperation::idle;
        for (int p = 0; withProvisional && p < 2; ++p) {
            TranscriptUpdate update;
            update.id = SegmentID{counted()};
            update.identity.sessionID = live_.session.id;
            update.startOffsetMicroseconds = snapshot.elapsedOffsetMicroseconds + p * 2 * second;
            update.endOffsetMicroseconds = update.startOffsetMicroseconds + second;
            update.text = p == 0 ? "et ensuite nous" : "の確認を";
            snapshot.provisional.push_back(std::move(update));
        }
        snapshot.active = live_;
        return snapshot;
    }

    void post(CoordinatorSnapshot snapshot) {
        boost::asio::post(main_.executor(), [this, snapshot = std::move(snapshot)] {
            receiveSnapshot(*model_, snapshot);
        });
    }

    // Runs the event loop until two passes in a row deliver no change
    // notification (a pass runs what was posted before it, and the
    // notifications of one change may post further ones).
    void settle() {
        std::uint64_t last = delivered();
        int quiet = 0;
        for (int pass = 0; pass < 200 && quiet < 2; ++pass) {
            QApplication::processEvents();
            const std::uint64_t now = delivered();
            quiet = now == last ? quiet + 1 : 0;
            last = now;
        }
    }

    gui::QtMainExecutor main_;
    boost::asio::io_context actors_;
    std::shared_ptr<const Clock> clock_ = std::make_shared<ManualClock>(Date{800'000'000.0});
    std::shared_ptr<AppModel> model_;
    std::array<ObjectWillChange::Subscription, modelSignals.size()> probes_;
    std::array<std::uint64_t, modelSignals.size()> announced_{};
    MeetingSnapshot live_;
    std::uint64_t revision_ = 0;
    gui::ConsolePanes panes_;
    std::unique_ptr<gui::ConsoleWindow> window_;
    std::unique_ptr<gui::OverlayView> overlay_;
    std::string shownPage_;
};

struct PageFigures {
    double woken = 0;
    double modelOwn = 0;
    int goal = 0;
    int built = 0;
    double microsecondsWithout = 0;
    std::string page;
    std::vector<std::string> views;
    std::vector<std::string> announcing;
};
std::map<Page, PageFigures> figures;

constexpr int baselineSnapshots = 50;

void BM_SnapshotWakesViews(benchmark::State& state, Page page) {
    RecordingConsole console;

    // The model's own subscribers (and the bench's probes), before any view
    // exists.
    std::uint64_t before = console.delivered();
    std::uint64_t probesBefore = console.probeCalls();
    const auto startAlone = Stopwatch::now();
    for (int i = 0; i < baselineSnapshots; ++i) console.deliverNextLine();
    const double aloneSeconds = std::chrono::duration<double>(Stopwatch::now() - startAlone).count();
    const double ownPerSnapshot = static_cast<double>(console.delivered() - before) / baselineSnapshots;
    const double probesPerSnapshot = static_cast<double>(console.probeCalls() - probesBefore) / baselineSnapshots;

    console.openViews(page);
    PaintCounter paints;
    const std::array<std::uint64_t, modelSignals.size()> announcedBefore = console.announced();
    before = console.delivered();
    std::int64_t snapshots = 0;
    for (auto _ : state) {
        const auto start = Stopwatch::now();
        console.deliverNextLine();
        state.SetIterationTime(std::chrono::duration<double>(Stopwatch::now() - start).count());
        ++snapshots;
    }
    const double perSnapshot = static_cast<double>(console.delivered() - before) / static_cast<double>(snapshots);
    const double paintsPerSnapshot = static_cast<double>(paints.paints()) / static_cast<double>(snapshots);

    // A repetition of the run replaces the page's figures.
    PageFigures& f = figures[page];
    f = PageFigures{};
    f.woken = perSnapshot - ownPerSnapshot;
    f.modelOwn = ownPerSnapshot - probesPerSnapshot;
    f.microsecondsWithout = aloneSeconds / baselineSnapshots * 1e6;
    f.page = console.shownPage();
    // Widgets of ours that do not follow the model are many; only the
    // classes of the table are views.
    for (const auto& [name, count] : console.builtViews()) {
        const KnownView* view = known(name);
        if (!view) continue;
        f.built += count;
        if (view->readsMeetings) f.goal += count;
        std::string line = name.substr(name.rfind(':') + 1);
        if (count > 1) line += " x" + std::to_string(count);
        line += (view->readsMeetings ? ": reads " : ": reads no meeting, only ") + std::string(view->what);
        f.views.push_back(std::move(line));
    }
    for (std::size_t i = 0; i < modelSignals.size(); ++i) {
        const double share =
            static_cast<double>(console.announced()[i] - announcedBefore[i]) / static_cast<double>(snapshots);
        if (share > 0) {
            char line[64];
            std::snprintf(line, sizeof line, "%s %.2f", modelSignals[i].name, share);
            f.announcing.emplace_back(line);
        }
    }
    state.counters["viewsWoken/snapshot"] = f.woken;
    state.counters["goal"] = f.goal;
    state.counters["ratio"] = f.goal > 0 ? f.woken / f.goal : 0;
    state.counters["viewsBuilt"] = f.built;
    state.counters["modelOwn/snapshot"] = f.modelOwn;
    state.counters["us_noViews"] = f.microsecondsWithout;
    state.counters["paints/snapshot"] = paintsPerSnapshot;
}
BENCHMARK_CAPTURE(BM_SnapshotWakesViews, home, Page::home)
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SnapshotWakesViews, liveMeetingPage, Page::liveMeeting)
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The offscreen platform also says on every showing of the console that it
// cannot raise a window.
void quietWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QLatin1String("does not support raise()"))) return;
    bench::quietOffscreenWarnings(type, context, message);
}

} // namespace
} // namespace nimbra

int main(int argc, char** argv) {
    nimbra::gui::PinnedFonts fonts;
    nimbra::bench::previousMessageHandler() = qInstallMessageHandler(nimbra::quietWarnings);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    nimbra::gui::NimbraTheme::applyTo(application);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    using nimbra::Page;
    bool met = true;
    for (const auto& [page, f] : nimbra::figures) {
        const char* name = page == Page::home ? "Home" : "the live meeting's page";
        std::printf("console on %s (%s) and the overlay: views following the model: %d\n", name, f.page.c_str(),
                    f.built);
        for (const std::string& view : f.views) std::printf("  %s\n", view.c_str());
        std::printf("  areas announced per snapshot:");
        for (const std::string& area : f.announcing) std::printf(" %s;", area.c_str());
        std::printf("\n");
        std::printf("  the model's own handler calls per snapshot: %.2f\n", f.modelOwn);
        if (f.woken > f.built + 0.01) {
            std::printf("  more wakes than views: a view missing from the table, or one merged subscription "
                        "counted once per area that announced\n");
        }
        const bool pageMet = f.woken <= f.goal + 0.01;
        std::printf("  views woken per snapshot: %.2f (goal <= %d, the views that read the meetings): %.2f times "
                    "the goal %s\n",
                    f.woken, f.goal, f.goal > 0 ? f.woken / f.goal : 0.0, pageMet ? "MET" : "MISSED");
        std::printf("  a snapshot through the event loop without the views: %.0f us\n", f.microsecondsWithout);
        met = met && pageMet;
    }
    if (nimbra::figures.empty()) {
        std::printf("no page was measured (filtered out?): no goal\n");
        return 1;
    }
    return met ? 0 : 1;
}
