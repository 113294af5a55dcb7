// Every control of an account-synced preference shows the model's value,
// also when the model refused the change the user asked for: while a
// software update holds its reservation the model keeps the old value, and
// the control the user just toggled reads it again (the AI-notes box, the
// overlay's menu item, the AI page's switches, show-overlay-at-start and the
// opacity slider).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QMenu>
#include <QtWidgets/QSlider>

#include "appcore/assistant/OverlayViewPolicy.hpp"
#include "appcore/settings/OverlayOpacityPolicy.hpp"
#include "gui/assistant/GeneratedNotesTestFixture.hpp"
#include "gui/assistant/OverlayView.hpp"
#include "gui/settings/OverlayOpacitySettingsView.hpp"
#include "gui/settings/SettingsAIPage.hpp"
#include "gui/settings/SettingsAudioPage.hpp"
#include "gui/settings/SettingsPieces.hpp"

namespace nimbra::gui::preferencecontrolstest {
namespace {

using generatednotestest::GeneratedNotesTest;

// The overlay menu's saved-notes item, wherever it sits.
QAction* includeNotesItem(QMenu* menu) {
    // Callers get the same null for a missing menu as for a missing item.
    if (!menu) return nullptr;
    // Searches depth first and returns the first match. The '&' mnemonic marks are removed from a
    // copy of the text before the comparison, so the action's own label stays as it is.
    for (QAction* action : menu->actions()) {
        if (action->menu()) {
            // Returns only on a hit; an empty submenu search goes on with the next sibling. An
            // action that opens a submenu is never itself a candidate.
            if (QAction* found = includeNotesItem(action->menu())) return found;
        } else if (action->isCheckable() &&
                   action->text().remove(QLatin1Char('&')).toStdString() == OverlayViewPolicy::includeSavedNotes) {
            return action;
        }
    }
    return nullptr;
}

// One table entry per control, with the widget type erased to QWidget. The change and shown
// functions cast back without a check, so they must belong to the same view that make builds.
// Values are doubles so that switches and the slider share one comparison.
struct Control {
    const char* name;
    // Builds the control's view over the model and shows it.
    std::function<std::unique_ptr<QWidget>(AppModel&, const MeetingPresentation&)> make;
    // What the user does to change it.
    std::function<void(QWidget*)> change;
    // The value it shows, and the value the model keeps.
    std::function<double(QWidget*)> shown;
    std::function<double(const AppModel&)> kept;
};

double on(bool value) { return value ? 1.0 : 0.0; }

// The cast is unchecked: page must come from aiPage. True picks the notes-context row, false the
// notes-after-meetings row.
SettingsToggleRow* aiRow(QWidget* page, bool notesContext) {
    auto* ai = static_cast<SettingsAIPage*>(page);
    return notesContext ? ai->notesContextRow() : ai->cloudNotesRow();
}

std::unique_ptr<QWidget> aiPage(AppModel& model, const MeetingPresentation&) {
    const AppAreas areas = model.areas();
    return std::make_unique<SettingsAIPage>(areas.assistant, areas.preferences, areas.account, areas.navigation);
}

// Built once on first use and returned by reference. The functions capture nothing and get the
// model as an argument, so the table holds no state from a test.
const std::vector<Control>& controls() {
    static const std::vector<Control> all{
        {"the AI-notes box",
         [](AppModel& model, const MeetingPresentation& meeting) -> std::unique_ptr<QWidget> {
             return std::make_unique<GeneratedNotesView>(model.areas(), meeting, nullptr,
                                                         TitleDateFormat::fixed("en_US", "UTC"));
         },
         [](QWidget* view) { view->findChild<QCheckBox*>(QStringLiteral("includeSavedNotes"))->click(); },
         [](QWidget* view) {
             return on(view->findChild<QCheckBox*>(QStringLiteral("includeSavedNotes"))->isChecked());
         },
         [](const AppModel& model) { return on(model.notesContextEnabled()); }},
        {"the overlay's menu item",
         [](AppModel& model, const MeetingPresentation& meeting) -> std::unique_ptr<QWidget> {
             // The overlay is pointed at the meeting before the view is built, so the menu is read
             // for a meeting rather than for a chat.
             model.useInOverlay(AssistantOwner::meeting(meeting.id));
             return std::make_unique<OverlayView>(model.areas());
         },
         [](QWidget* view) {
             // The item is looked up on every call instead of being kept, so a menu rebuilt in
             // between leaves no dangling action.
             QAction* item = includeNotesItem(static_cast<OverlayView*>(view)->modesMenu());
             if (item) item->trigger();
         },
         [](QWidget* view) {
             QAction* item = includeNotesItem(static_cast<OverlayView*>(view)->modesMenu());
             // -1.0 equals neither on (1.0) nor off (0.0), so a missing item fails the comparison
             // instead of passing as off.
             return item ? on(item->isChecked()) : -1.0;
         },
         [](const AppModel& model) { return on(model.notesContextEnabled()); }},
        {"the AI page's notes-context switch", aiPage,
         [](QWidget* page) { aiRow(page, true)->toggle()->click(); },
         [](QWidget* page) { return on(aiRow(page, true)->isOn()); },
         [](const AppModel& model) { return on(model.notesContextEnabled()); }},
        {"the AI page's notes-after-meetings switch", aiPage,
         [](QWidget* page) { aiRow(page, false)->toggle()->click(); },
         [](QWidget* page) { return on(aiRow(page, false)->isOn()); },
         [](const AppModel& model) { return on(model.cloudNotesEnabled()); }},
        {"show the overlay at start",
         [](AppModel& model, const MeetingPresentation&) -> std::unique_ptr<QWidget> {
             return std::make_unique<SettingsAudioPage>(model.areas());
         },
         [](QWidget* page) { static_cast<SettingsAudioPage*>(page)->showOnStartSwitch()->click(); },
         [](QWidget* page) { return on(static_cast<SettingsAudioPage*>(page)->showOnStartSwitch()->isChecked()); },
         [](const AppModel& model) { return on(model.showOverlayOnStart()); }},
        {"the opacity slider",
         [](AppModel& model, const MeetingPresentation&) -> std::unique_ptr<QWidget> {
             auto view = std::make_unique<OverlayOpacitySettingsView>(model.areas().preferences);
             view->setCompositing(true);
             return view;
         },
         [](QWidget* view) {
             QSlider* slider = static_cast<OverlayOpacitySettingsView*>(view)->slider();
             // Jumps to the opposite end so that the value really changes, since setting a slider
             // to its current value emits nothing: at the maximum it goes to the minimum, from
             // anywhere else to the maximum.
             slider->setValue(slider->value() == slider->maximum() ? slider->minimum() : slider->maximum());
         },
         [](QWidget* view) {
             return OverlayOpacityPolicy::value(static_cast<OverlayOpacitySettingsView*>(view)->slider()->value());
         },
         [](const AppModel& model) {
             // The stored opacity goes through a slider position and back, so it is rounded the
             // same way as the shown value. Without this, an opacity lying between two positions
             // would fail the exact comparison.
             return OverlayOpacityPolicy::value(OverlayOpacityPolicy::position(model.overlayBackgroundOpacity()));
         }},
    };
    return all;
}

class PreferenceControlsTest : public GeneratedNotesTest {};

TEST_F(PreferenceControlsTest, EveryControlShowsTheKeptValueWhenAnUpdateRefusesTheChange) {
    const MeetingPresentation shown = meeting();
    for (const Control& control : controls()) {
        SCOPED_TRACE(control.name);
        // Views are built, used and destroyed through onMain, as is every access to the model; the
        // test body only holds the pointer.
        std::unique_ptr<QWidget> view = onMain([&] {
            auto made = control.make(*model, shown);
            made->resize(720, 900);
            made->show();
            return made;
        });
        // Lets work queued by building the view finish, so that the starting value is read from a
        // settled view.
        main.runUntilIdle();
        const double before = onMain([&] { return control.kept(*model); });
        // Control and model must agree first; otherwise the later checks could blame the refusal
        // for a view that was wrong from the start.
        ASSERT_EQ(onMain([&] { return control.shown(view.get()); }), before) << "shown wrong before any change";

        std::optional<UpdateReservation> reservation;
        ASSERT_TRUE(runUntil([&] {
            // Reserving throws while the model can't be reserved. The exception only means "not
            // yet": reservation stays empty and runUntil tries again.
            try {
                reservation = model->reserveSoftwareUpdate();
            } catch (const std::exception&) {
            }
            return reservation.has_value();
        })) << "no update could reserve the model";

        onMain([&] { control.change(view.get()); });
        main.runUntilIdle();
        // Both values are compared with the one from before, not just with each other, because
        // they would also agree if the change had been accepted. For a switch that starts off, the
        // click shows 1.0 for a moment, the model keeps 0.0, and the switch must be back at 0.0.
        EXPECT_EQ(onMain([&] { return control.kept(*model); }), before) << "the model took the change";
        EXPECT_EQ(onMain([&] { return control.shown(view.get()); }), before)
            << "the control shows a value the model refused";

        // The reservation is given back before the next control starts, because each round makes
        // its own.
        onMain([&] {
            model->cancelSoftwareUpdate(*reservation);
            view.reset();
        });
        // Finishes what the cancel and the view's destruction left queued, so it can't run into
        // the next control's round.
        main.runUntilIdle();
    }
}

} // namespace
} // namespace nimbra::gui::preferencecontrolstest
