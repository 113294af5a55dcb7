#pragma once

// Pictures of pages that need a live application model. They are taken by
// widget tests over the signed-in fixture, since the screenshot program has
// no model of its own; `scripts/screenshots` runs the suites whose names end
// in "Screenshots" with NIMBRA_SCREENSHOT_DIR set and so writes the PNGs
// beside the others.
//
//     TEST_F(ModesPageScreenshots, LibraryWithEditor) {
//         ...page shown at its size, model state in place...
//         const QImage image = keepModelScreenshot(*page, "modes-library");
//         EXPECT_TRUE(page->findChild<QLabel*>(...)->isVisible());
//     }
//
// A picture test still asserts what the page must show: the grab alone only
// proves that something was drawn.
#include <string>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtGui/QImage>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <gtest/gtest.h>

#include "gui/look/CaretlessGrab.hpp"

namespace nimbra::guitest {

// Grabs `shown` (shown, laid out, at its current size, without text carets)
// after the pending events have run. Fails the test when nothing could be grabbed; when
// NIMBRA_SCREENSHOT_DIR names a folder, writes `<folder>/<name>.png`.
inline QImage keepModelScreenshot(QWidget& shown, const std::string& name) {
    QApplication::processEvents();
    const QImage image = gui::grabWithoutCarets(shown).toImage();
    EXPECT_FALSE(image.isNull()) << name << ": nothing was grabbed";
    EXPECT_GT(image.width(), 1) << name;
    EXPECT_GT(image.height(), 1) << name;
    // A page that drew nothing at all is one colour from corner to corner.
    bool varied = false;
    if (!image.isNull()) {
        const QRgb first = image.pixel(0, 0);
        for (int y = 0; y < image.height() && !varied; y += 3)
            for (int x = 0; x < image.width() && !varied; x += 3) varied = image.pixel(x, y) != first;
    }
    EXPECT_TRUE(varied) << name << ": the picture is a single colour";

    const QString folder = qEnvironmentVariable("NIMBRA_SCREENSHOT_DIR");
    if (!folder.isEmpty() && !image.isNull()) {
        QDir().mkpath(folder);
        const QString file = QDir(folder).filePath(QString::fromStdString(name) + QStringLiteral(".png"));
        EXPECT_TRUE(image.save(file, "PNG")) << "cannot write " << file.toStdString();
        std::printf("%s\n", qPrintable(QFileInfo(file).filePath()));
    }
    return image;
}

} // namespace nimbra::guitest
