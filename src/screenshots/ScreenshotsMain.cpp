// nimbra-screenshots: renders the application's pages from fixture data into
// PNG files, offscreen, with the DejaVu fonts pinned and fixed sizes, so the
// pictures are the same on every machine.
//
//     nimbra-screenshots --out DIR [PAGE...]    every page, or the ones named
//     nimbra-screenshots --list
#include <cstdio>
#include <memory>

#include <QtCore/QDir>
#include <QtCore/QStringList>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLayout>
#include <QtWidgets/QWidget>

#include "gui/look/CaretlessGrab.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/PinnedFonts.hpp"
#include "screenshots/ScreenshotPages.hpp"

namespace {

int usage() {
    std::fprintf(stderr, "usage: nimbra-screenshots --out DIR [PAGE...] | --list\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    using namespace nimbra;
    gui::PinnedFonts fonts;
    if (!fonts.pinned()) {
        std::fprintf(stderr, "nimbra-screenshots: the DejaVu fonts (fonts-dejavu-core) are missing\n");
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    gui::NimbraTheme::applyTo(application);

    QStringList arguments = QApplication::arguments().mid(1);
    const auto pages = screenshots::screenshotPages();
    if (arguments == QStringList{QStringLiteral("--list")}) {
        for (const auto& page : pages) std::printf("%s\n", qPrintable(page.name));
        return 0;
    }
    if (arguments.size() < 2 || arguments.front() != QStringLiteral("--out")) return usage();
    const QDir out(arguments.at(1));
    const QStringList wanted = arguments.mid(2);
    if (!QDir().mkpath(out.path())) {
        std::fprintf(stderr, "nimbra-screenshots: cannot create %s\n", qPrintable(out.path()));
        return 1;
    }
    for (const QString& name : wanted) {
        bool known = false;
        for (const auto& page : pages) known = known || page.name == name;
        if (!known) {
            std::fprintf(stderr, "nimbra-screenshots: no page named %s\n", qPrintable(name));
            return 2;
        }
    }

    int status = 0;
    for (const auto& page : pages) {
        if (!wanted.isEmpty() && !wanted.contains(page.name)) continue;
        std::unique_ptr<QWidget> widget = page.make();
        widget->setAttribute(Qt::WA_DontShowOnScreen);
        // A page of height 0 is as tall as its content at the page's width:
        // lay it out in a tall frame, then cut it below its last child. A
        // negative height keeps the height the page gave itself.
        const bool fitsContent = page.size.height() == 0;
        const int height = page.size.height() < 0 ? widget->height() : page.size.height();
        widget->resize(page.size.width(), fitsContent ? 20000 : height);
        widget->show();
        QApplication::processEvents();
        // Laying out at the final width changes heights (scroll bars go),
        // which asks for another layout: repeat until the height settles.
        for (int pass = 0; fitsContent && pass < 5; ++pass) {
            const int height = widget->childrenRect().bottom() + 1 +
                               (widget->layout() ? widget->layout()->contentsMargins().bottom() : 0);
            if (height == widget->height()) break;
            widget->setMinimumHeight(0);
            widget->resize(page.size.width(), height);
            QApplication::processEvents();
        }
        const QString file = out.filePath(page.name + QStringLiteral(".png"));
        if (!gui::grabWithoutCarets(*widget).save(file, "PNG")) {
            std::fprintf(stderr, "nimbra-screenshots: cannot write %s\n", qPrintable(file));
            status = 1;
            continue;
        }
        std::printf("%s\n", qPrintable(file));
    }
    return status;
}
