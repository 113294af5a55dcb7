// The widget tests' main: pins the DejaVu fonts, creates the application on
// the Qt platform the environment names (offscreen when it names none; the
// X11* tests run under a private Xvfb with QT_QPA_PLATFORM=xcb), gives it the
// program's own look (the one start-up call the program makes: style,
// palette, font and style sheet), then runs GoogleTest.
//
// With NIMBRA_GUI_TEST_PRINT_CLIPBOARD set it is instead a second client of
// the display for the X11 clipboard tests: it prints what the clipboard
// offers (its formats on one line, then its text) and exits.
#include <cstdio>

#include <QtCore/QMimeData>
#include <QtGui/QClipboard>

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
    if (qEnvironmentVariableIsSet("NIMBRA_GUI_TEST_PRINT_CLIPBOARD")) {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        const QString formats = data == nullptr ? QString() : data->formats().join(QLatin1Char(','));
        const QString text = data == nullptr ? QString() : data->text();
        std::printf("%s\n%s", qPrintable(formats), text.toUtf8().constData());
        return 0;
    }
    nimbra::gui::NimbraTheme::applyTo(application);
    return RUN_ALL_TESTS();
}
