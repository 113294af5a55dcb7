#pragma once

// The AI Modes page over the signed-in application model: its mode library
// on the real store and workspace server, the page made as the console's
// pane registry makes it, and small helpers to find the dialogs it opens.
//
//     ModesView* view = openView();
//     click(row(1));
//     NimbraAlert* alert = visibleDialog<NimbraAlert>("discardAlert");

#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPushButton>

#include "appcore/app/AppModelFixture.hpp"
#include "appcore/modes/ModeLibraryModel.hpp"
#include "gui/console/ConsolePanes.hpp"
#include "gui/look/AlertLook.hpp"
#include "gui/modes/ModeEditorPane.hpp"
#include "gui/modes/ModesPanes.hpp"
#include "gui/modes/ModesView.hpp"

namespace nimbra::gui::modespagetest {

class ModesPageTest : public appmodeltest::AppModelTest {
protected:
    void SetUp() override {
        build();
        startUp();
        library = onMain([&] { return model->modeLibrary(); });
        ASSERT_TRUE(runUntil([&] { return library->isReady(); }));
    }
    void TearDown() override { closeView(); }

public:
    // For the table rows of a test, which run outside the fixture.
    template <class F>
    auto runOnMain(F step) {
        return onMain(std::move(step));
    }

    ModesView* openView(ModesViewOptions options = {}, QSize size = QSize(1100, 760)) {
        closeView();
        registerModesPanes(panes, model->areas(), main, std::move(options));
        view = onMain([&] {
            auto* made = static_cast<ModesView*>(panes.make(std::string(ConsolePaneKeys::modes), nullptr));
            made->resize(size);
            made->show();
            QApplication::setActiveWindow(made);
            return made;
        });
        main.runUntilIdle();
        return view;
    }
    void closeView() {
        if (!view) return;
        onMain([&] {
            delete view;
            view = nullptr;
        });
        main.runUntilIdle();
    }

    ModesPage* page() const { return view->page(); }
    ModeEditorPane* editor() const { return page()->editor(); }
    QPushButton* row(std::size_t index) const { return page()->rowButtons().at(index); }
    UUID modeAt(std::size_t index) {
        return onMain([&] { return library->library()->modes.at(index).id; });
    }

    void click(QAbstractButton* button) {
        onMain([&] { QTest::mouseClick(button, Qt::LeftButton); });
        main.runUntilIdle();
    }
    // The dialog of `T` named `name` now shown; dialogs that closed may
    // linger hidden until Qt's event loop deletes them (docs/TRAPS.md).
    template <class T>
    T* visibleDialog(const QString& name) {
        for (QWidget* widget : QApplication::allWidgets()) {
            auto* dialog = qobject_cast<T*>(widget);
            if (dialog && dialog->isVisible() && dialog->objectName() == name) return dialog;
        }
        return nullptr;
    }
    static QAbstractButton* button(NimbraAlert* box, const QString& title) {
        for (QAbstractButton* candidate : box->buttons()) {
            if (candidate->text() == title) return candidate;
        }
        return nullptr;
    }
    // The instructions of the draft, or "<none>".
    std::string draftInstructions() {
        return onMain([&] { return library->draft() ? library->draft()->instructions : std::string("<none>"); });
    }

    ConsolePanes panes;
    std::shared_ptr<ModeLibraryModel> library;
    ModesView* view = nullptr;
};

} // namespace nimbra::gui::modespagetest
