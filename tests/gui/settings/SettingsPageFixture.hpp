#pragma once

// The settings page over the signed-in model: the real model from its
// factory (real gate, stores and workspace client on the in-process
// workspace server, fake hot keys), the page made as the console makes it,
// fixed policy links and bundle information, and the evdev key table for
// native scan codes.
//
//     openSettings(SettingsSection::shortcuts);
//     auto* page = shortcutsPage();
//     QTest::mouseClick(page->rows()[0].caps, Qt::LeftButton);

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QPushButton>

#include "appcore/app/AppModelFixture.hpp"
#include "gui/look/AlertLook.hpp"
#include "gui/platform/KeyboardShortcutKeyTable.hpp"
#include "gui/settings/KeyboardShortcutSettingsView.hpp"
#include "gui/settings/SettingsAccountPage.hpp"
#include "gui/settings/SettingsPrivacyPage.hpp"
#include "gui/settings/SettingsView.hpp"

namespace nimbra::gui::settingspagetest {

class SettingsPageTest : public appmodeltest::AppModelTest {
protected:
    ~SettingsPageTest() override { closeSettings(); }

    SettingsPageOptions options() {
        SettingsPageOptions made;
        made.links = PolicyLinks::fromOrigin("https://nimbra.example");
        made.openLink = [opened = opened](const std::string& url) { opened->push_back(url); };
        made.bundleInfo.add("CFBundleShortVersionString", json::Value("1.4"));
        made.bundleInfo.add("CFBundleVersion", json::Value("212"));
        made.globalShortcutsAvailable = globalShortcuts;
        if (evdevKeyTable) {
            made.storedKeyCode = [](std::uint32_t scanCode) -> std::optional<std::uint32_t> {
                if (scanCode > 0xff) return std::nullopt;
                return KeyboardShortcutKeyTable::storedCode(static_cast<std::uint8_t>(scanCode));
            };
        }
        return made;
    }

    // Builds and starts the signed-in model unless the test built one.
    void ensureModel() {
        if (model) return;
        build();
        startUp();
    }

    SettingsView* openSettings(SettingsSection section, int width = 1000, int height = 760) {
        ensureModel();
        closeSettings();
        onMain([&] { model->setSettingsSection(section); });
        view = onMain([&] {
            auto* made = new SettingsView(model->areas(), options());
            made->resize(width, height);
            made->show();
            // Offscreen windows take focus only once activated.
            QApplication::setActiveWindow(made);
            return made;
        });
        main.runUntilIdle();
        return view;
    }

    // Shortens the shown settings to their content (the page's or the
    // navigation's, whichever ends lower) and a margin below, so a picture
    // has no empty band at its bottom. Never lengthens it.
    void fitHeightToContent(int below = 32) {
        onMain([&] {
            int bottom = 0;
            for (QWidget* column : {view->navigationColumn(), view->page()}) {
                for (QWidget* part : column->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                    if (!part->isVisible()) continue;
                    bottom = std::max(bottom, part->mapTo(view, QPoint(0, part->height())).y());
                }
            }
            const int tallest = view->height();
            if (bottom > 0 && bottom + below < view->height()) view->resize(view->width(), bottom + below);
            // A page that scrolls in the frame keeps room for its own bottom
            // margin: the picture shows no scroll bar over content that fits.
            QScrollArea* scroll = view->pageScrollArea();
            for (QApplication::processEvents(); scroll && view->height() < tallest &&
                                                scroll->widget()->height() > scroll->viewport()->height();
                 QApplication::processEvents()) {
                view->resize(view->width(), std::min(tallest, view->height() + 4));
            }
        });
        main.runUntilIdle();
    }

    // The settings page goes, as the console lets it go.
    void closeSettings() {
        if (!view) return;
        onMain([&] {
            delete view;
            view = nullptr;
        });
        main.runUntilIdle();
    }

    template <class Page>
    Page* pageAs() {
        return view ? qobject_cast<Page*>(view->page()) : nullptr;
    }
    KeyboardShortcutSettingsView* shortcutsPage() { return pageAs<KeyboardShortcutSettingsView>(); }

    void click(QAbstractButton* button) {
        ASSERT_NE(button, nullptr);
        onMain([&] { QTest::mouseClick(button, Qt::LeftButton); });
        main.runUntilIdle();
    }

    // The button titled `title` of the alert `box`.
    static QAbstractButton* button(NimbraAlert* box, const QString& title) {
        for (QAbstractButton* candidate : box->buttons()) {
            if (candidate->text() == title) return candidate;
        }
        return nullptr;
    }

    bool globalShortcuts = true;
    // False: the program's own mapping (the X server's keymap on X11).
    bool evdevKeyTable = true;
    std::shared_ptr<std::vector<std::string>> opened = std::make_shared<std::vector<std::string>>();
    SettingsView* view = nullptr;
};

} // namespace nimbra::gui::settingspagetest
