// The widget tests' main: pins the DejaVu fonts, creates the application on
// the Qt platform the environment names (offscreen when it names none; the
// X11* tests run under a private Xvfb with QT_QPA_PLATFORM=xcb), applies the
// look, then runs GoogleTest.
#include <cstdio>

#include <gtest/gtest.h>
#include <QtWidgets/QApplication>

#include "gui/look/NimbraTheme.hpp"
#include "gui/look/PinnedFonts.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    nimbra::gui::PinnedFonts fonts;
    if (!fonts.pinned()) {
        std::fprintf(stderr, "gui_tests: the DejaVu fonts (fonts-dejavu-core) are missing\n");
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    nimbra::gui::NimbraTheme::applyTo(application);
    return RUN_ALL_TESTS();
}
