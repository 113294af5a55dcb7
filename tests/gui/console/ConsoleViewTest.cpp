// The console's content over the real application model: the sidebar's
// selection, navigation and account button, the notice banner, Home's
// start controls, and a search typed into the Sessions page over meetings
// recorded and stored the way the application stores them.

#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListView>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include "appcore/app/AppModelCaptureFixture.hpp"
#include "appcore/app/AppModelRecordsFixture.hpp"
#include "gui/console/ConsoleAccountButton.hpp"
#include "gui/console/ConsoleNavigationRow.hpp"
#include "gui/console/ConsoleNoticeBanner.hpp"
#include "gui/console/ConsoleSidebar.hpp"
#include "gui/console/ConsoleView.hpp"
#include "gui/console/HomeView.hpp"
#include "gui/console/SessionsListModel.hpp"
#include "gui/console/SessionsView.hpp"
#include "gui/look/EmptyState.hpp"
#include "gui/look/PrimaryButton.hpp"
#include "gui/settings/AudioSetupPanes.hpp"

namespace nimbra::gui::consoleviewtest {
namespace {

// Dates are formatted for a fixed locale and time zone, so the expected texts do not depend on the
// machine.
const ConsoleViewOptions fixedOptions() {
    ConsoleViewOptions options;
    options.dates = ConsoleDateFormatter(TitleDateFormat::fixed("en_US", "UTC"));
    return options;
}

// Collects every selected row in sidebar order, so comparing the result with a list of one title
// checks both that this row is selected and that no other is.
std::vector<std::string> selectedRows(const ConsoleSidebar& sidebar) {
    std::vector<std::string> selected;
    for (const ConsoleNavigationRow* row : sidebar.rows())
        if (row->isSelected()) selected.push_back(row->text().toStdString());
    return selected;
}

// Finds a row by its exact visible title, read as UTF-8, and gives null when there is none;
// click() then reports the null.
ConsoleNavigationRow* row(const ConsoleSidebar& sidebar, const char* title) {
    for (ConsoleNavigationRow* candidate : sidebar.rows())
        if (candidate->text() == QString::fromUtf8(title)) return candidate;
    return nullptr;
}

// A test calls readyToStart(), then open(), and then acts through click() or the model. Each
// action is followed by an idle run before the view is looked at, since the view learns of a
// change from the model's announcement.
class ConsoleViewTest : public appmodeltest::AppModelCaptureTest {
protected:
    // The view reads the model, so it is destroyed on the main thread before the base fixture is
    // taken down.
    void TearDown() override {
        onMain([&] { view.reset(); });
        AppModelCaptureTest::TearDown();
    }

    // The panes are handed to the view here, so a test that needs real ones registers them before
    // calling this.
    void open() {
        onMain([&] {
            view = std::make_unique<ConsoleView>(model->areas(), panes, fixedOptions());
            view->resize(1100, 740);
            view->show();
        });
        main.runUntilIdle();
    }

    // Clicks `widget` as the user does, then lets the model's announcement land.
    void click(QWidget* widget) {
        // Fails on a null widget instead of sending it an event. ASSERT_NE returns from this
        // helper only, so the test that called it goes on.
        ASSERT_NE(widget, nullptr);
        onMain([&] { QTest::mouseClick(widget, Qt::LeftButton); });
        main.runUntilIdle();
    }

    // Looks for a descendant of the view by object name and type, and gives null when there is
    // none. A result belongs to the page shown at that moment, so it has to be asked for again
    // once the page has changed.
    template <class T>
    T* find(const char* name) {
        return onMain([&] { return view->findChild<T*>(QString::fromUtf8(name)); });
    }

    // Declared before the view, so that it outlives the view that was given it.
    ConsolePanes panes;
    std::unique_ptr<ConsoleView> view;
};

TEST_F(ConsoleViewTest, TheSidebarNavigatesAndKeepsSessionsSelectedOnAMeetingPage) {
    readyToStart();
    open();
    ConsoleSidebar& sidebar = *view->sidebar();
    EXPECT_EQ(selectedRows(sidebar), std::vector<std::string>{"Home"});
    EXPECT_NE(qobject_cast<HomeView*>(view->page()), nullptr);

    click(row(sidebar, "Sessions"));
    EXPECT_EQ(onMain([&] { return model->destination(); }), ConsoleDestination::sessions());
    EXPECT_EQ(selectedRows(sidebar), std::vector<std::string>{"Sessions"});
    // The cast gives null for any other kind of page, so the assertion after it checks the page's
    // type. The pointer is also kept to compare with the page after the second click.
    auto* sessions = qobject_cast<SessionsView*>(view->page());
    ASSERT_NE(sessions, nullptr);

    // The row of the page shown changes nothing: the page stays the same object.
    click(row(sidebar, "Sessions"));
    // The same address means that the page was not built again, so what the user had typed or
    // scrolled there would survive the click.
    EXPECT_EQ(view->page(), sessions);

    // A meeting page: made through the registry (nobody registered it here).
    const SessionID meeting(UUID::random());
    onMain([&] { model->setDestination(ConsoleDestination::meeting(meeting)); });
    main.runUntilIdle();
    EXPECT_EQ(selectedRows(sidebar), std::vector<std::string>{"Sessions"});
    // The page's key carries the meeting's id as well as the kind, which tells the page of one
    // meeting from that of another.
    EXPECT_EQ(view->pageKey(), (ConsoleView::PageKey{ConsoleView::PageKey::Kind::meeting, meeting}));
    auto* placeholder = qobject_cast<EmptyState*>(view->page());
    ASSERT_NE(placeholder, nullptr);
    // With no pane registered for meetings the view shows an EmptyState, and its paneKey property
    // says which pane it stands in for.
    EXPECT_EQ(placeholder->property("paneKey").toString(), QStringLiteral("meeting"));

    // Active with nothing running: ready when you are.
    click(row(sidebar, "Active session"));
    EXPECT_EQ(selectedRows(sidebar), std::vector<std::string>{"Active session"});
    auto* ready = qobject_cast<EmptyState*>(view->page());
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->title(), QStringLiteral("Ready when you are"));

    click(row(sidebar, "AI Modes"));
    EXPECT_EQ(view->page()->property("paneKey").toString(), QStringLiteral("modes"));
    click(row(sidebar, "Home"));
    EXPECT_NE(qobject_cast<HomeView*>(view->page()), nullptr);
}

TEST_F(ConsoleViewTest, TheAccountButtonOpensAccountSettingsAndTheToggleTheOverlay) {
    readyToStart();
    open();
    ConsoleAccountButton* account = view->sidebar()->accountButton();
    // The label is taken from the model instead of being written out, so the test checks that the
    // button repeats the capture status, whatever it is at the time.
    const std::string capture = onMain([&] { return model->captureStatusLabel(); });
    EXPECT_TRUE(account->isEnabled());
    EXPECT_EQ(account->name().toStdString(), "Your account");
    EXPECT_EQ(account->accessibleName().toStdString(), "Open account settings for Your account");
    EXPECT_EQ(account->accessibleDescription().toStdString(), "Continue with Google. Capture: " + capture);
    EXPECT_EQ(account->toolTip().toStdString(), "Open account settings \u00B7 Continue with Google");
    EXPECT_EQ(account->captureStatus().toStdString(), capture);

    // Another section is chosen first; otherwise the account section might already have been set
    // and the click would prove nothing.
    onMain([&] { model->setSettingsSection(SettingsSection::audio); });
    click(account);
    onMain([&] {
        EXPECT_EQ(model->destination(), ConsoleDestination::settings());
        EXPECT_EQ(model->settingsSection(), SettingsSection::account);
        // Signed in: no sign-in starts.
        EXPECT_FALSE(model->accountWorkspace()->isBusy());
    });
    EXPECT_EQ(selectedRows(*view->sidebar()), std::vector<std::string>{"Settings"});

    QToolButton* toggle = view->sidebar()->overlayToggle();
    // The test takes the overlay as it finds it. If it is visible, the button must read "Hide
    // overlay" and, after the click, "Show overlay"; if hidden, the other way round.
    const bool before = onMain([&] { return model->overlayIsVisible(); });
    EXPECT_EQ(toggle->accessibleName(), before ? QStringLiteral("Hide overlay") : QStringLiteral("Show overlay"));
    click(toggle);
    EXPECT_NE(onMain([&] { return model->overlayIsVisible(); }), before);
    EXPECT_EQ(toggle->accessibleName(), before ? QStringLiteral("Show overlay") : QStringLiteral("Hide overlay"));
}

TEST_F(ConsoleViewTest, TheBannerShowsTheNoticeAboveEveryPageUntilDismissed) {
    readyToStart();
    open();
    ConsoleNoticeBanner* banner = view->banner();
    EXPECT_FALSE(banner->isVisible());
    onMain([&] { model->setNotice("The change could not be saved."); });
    main.runUntilIdle();
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->text(), QStringLiteral("The change could not be saved."));
    // Above another page too.
    click(row(*view->sidebar(), "Sessions"));
    // The same banner object is asked after the page has changed, so the banner belongs to the
    // console and not to the page.
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->dismissButton()->accessibleName(), QStringLiteral("Dismiss message"));
    click(banner->dismissButton());
    // Dismissing must clear the notice in the model, not merely hide the banner, or the next
    // refresh would bring it back.
    EXPECT_EQ(onMain([&] { return model->notice(); }), std::nullopt);
    EXPECT_FALSE(banner->isVisible());
}

TEST_F(ConsoleViewTest, HomesStartControlsFollowAPreparationToItsRecording) {
    readyToStart();
    open();
    auto* start = find<PrimaryButton>("startButton");
    auto* cancel = find<QPushButton>("cancelPreparation");
    auto* openActive = find<QPushButton>("openActiveSession");
    ASSERT_TRUE(start && cancel && openActive);
    EXPECT_EQ(start->text(), QStringLiteral("Start meeting"));
    EXPECT_TRUE(start->isEnabled());
    EXPECT_FALSE(cancel->isVisible());
    EXPECT_FALSE(openActive->isVisible());

    // The preparation hangs in the capture service. Starting shows the
    // Active page; the user goes back Home while it prepares.
    capture_->script(testing::FakeCaptureCall::prepare, testing::FakeCall::hang());
    click(start);
    // One hung call shows that the start got as far as the capture service and now waits there, so
    // the preparing state holds still while it is examined.
    ASSERT_TRUE(runUntil([&] { return capture_->hungCount() == 1; }));
    main.runUntilIdle();
    const ConsoleView::PageKey::Kind activeKind = view->pageKey().kind;
    // Either kind is accepted, since the preparation may or may not have its meeting by now; the
    // sidebar must show the active session in both cases.
    EXPECT_TRUE(activeKind == ConsoleView::PageKey::Kind::preparing ||
                activeKind == ConsoleView::PageKey::Kind::activeMeeting);
    EXPECT_EQ(selectedRows(*view->sidebar()), std::vector<std::string>{"Active session"});
    click(row(*view->sidebar(), "Home"));
    // Home was left and opened again, so its three controls are looked up anew; the pointers from
    // the first visit belong to a page no longer shown.
    start = find<PrimaryButton>("startButton");
    cancel = find<QPushButton>("cancelPreparation");
    openActive = find<QPushButton>("openActiveSession");
    ASSERT_TRUE(start && cancel && openActive);
    EXPECT_EQ(start->text(), QString::fromUtf8("Preparing\u2026"));
    EXPECT_FALSE(start->isEnabled());
    EXPECT_TRUE(cancel->isVisible());
    EXPECT_TRUE(openActive->isVisible());
    EXPECT_EQ(find<QWidget>("preparationSpinner")->accessibleName(), QStringLiteral("Preparing meeting"));

    capture_->releaseHung();
    // Both conditions are needed: recording may be reported while the model is still busy with the
    // start, and the controls are to be checked once that is over.
    ASSERT_TRUE(runUntil([&] { return model->phase() == CapturePhase::recording && !model->isBusy(); }));
    main.runUntilIdle();
    // Home has stayed on show since the last lookup, so the same pointers still serve. The label
    // goes back to its usual text, but the button stays disabled because a meeting is being
    // recorded.
    EXPECT_EQ(start->text(), QStringLiteral("Start meeting"));
    EXPECT_FALSE(start->isEnabled());
    EXPECT_FALSE(cancel->isVisible());
    EXPECT_TRUE(openActive->isVisible());
    EXPECT_EQ(view->sidebar()->accountButton()->dotColor(), captureDotColour(CaptureDotColor::accent));
    click(openActive);
    EXPECT_EQ(view->pageKey().kind, ConsoleView::PageKey::Kind::activeMeeting);
}

// Home's audio repair is made before its page, without a parent. With
// nothing to repair it must stay out of sight on every visit of Home, not
// only the first: none of its buttons may show.
TEST_F(ConsoleViewTest, HomeShownAgainWithAHealthyAudioSetupShowsNoRepairPart) {
    readyToStart();
    // Must come before open(), so that the audio repair pane is there when the first Home page is
    // built.
    onMain([&] { registerAudioSetupPanes(panes, model->areas()); });
    open();
    // Gives the names of the repair parts on show, so that a failure says which ones appeared.
    // isVisibleTo asks whether a part would be seen with the console itself shown: a part inside a
    // hidden parent does not count.
    const auto repairShown = [&] {
        return onMain([&] {
            std::vector<std::string> shown;
            for (QWidget* part : view->page()->findChildren<QWidget*>())
                if ((part->objectName() == QStringLiteral("audioSetupRepair") ||
                     part->objectName() == QStringLiteral("openSoundSettings") ||
                     part->objectName() == QStringLiteral("reviewAudioSettings")) &&
                    part->isVisibleTo(view.get()))
                    shown.push_back(part->objectName().toStdString());
            return shown;
        });
    };
    ASSERT_NE(qobject_cast<HomeView*>(view->page()), nullptr);
    // Without this check an empty list would also pass when Home had no repair view at all.
    ASSERT_NE(find<QWidget>("audioSetupRepair"), nullptr) << "Home holds no audio repair view";
    EXPECT_EQ(repairShown(), std::vector<std::string>{}) << "first Home";
    // The first Home was checked above, so this covers visits 2 and 3. Going to Sessions in
    // between is what makes Home be shown again.
    for (int visit = 2; visit <= 3; ++visit) {
        click(row(*view->sidebar(), "Sessions"));
        click(row(*view->sidebar(), "Home"));
        ASSERT_NE(qobject_cast<HomeView*>(view->page()), nullptr);
        // Let the layout's queued shows land, as the event loop would.
        onMain([&] { QCoreApplication::processEvents(); });
        main.runUntilIdle();
        EXPECT_EQ(repairShown(), std::vector<std::string>{}) << "Home, visit " << visit;
    }
}

// ---- Sessions over stored meetings ------------------------------------------------

class ConsoleSessionsTest : public appmodeltest::AppModelRecordsTest {
protected:
    void TearDown() override { onMain([&] { view.reset(); }); }

    ConsolePanes panes;
    std::unique_ptr<ConsoleView> view;
};

// Reads the titles from the list's model in row order, so comparing them checks the sorting as
// well as the filter.
std::vector<std::string> listed(const SessionsView& page) {
    std::vector<std::string> titles;
    const SessionsListModel& rows = *page.rows();
    for (int i = 0; i < rows.rowCount(); ++i) titles.push_back(rows.rowAt(i)->title);
    return titles;
}

TEST_F(ConsoleSessionsTest, TypingASearchFiltersTheListAndShowsTheMatchingLine) {
    recordMeeting("Weekly sync", {"We agreed on the budget.", "Ship on Friday."});
    // Five minutes between the two recordings give them different times, so newest first has only
    // one right answer.
    clock_.advance(std::chrono::minutes(5));
    recordMeeting("Café planning", {"The BUDGET needs a second look.", "Lunch at noon."});
    onMain([&] {
        // The destination is set before the view exists, so the console opens straight on Sessions
        // and no other page comes first.
        model->setDestination(ConsoleDestination::sessions());
        view = std::make_unique<ConsoleView>(model->areas(), panes, fixedOptions());
        view->resize(1100, 740);
        view->show();
    });
    main.runUntilIdle();
    auto* page = qobject_cast<SessionsView*>(view->page());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(listed(*page), (std::vector<std::string>{"Café planning", "Weekly sync"}));
    // Folded off the GUI thread as soon as the list is shown.
    const SessionsSearchIndex* index = &page->search().index();
    // The index is built on another thread. Waiting for it makes the count below certain and lets
    // the search find both transcripts at once.
    index->waitUntilBuilt();
    EXPECT_EQ(page->search().cachedMeetingCount(), 2u);

    QLineEdit* field = page->searchField();
    EXPECT_EQ(field->accessibleName(), QStringLiteral("Search meeting titles and transcripts"));
    // No idle run follows the typing, so the list must already be filtered when the key events
    // return. Both meetings stay, as each has a line with the word, one of them in capitals.
    onMain([&] { QTest::keyClicks(field, QStringLiteral("budget")); });
    EXPECT_EQ(listed(*page), (std::vector<std::string>{"Café planning", "Weekly sync"}));
    EXPECT_FALSE(page->search().incomplete());
    const SessionsListModel& rows = *page->rows();
    // The excerpt keeps the spelling of the transcript: "budget" was typed, "BUDGET" is shown.
    EXPECT_EQ(rows.index(0).data(SessionsListModel::excerptRole).toString(),
              QStringLiteral("The BUDGET needs a second look."));
    EXPECT_EQ(rows.index(1).data(SessionsListModel::excerptRole).toString(),
              QStringLiteral("We agreed on the budget."));
    EXPECT_EQ(rows.index(1).data(Qt::AccessibleTextRole).toString(), QStringLiteral("Open Weekly sync, Completed"));

    // Diacritics count; a title match shows no excerpt.
    onMain([&] {
        field->clear();
        QTest::keyClicks(field, QStringLiteral("cafe"));
    });
    // The plain "e" does not match the accented letter of "Café planning", and no transcript line
    // has the word either, so the list is empty.
    EXPECT_EQ(listed(*page), std::vector<std::string>{});
    auto* empty = page->emptyState();
    EXPECT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->title(), QStringLiteral("No matching meetings"));
    // Takes off the last letter and leaves "caf"; the insert below then makes it "café", which
    // matches the title whatever the case of its first letter.
    onMain([&] { QTest::keyClick(field, Qt::Key_Backspace); });
    // An accented letter, as an input method commits it.
    onMain([&] { field->insert(QString::fromUtf8("\u00E9")); });
    EXPECT_EQ(listed(*page), std::vector<std::string>{"Café planning"});
    // An invalid value, not an empty text, is how the model says that a row has no excerpt.
    EXPECT_FALSE(rows.index(0).data(SessionsListModel::excerptRole).isValid());

    // Oldest first, and a click opens the meeting.
    onMain([&] {
        // The search is cleared first so that both meetings are listed again and the new order can
        // be seen.
        field->clear();
        page->sortChoice()->setCurrentIndex(1);
    });
    EXPECT_EQ(listed(*page), (std::vector<std::string>{"Weekly sync", "Café planning"}));
    // The id is read before the click, because opening the meeting replaces the page that owns
    // these rows.
    const SessionID first = rows.rowAt(0)->id;
    onMain([&] {
        QListView* list = page->list();
        // A list view's rows are painted and not widgets, so the click goes to the viewport at the
        // middle of the row's rectangle, which visualRect gives in the viewport's own coordinates.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(rows.index(0)).center());
    });
    main.runUntilIdle();
    EXPECT_EQ(onMain([&] { return model->destination(); }), ConsoleDestination::meeting(first));

    // Coming back: a new page, empty search, newest first.
    onMain([&] { model->setDestination(ConsoleDestination::sessions()); });
    main.runUntilIdle();
    // The page is fetched again, since `page`, `field` and `rows` belong to the Sessions page that
    // was left.
    auto* again = qobject_cast<SessionsView*>(view->page());
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->searchField()->text().isEmpty());
    EXPECT_EQ(listed(*again), (std::vector<std::string>{"Café planning", "Weekly sync"}));
    // The console kept the index: nothing is folded again for the new page.
    EXPECT_EQ(&again->search().index(), index);
    // Asked without waiting this time: had the new page set off another build, the index could
    // still be at work here.
    EXPECT_FALSE(index->building());
    EXPECT_EQ(index->entryCount(), 2u);
}

} // namespace
} // namespace nimbra::gui::consoleviewtest
