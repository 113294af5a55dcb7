// The look's small widgets: the primary button's press, the status pill's
// colours, the panel's layout, the brand images, the style sheet and the
// check box indicator of the application's style.

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QStyleOption>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>

#include "gui/look/NimbraBrandArtwork.hpp"
#include "gui/look/NimbraStyle.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/Panel.hpp"
#include "gui/look/PrimaryButton.hpp"
#include "gui/look/StatusPill.hpp"
#include "gui/look/SymbolIcons.hpp"
#include "gui/look/TextStyles.hpp"
#include "LookPixels.hpp"

namespace nimbra::gui::lookwidgetstest {

using namespace lookpixels;

// A widget at the top left of a grey ground.
struct Host : GroundWindow {
    // The alignment lets the child keep the size it asks for. Without it the layout could stretch
    // the child over the 380 by 180 pixels left inside the 10-pixel margin, and checks on its
    // height, hint or corners would measure the layout instead.
    explicit Host(QWidget* child) : GroundWindow(child, 10, QSize(400, 200), Qt::AlignLeft | Qt::AlignTop) {}
};

// Reads the same pixel of the button's fill before, during and after a press, and checks the
// reported opacity beside it, so the number and the painting cannot drift apart. Size and label
// are checked last, with the button back at rest.
TEST(LookPrimaryButton, TheAccentDimsOnlyWhileTheButtonIsHeldDown) {
    // The host's layout makes the button a child of the host's window, which deletes it at the end
    // of the test; nothing here may delete it as well.
    auto* button = new PrimaryButton(QStringLiteral("Start Meeting"));
    // The host must exist before the fill point is worked out, because the button gets its
    // laid-out height only when the window is shown.
    Host host(button);
    // Inside the rounded rectangle, clear of the label.
    const QPoint fillPoint(PrimaryButton::horizontalPadding / 2, button->height() / 2);
    const QColor accent = NimbraTheme::accent();
    EXPECT_DOUBLE_EQ(button->backgroundOpacity(), 1.0);
    // Each call to pixel() grabs the window anew, so it shows the button's state at that moment,
    // not at the time the host was built.
    EXPECT_TRUE(near(host.pixel(*button, fillPoint), accent, 2)) << hex(host.pixel(*button, fillPoint));

    QTest::mousePress(button, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(button->backgroundOpacity(), 0.75);
    const QColor pressed = host.pixel(*button, fillPoint);
    // Three quarters of the accent over the 200 grey of the ground: each channel is 200 * 0.25 + c
    // * 0.75, so an accent channel of 100 would come out as 125. The press must let the ground
    // through, not merely pick a darker colour.
    EXPECT_TRUE(near(pressed, over(host.ground, accent, 0.75), 2)) << hex(pressed);

    QTest::mouseRelease(button, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(button->backgroundOpacity(), 1.0);
    EXPECT_TRUE(near(host.pixel(*button, fillPoint), accent, 2));

    // Padding 16 by 11 around a semibold body label, dark on the accent.
    const QFontMetrics metrics(TextStyles::font(TextStyle::body, QFont::DemiBold));
    EXPECT_EQ(button->font().weight(), QFont::DemiBold);
    // 32 and 22 are the padding of 16 and 11 counted on both sides. The metrics have to come from
    // the same semibold font as the label, since the text's width depends on the weight.
    EXPECT_EQ(button->sizeHint(), QSize(metrics.horizontalAdvance(QStringLiteral("Start Meeting")) + 32,
                                        metrics.height() + 22));
    int darkPixels = 0;
    const QImage image = button->grab().toImage();
    // Walks the middle row between the two side paddings, where the strokes of the letters cross
    // it. The tolerance of 30 also takes in pixels softened by antialiasing.
    for (int x = 16; x < button->width() - 16; ++x) {
        if (near(image.pixelColor(x, button->height() / 2), NimbraTheme::background(), 30)) ++darkPixels;
    }
    EXPECT_GT(darkPixels, 5) << "the label is drawn in the background colour";
}

// Checks the pill's parts and painting as built, then changes colour, title and symbol on the same
// shown pill, so the setters have to update what is already on screen.
TEST(LookStatusPill, TitleAndSymbolInItsColourOnATenthOfIt) {
    const QColor red = NimbraTheme::recording();
    auto* pill = new StatusPill(QStringLiteral("Recording"), "record.circle.fill", red);
    Host host(pill);
    EXPECT_EQ(pill->title(), QStringLiteral("Recording"));
    // The two labels are reached only by their object names; renaming either in the pill makes the
    // lookup return null.
    auto* symbol = pill->findChild<QLabel*>(QStringLiteral("statusPillSymbol"));
    auto* title = pill->findChild<QLabel*>(QStringLiteral("statusPillTitle"));
    // Has to stop the test here, because both pointers are dereferenced from the next line on.
    ASSERT_TRUE(symbol && title);
    EXPECT_TRUE(symbol->isVisible());
    EXPECT_EQ(title->font().weight(), QFont::Medium);
    EXPECT_EQ(title->font().pixelSize(), TextStyles::metrics(TextStyle::caption).pixelSize);
    EXPECT_EQ(title->palette().color(QPalette::WindowText), red);
    // Padding 10 across and 6 down.
    EXPECT_EQ(symbol->geometry().left(), StatusPill::horizontalPadding);
    // The taller of symbol and title sets the height, with the vertical padding added above and
    // below it.
    EXPECT_EQ(pill->height(), std::max(symbol->height(), title->sizeHint().height()) + 2 * StatusPill::verticalPadding);
    // The capsule: a tenth of the colour in its middle, left of the symbol.
    const QColor fill = host.pixel(*pill, QPoint(StatusPill::horizontalPadding / 2 + 2, pill->height() / 2));
    // A tenth of the colour moves the 200 grey only a little: a channel of 0 gives 180 and one of
    // 255 gives 206. A tolerance much wider than 2 would soon accept the bare ground as the fill.
    EXPECT_TRUE(near(fill, over(host.ground, red, 0.1), 2)) << hex(fill);
    // Outside its rounded ends: the host.
    EXPECT_TRUE(near(host.pixel(*pill, QPoint(0, 0)), host.ground, 2));

    // The label found earlier is read again below, so a setter must recolour that label and not
    // put a new one in its place.
    pill->setColor(NimbraTheme::success());
    pill->setTitle(QStringLiteral("Saved"));
    EXPECT_EQ(title->palette().color(QPalette::WindowText), NimbraTheme::success());
    const QColor green = host.pixel(*pill, QPoint(StatusPill::horizontalPadding / 2 + 2, pill->height() / 2));
    EXPECT_TRUE(near(green, over(host.ground, NimbraTheme::success(), 0.1), 2)) << hex(green);
    EXPECT_EQ(pill->accessibleName(), QStringLiteral("Saved"));
    // A name without an icon must hide the symbol's label instead of leaving an empty one. The
    // host is still shown, so a false isVisible() comes from the label itself and not from a
    // hidden parent.
    pill->setSymbol("no.such.symbol");
    EXPECT_FALSE(symbol->isVisible());
}

// Runs the same layout with and without a title. The expected top of the content differs by the
// height of the headline plus one spacing, which an empty title must not leave behind.
TEST(LookPanel, TitleAboveTheContentInsideThePaddingOnTheSurface) {
    struct Case {
        const char* title;
        int contentTop;
    };
    const int headline = QFontMetrics(TextStyles::font(TextStyle::headline)).height();
    // The headline height is measured from the font and not written as a number, so the expected
    // position follows the text style when it changes.
    for (const Case& c : {Case{"Recent meetings", Panel::padding + headline + Panel::spacing}, Case{"", Panel::padding}}) {
        SCOPED_TRACE(c.title);
        auto* content = new QLabel(QStringLiteral("content"));
        auto* panel = new Panel(QString::fromUtf8(c.title), content);
        QWidget window;
        window.setAttribute(Qt::WA_DontShowOnScreen);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(panel);
        // The stretch takes up the spare height of the 300-pixel window, so that the panel is not
        // pulled down to fill it.
        layout->addStretch(1);
        window.resize(500, 300);
        window.show();
        QApplication::processEvents();
        EXPECT_EQ(panel->title(), QString::fromUtf8(c.title));
        // The layout has no margins and the panel no alignment, so all 500 pixels are offered to
        // it.
        EXPECT_EQ(panel->width(), 500) << "the full width offered";
        EXPECT_EQ(content->geometry().left(), Panel::padding);
        // One pixel of slack is left for the title's laid-out height differing slightly from the
        // font's height.
        EXPECT_NEAR(content->geometry().top(), c.contentTop, 1);
        auto* title = panel->findChild<QLabel*>(QStringLiteral("panelTitle"));
        // An empty title must create no label at all: a hidden one would still be found by its
        // name and fail here.
        EXPECT_EQ(title != nullptr, c.title[0] != '\0');
        if (title != nullptr) {
            EXPECT_EQ(title->font().weight(), QFont::DemiBold);
        }
        const QImage image = panel->grab().toImage();
        // The sample lies 6 pixels up from the lower edge, halfway across. It is in the padding
        // beneath the content only while Panel::padding is at least 6.
        EXPECT_TRUE(near(image.pixelColor(panel->width() / 2, panel->height() - 6), NimbraTheme::surface(), 1));
    }
}

// Counts over the whole image with a tolerance of 40, wide enough for softened edges. This name
// hides the four-argument version that the using directive brings in, so calls to that one must be
// written with lookpixels:: in front, here and in the tests below.
int countNear(const QImage& image, const QColor& colour) { return lookpixels::countNear(image, image.rect(), colour, 40); }

// Judges the images by how many pixels come near each expected colour, not by comparing them with
// stored pictures, so small changes in the drawing pass while a wrong colour or an empty image
// fails.
TEST(LookBrandArtwork, TrayAndBrandImagesAreOurDrawingInItsOwnColours) {
    // A ratio of 1.0 asks for exactly 18 by 18 pixels whatever the screen, 324 in all, which is
    // what the counts below are measured against.
    const QImage tray = nimbraMenuBarIcon().pixmap(QSize(18, 18), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(tray.size(), QSize(18, 18));
    EXPECT_GT(countNear(tray, NimbraTheme::accent()), 12) << "the teal mark";
    EXPECT_GT(countNear(tray, QColor(11, 13, 13)), 60) << "on its dark square";
    EXPECT_EQ(tray.pixelColor(0, 0).alpha(), 0) << "rounded corners";

    const QImage recording =
        nimbraRecordingIcon().pixmap(QSize(18, 18), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_GT(countNear(recording, NimbraTheme::recording()), 80);
    EXPECT_EQ(countNear(recording, NimbraTheme::accent()), 0);
    // Ring and disc: a see-through gap between them on the middle row.
    int gaps = 0;
    for (int x = 0; x < 9; ++x) {
        // Counts each step from an opaque pixel to a clear one, going right over the left half.
        // Alphas of 0, 255, 255, 0, 0, 255 give one gap, at the fourth pixel. The clear margin at
        // the left is not counted: at x = 0 the pixel is compared with itself and cannot be both
        // clear and opaque.
        if (recording.pixelColor(x, 9).alpha() < 100 && recording.pixelColor(std::max(0, x - 1), 9).alpha() > 100) ++gaps;
    }
    EXPECT_EQ(gaps, 1);
    EXPECT_FALSE(SymbolIcons::svg("record.circle.fill").empty());

    NimbraBrandIcon brand(48);
    EXPECT_EQ(brand.size(), QSize(48, 48));
    brand.setAttribute(Qt::WA_DontShowOnScreen);
    brand.show();
    const QImage drawn = brand.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_GT(countNear(drawn, NimbraTheme::accent()), 80);
    // The drawing is self-contained: nothing it would fetch or run.
    const std::string_view svg = NimbraBrandArtwork::svg();
    // The bare word also matches namespaced forms such as xlink:href.
    EXPECT_EQ(svg.find("href"), std::string_view::npos);
    EXPECT_EQ(svg.find("<script"), std::string_view::npos);
    EXPECT_FALSE(NimbraBrandArtwork::icon().isNull());
}

// Qt reports a style sheet it cannot read only as a warning, and then drops it.
std::vector<std::string>* styleWarnings = nullptr;
// Qt takes a plain function as its message handler, so the messages reach the test through the
// pointer above; while that is null nothing is collected. Messages are not passed on to the
// handler that was there before, so whatever does not match is dropped while this one is
// installed.
void catchWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtWarningMsg && styleWarnings != nullptr && message.contains(QStringLiteral("style"), Qt::CaseInsensitive)) {
        styleWarnings->push_back(message.toStdString());
    }
}

TEST(LookStyleSheet, ReadsCleanlyAndStylesPlainWidgetsOnly) {
    std::vector<std::string> warnings;
    styleWarnings = &warnings;
    // Installed before the sheet is set and kept until after the grab, because Qt may read a sheet
    // only when it first styles a widget.
    const QtMessageHandler previous = qInstallMessageHandler(catchWarnings);
    QWidget window;
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.setStyleSheet(NimbraTheme::styleSheet());
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit(&window);
    auto* plain = new QPushButton(QStringLiteral("Cancel"), &window);
    auto* primary = new PrimaryButton(QStringLiteral("Save"), &window);
    layout->addWidget(field);
    layout->addWidget(plain);
    layout->addWidget(primary, 0, Qt::AlignLeft);
    window.resize(300, 200);
    window.show();
    QApplication::processEvents();
    const QImage image = window.grab().toImage();
    qInstallMessageHandler(previous);
    // The pointer refers to a vector local to this test, so it must be cleared before the test
    // returns.
    styleWarnings = nullptr;
    // Reported only once the old handler is back, with one failure for each warning so that every
    // message shows.
    for (const std::string& warning : warnings) ADD_FAILURE() << warning;
    // The check above hears Qt's complaints about a sheet.
    {
        const QtMessageHandler outer = qInstallMessageHandler(catchWarnings);
        std::vector<std::string> broken;
        styleWarnings = &broken;
        QWidget probe;
        probe.setStyleSheet(QStringLiteral("QWidget { color: ; background"));
        // Forces the sheet to be read without showing the widget. If this broken sheet gave no
        // warning, the empty list above would prove nothing.
        probe.ensurePolished();
        qInstallMessageHandler(outer);
        styleWarnings = nullptr;
        EXPECT_FALSE(broken.empty());
    }

    // The text field is drawn on the surface colour the sheet gives it.
    EXPECT_TRUE(near(image.pixelColor(field->geometry().center()), NimbraTheme::surface(), 2))
        << hex(image.pixelColor(field->geometry().center()));
    // The primary button keeps its own size and accent fill.
    EXPECT_EQ(primary->size(), primary->sizeHint());
    // Six pixels in from the left edge at half height lies inside the button's side padding of 16,
    // before the label begins.
    EXPECT_TRUE(near(image.pixelColor(primary->geometry().topLeft() + QPoint(6, primary->height() / 2)),
                      NimbraTheme::accent(), 2));
}

TEST(LookApplication, WidgetTestsRunWithTheProgramsOwnLook) {
    // The widget tests start through the program's one start-up call: the
    // same sheet is on the application, and a plain push button, which sets
    // no sheet of its own, comes out rounded on the theme's fill.
    EXPECT_EQ(qApp->styleSheet(), NimbraTheme::styleSheet());
    auto* plain = new QPushButton(QStringLiteral("Cancel"));
    Host host(plain);
    const QImage image = host.image();
    // The button's top left corner in window coordinates, as the grabbed image covers the whole
    // window, margin included.
    const QPoint origin = plain->mapTo(&host.window, QPoint(0, 0));
    // The corner lies outside the 8-pixel radius: the ground shows through.
    EXPECT_TRUE(near(image.pixelColor(origin), host.ground, 2)) << hex(image.pixelColor(origin));
    // At half height the left edge is straight, since the rounding touches only the rows near the
    // top and bottom. Four pixels in is therefore already on the fill.
    const QPoint inside = origin + QPoint(4, plain->height() / 2);
    EXPECT_TRUE(near(image.pixelColor(inside), NimbraTheme::elevated(), 2)) << hex(image.pixelColor(inside));
}

// Pixels of `image` inside `area` whose colour stands clearly apart from `ground`.
int standingOut(const QImage& image, const QRect& area, const QColor& ground) {
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // The largest difference in a single channel decides, not the sum. Against a ground of
            // (200, 200, 200), a pixel of (200, 152, 200) is 48 apart and counts, while (160, 160,
            // 160) is 40 apart and does not.
            const int apart = std::max({std::abs(pixel.red() - ground.red()), std::abs(pixel.green() - ground.green()),
                                        std::abs(pixel.blue() - ground.blue())});
            if (apart >= 48) ++count;
        }
    }
    return count;
}

TEST(LookCheckBox, TheBoxStandsOutOnDarkAndLightGroundsTickedOrNot) {
    struct Look {
        const char* name;
        QColor window;
        QColor base;
        QColor text;
    };
    // In the second look the window and the box's base have the same colour, so only an outline
    // can make the empty box visible there. The third turns the contrast round, with dark, partly
    // transparent text on a light ground.
    const Look looks[] = {
        {"the window ground", NimbraTheme::background(), NimbraTheme::surface(), NimbraTheme::primaryText()},
        {"a sheet on the surface", NimbraTheme::surface(), NimbraTheme::surface(), NimbraTheme::primaryText()},
        {"a light look", QColor(0xec, 0xec, 0xec), QColor(Qt::white), QColor(0, 0, 0, 217)},
    };
    for (const Look& look : looks) {
        for (const bool ticked : {false, true}) {
            QWidget window;
            window.setAttribute(Qt::WA_DontShowOnScreen);
            window.setAutoFillBackground(true);
            // Starts from the application's palette so that the roles not set here keep the values
            // widgets have in the program.
            QPalette palette = QApplication::palette();
            palette.setColor(QPalette::Window, look.window);
            palette.setColor(QPalette::Base, look.base);
            palette.setColor(QPalette::WindowText, look.text);
            palette.setColor(QPalette::Text, look.text);
            window.setPalette(palette);
            auto* layout = new QVBoxLayout(&window);
            auto* box = new QCheckBox(QStringLiteral("Include"), &window);
            box->setChecked(ticked);
            layout->addWidget(box, 0, Qt::AlignLeft | Qt::AlignTop);
            window.resize(200, 80);
            window.show();
            QApplication::processEvents();
            const QImage image = window.grab().toImage().convertToFormat(QImage::Format_ARGB32);
            QStyleOptionButton option;
            option.initFrom(box);
            // The style gives the indicator in the check box's own coordinates. Adding box->pos()
            // turns them into window coordinates, which holds because the box is a direct child of
            // the window.
            const QRect indicator =
                box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).translated(box->pos());
            // An empty rectangle would make the limits below zero or less, and they would pass
            // without looking at a single pixel.
            ASSERT_FALSE(indicator.isEmpty()) << look.name;
            const std::string what = std::string(look.name) + (ticked ? ", ticked" : ", not ticked");
            // An outline all round, not a faint shade: half the box's edge pixels at least.
            EXPECT_GE(standingOut(image, indicator, look.window), indicator.width() + indicator.height()) << what;
            if (ticked) {
                // Two full rows' worth of accent, 32 pixels for a 16-pixel box, shows a filled box
                // and not just a tinted edge. The mark is made of thin, softened strokes, hence
                // the low count and wide tolerance in the next check.
                EXPECT_GE(lookpixels::countNear(image, indicator, NimbraTheme::accent(), 12), indicator.width() * 2) << what;
                EXPECT_GE(lookpixels::countNear(image, indicator, NimbraStyle::checkInk(), 40), 4) << what << ": the mark";
            }
        }
    }
}

} // namespace nimbra::gui::lookwidgetstest
