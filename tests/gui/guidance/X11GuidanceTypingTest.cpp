// A walkthrough's type step through the program's own guidance (the real
// controller, panel, sampler and watchers) on a private X server beside a
// compositor: typing into another program's field inside the step's mark
// completes the step, and nothing else does, not our own drawing (the mark
// drawing itself with its fading tint and halo, the pointer gliding to it
// and pulsing there), not the click that puts the focus into the field (its
// focus frame and caret), and not typing into a field the mark does not
// enclose. The fields are Qt's own line edits and plain-text box in a form
// of another process, and terminals.
//
// X11GuidanceTyping runs under `with-xvfb --openbox --compositor`.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include "adapters/screen/OwnDrawingRegistry.hpp"
#include "adapters/screen/X11Screen.hpp"
#include "appcore/guidance/ScreenPointerOverlayController.hpp"
#include "foundation/Clock.hpp"
#include "gui/guidance/GuidanceOverlayFactory.hpp"
#include "gui/platform/CompositorCheck.hpp"
#include "gui/shell/QtMainExecutor.hpp"
#include "support/x11/X11ShownWindow.hpp"

namespace nimbra::gui::x11guidancetypingtest {
namespace {

using guidance::makeGuidanceOverlayFactory;

bool pumpUntil(const std::function<bool()>& done, int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

int run(const QStringList& arguments) { return QProcess::execute(arguments.front(), arguments.mid(1)); }

// The program's own guidance, composed as the program composes it (panel,
// sampler, input watchers, displays) over the real screen, answering one
// reply: type into "Name", then click "Save".
class ProgramGuidance {
public:
    explicit ProgramGuidance(bool reduceMotion) {
        auto made = makeGuidanceOverlayFactory(main, SystemClock::shared(), drawing)(nullptr, [](bool) {});
        overlay = std::dynamic_pointer_cast<nimbra::guidance::ScreenPointerOverlayController>(made);
        if (overlay) overlay->setReduceMotionForTesting([reduceMotion] { return reduceMotion; });
    }
    ~ProgramGuidance() {
        overlay.reset();
        pumpUntil([] { return false; }, 50);
    }
    // The type step's field at `field` (root pixels of the first monitor).
    void answer(QRect field) {
        const auto screen = X11Screen::open();
        ASSERT_TRUE(screen);
        const X11Monitor monitor = screen->monitors().front();
        const double width = monitor.frame.width, height = monitor.frame.height;
        // Boxes are fractions of the screenshot, with y from its bottom.
        auto box = [&](QRect r) {
            return ScreenRect{r.x() / width, (height - r.y() - r.height()) / height, r.width() / width,
                              r.height() / height};
        };
        ScreenPointerUpdate update;
        update.requestID = RequestID::make();
        update.displayID = monitor.number;
        update.targets = {
            ScreenPointerTarget::make(1, "Name", box(field), false, std::nullopt, ScreenPointerActionKind::type),
            ScreenPointerTarget::make(2, "Save", box(QRect(1500, 900, 120, 40)), false, std::nullopt,
                                      ScreenPointerActionKind::click)};
        update.finished = true;
        overlay->arm(update.requestID, monitor.number, "fill in the form", false);
        overlay->receive(update);
        ASSERT_EQ(overlay->markers()->items().size(), 2u);
    }
    int finished() const { return overlay->walkthrough() ? overlay->walkthrough()->finishedCount() : -1; }
    // Samples the type step's watch has taken, its first included.
    int samples() const { return overlay->watchSamplesForTesting(); }

    QtMainExecutor main;
    std::shared_ptr<OwnDrawingRegistry> drawing = std::make_shared<OwnDrawingRegistry>();
    std::shared_ptr<nimbra::guidance::ScreenPointerOverlayController> overlay;
};

// A field of another program: a terminal running `cat`, white with black
// DejaVu Sans Mono letters at `points`, `columns` × `rows` characters inside
// a border of `border` pixels, focused for typing (our own windows are
// blacked out of screen reads whole, docs/TRAPS.md).
struct FieldShape {
    int points = 12;
    int columns = 29;
    int rows = 1;
    int border = 3;
};

// What a user does with a field: clicks it (button 2 pastes the primary
// selection), types into it.
bool clickAt(QPoint at, int button = 1) {
    return run({QStringLiteral("xdotool"), QStringLiteral("mousemove"), QString::number(at.x()),
                QString::number(at.y()), QStringLiteral("click"), QString::number(button)}) == 0;
}

// Presses and releases one key (a name xdotool knows: "ctrl").
bool pressKey(const QString& key) {
    return run({QStringLiteral("xdotool"), QStringLiteral("key"), key}) == 0;
}

// Types `text` through the X server's keyboard, as a user does.
bool typeText(const QString& text) {
    return run({QStringLiteral("xdotool"), QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"),
                text}) == 0;
}

// The root rectangle `r` as the server has it now.
std::optional<QImage> grabbed(QRect r) {
    auto screen = X11Screen::open();
    if (!screen) return std::nullopt;
    const ScreenBitmap* shot = screen->grab({double(r.x()), double(r.y()), double(r.width()), double(r.height())});
    if (!shot) return std::nullopt;
    QImage image(shot->width, shot->height, QImage::Format_RGB32);
    for (int y = 0; y < shot->height; ++y)
        for (int x = 0; x < shot->width; ++x) image.setPixel(x, y, 0xff000000u | shot->rgbAt(x, y));
    return image;
}

// The window titled `title` on the root (its client area).
std::optional<QRect> formWindow(const char* title = "Form") {
    const auto w = nimbra::testing::shownWindow(title);
    if (!w) return std::nullopt;
    return QRect(int(w->frame.x), int(w->frame.y), int(w->frame.width), int(w->frame.height));
}

// Waits until the last field's window is gone: the next field's window has
// the same title.
void awaitFormGone(const char* title = "Form") {
    EXPECT_TRUE(pumpUntil([title] { return !formWindow(title); }, 10000)) << "the form outlived its program";
}

// Whether more than half of root rectangle `r` is white: the field shows.
bool showsWhite(QRect r) {
    const auto image = grabbed(r);
    if (!image) return false;
    int white = 0;
    for (int y = 0; y < image->height(); ++y)
        for (int x = 0; x < image->width(); ++x) white += qGray(image->pixel(x, y)) == 255 ? 1 : 0;
    return white * 2 > image->width() * image->height();
}

class FormField {
public:
    virtual ~FormField() = default;
    virtual bool started() const = 0;
    // The field on the root.
    virtual std::optional<QRect> field() const = 0;
};

class TypingField final : public FormField {
public:
    // `title`: "Form", or another window the user types into.
    TypingField(QPoint at, FieldShape shape, const char* title = "Form") : title_(title) {
        process_.start(QStringLiteral("xterm"),
                       {QStringLiteral("-title"), QString::fromUtf8(title), QStringLiteral("-geometry"),
                        QStringLiteral("%1x%2+%3+%4").arg(shape.columns).arg(shape.rows).arg(at.x()).arg(at.y()),
                        QStringLiteral("-b"), QString::number(shape.border), QStringLiteral("-fa"),
                        QStringLiteral("DejaVu Sans Mono"), QStringLiteral("-fs"), QString::number(shape.points),
                        QStringLiteral("-bg"), QStringLiteral("white"), QStringLiteral("-fg"), QStringLiteral("black"),
                        QStringLiteral("-e"), QStringLiteral("cat")});
        started_ = process_.waitForStarted(30000) &&
                   pumpUntil([title] { return nimbra::testing::shownWindow(title).has_value(); }, 60000);
        if (started_) {
            const auto window = nimbra::testing::shownWindow(title);
            started_ = window && run({QStringLiteral("timeout"), QStringLiteral("60"), QStringLiteral("xdotool"),
                                      QStringLiteral("windowactivate"), QStringLiteral("--sync"),
                                      QString::number(window->id)}) == 0;
        }
        // Shown once the server has its white ground on the root.
        started_ = started_ && pumpUntil(
                                   [&] {
                                       const auto frame = field();
                                       return frame && showsWhite(*frame);
                                   },
                                   60000);
    }
    ~TypingField() override {
        process_.kill();
        process_.waitForFinished(5000);
        awaitFormGone(title_);
    }
    bool started() const override { return started_; }
    // The terminal's window is the field.
    std::optional<QRect> field() const override { return formWindow(title_); }

private:
    const char* title_;
    QProcess process_;
    bool started_ = false;
};

// A field of an ordinary Qt form of another process (Fusion, the system's
// sans-serif): a line edit, a plain-text box, a spin box or an editable
// combo box, unfocused until clicked, at `scale` (Qt's scale factor, as a
// desktop at 200 % gives it).
struct QtFieldShape {
    bool box = false;
    int width = 300;
    int height = 26;
    QString placeholder{};
    const char* kind = nullptr; // "spin" or "combo"; else by `box`
    int scale = 1;
};

class QtField final : public FormField {
public:
    // The form program's field lies this far inside its window.
    static constexpr int offset = 40;

    QtField(QPoint at, const QtFieldShape& shape) {
        const QString kind = shape.kind ? QString::fromUtf8(shape.kind)
                             : shape.box ? QStringLiteral("box")
                                         : QStringLiteral("line");
        QStringList arguments{kind, QString::number(shape.width), QString::number(shape.height)};
        if (!shape.placeholder.isEmpty()) arguments << shape.placeholder;
        arguments << QStringLiteral("-geometry") << QStringLiteral("+%1+%2").arg(at.x()).arg(at.y());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::number(shape.scale));
        process_.setProcessEnvironment(environment);
        process_.start(QStringLiteral(NIMBRA_TEST_FORM), arguments);
        scale_ = shape.scale;
        size_ = QSize(shape.width, shape.height) * shape.scale;
        started_ = process_.waitForStarted(30000) &&
                   pumpUntil([] { return nimbra::testing::shownWindow("Form").has_value(); }, 60000);
        // Shown once the field's white base is on the root.
        started_ = started_ && pumpUntil(
                                   [&] {
                                       const auto f = field();
                                       return f && showsWhite(*f);
                                   },
                                   60000);
    }
    ~QtField() override {
        process_.kill();
        process_.waitForFinished(5000);
        awaitFormGone();
    }
    bool started() const override { return started_; }
    std::optional<QRect> field() const override {
        const auto window = formWindow();
        if (!window) return std::nullopt;
        return QRect(window->topLeft() + QPoint(offset, offset) * scale_, size_);
    }

private:
    QProcess process_;
    int scale_ = 1;
    QSize size_;
    bool started_ = false;
};

class X11GuidanceTyping : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("NIMBRA_COMPOSITOR"))
            GTEST_SKIP() << "runs beside a compositor (tests/support/x11/with-xvfb --compositor: the "
                            "gui_x11_guidance_typing_tests entry)";
        ASSERT_TRUE(CompositorCheck().present()) << "xcompmgr does not hold the compositing selection";
    }
};

// Nobody types for this many samples of the watch, which begins once our
// mark is drawn: the first is the baseline; the pointer's ring pulses every
// 1.4 s against samples 0.4 s apart, so 7 samples meet every phase of it
// against the baseline, and a change that counted would show within 3 more
// (settled over 3 samples); one to spare.
constexpr int idleSamples = 12;
// After the typing, at most about three seconds to the step's end.
constexpr int samplesToComplete = 8;
// After the click that focuses the field: its look settles over 3 samples
// (the first may predate the click) and becomes the baseline; a change
// against it that counted would show within 1 + 3 more.
constexpr int clickSamples = 8;
// Generous bounds for a loaded machine; the test waits on samples, not time.
constexpr int waitMilliseconds = 120000;

// One row of the typing table, as the closing line prints it.
struct Outcome {
    int clickSamples = 0;
    int typedSamples = 0;
    double typedSeconds = 0;
    bool completed = false;
};

// What the user does before clicking into the field.
enum class Before {
    nothing,
    ctrlPress,      // presses Ctrl (and nothing else)
    typedElsewhere, // types a line into another program's window
};

// How the entry gets into the field.
enum class Entry {
    typed,       // a click into the field, then typing
    middlePaste, // the primary selection pasted with the middle button, no key
    // Only the click: a number typed into a small spin box (its thin digits
    // seen through the watch's sparse 480 × 300 sample) changes fewer sample
    // pixels than the watch asks of an entry, so its completion is not
    // checked here; the click must still not complete the step.
    clickOnly,
};

// A type step completes once the user has filled in the field its outline
// encloses, within a few samples of the entry, for fields from a one-line
// name to a box of several lines and an editable combo box, at 100 % and
// 200 %, short entries and long ones, typed or pasted with the
// middle button (no key), with motion and without; none completes while
// nobody types (the pointer gliding to the mark and pulsing there), nor on
// the click that focuses the field (its focus frame and caret; a spin box's
// too), whatever key went down before that click (a Ctrl press, a line typed in another
// window), and typing into a field the outline does not enclose completes
// nothing.
// One motion setting a run: the two run beside each other, each under its
// own X server.
void typingTable(bool reduceMotion) {
    struct Row {
        const char* name;
        std::function<std::unique_ptr<FormField>()> make;
        QString text;
        bool qt = false;            // a Qt field, unfocused until clicked
        bool markOnTheField = true; // else the mark lies on an empty part of the screen
        Before before = Before::nothing;
        Entry entry = Entry::typed;
    };
    const QPoint at(500, 200);
    auto terminal = [at](FieldShape shape) {
        return [at, shape] { return std::unique_ptr<FormField>(std::make_unique<TypingField>(at, shape)); };
    };
    auto form = [at](QtFieldShape shape) {
        return [at, shape] { return std::unique_ptr<FormField>(std::make_unique<QtField>(at, shape)); };
    };
    const QtFieldShape lineEdit{false, 300, 26};
    const QtFieldShape spinBox{false, 200, 30, {}, "spin"};
    const QtFieldShape comboBox{false, 300, 30, {}, "combo"};
    const QtFieldShape lineEditAt200{false, 300, 26, {}, nullptr, 2};
    const Row fields[] = {
        {"Qt: a name in a 300 × 26 line edit", form(lineEdit), QStringLiteral("Ada Lovelace"), true},
        {"Qt: a word in a 200 × 30 line edit with a placeholder", form({false, 200, 30, QStringLiteral("Invoice or order")}),
         QStringLiteral("invoice"), true},
        {"Qt: a date in a 200 × 30 line edit", form({false, 200, 30}), QStringLiteral("2026-12-17"), true},
        {"Qt: a name in a 600 × 50 line edit", form({false, 600, 50}), QStringLiteral("Ada Lovelace"), true},
        {"Qt: a one-line message in a 420 × 90 text box", form({true, 420, 90}), QStringLiteral("See you at ten"),
         true},
        {"Qt: Ctrl, then a click into a 200 × 30 spin box", form(spinBox), QString(), true, true, Before::ctrlPress,
         Entry::clickOnly},
        {"Qt: Ctrl, then a name in a 300 × 30 editable combo box", form(comboBox), QStringLiteral("Ada Lovelace"),
         true, true, Before::ctrlPress},
        {"Qt: Ctrl, then a name in a 300 × 26 line edit at 200 %", form(lineEditAt200),
         QStringLiteral("Ada Lovelace"), true, true, Before::ctrlPress},
        {"Qt: typed in another window, then a name in a line edit", form(lineEdit), QStringLiteral("Ada Lovelace"),
         true, true, Before::typedElsewhere},
        {"Qt: a name pasted with the middle button", form(lineEdit), QStringLiteral("Ada Lovelace"), true, true,
         Before::nothing, Entry::middlePaste},
        {"terminal: a name in a 300 × 26 field", terminal({12, 29, 1, 3}), QStringLiteral("Ada Lovelace")},
        {"terminal: a line across a 600 × 50 field at 14 pt", terminal({14, 48, 1, 13}),
         QStringLiteral("Minutes of the quarterly review and its actions")},
        {"terminal: a long line in a tight 420 × 26 field", terminal({12, 41, 1, 3}),
         QStringLiteral("The quarterly figures were reviewed and approved")},
        {"terminal: lines in a box", terminal({12, 40, 4, 4}), QStringLiteral("First line\nSecond line\nThird line")},
        {"terminal: typed outside the outline", terminal({12, 29, 1, 3}), QStringLiteral("Nimbra Ledger Ltd"), false,
         false},
        {"Qt: typed outside the outline", form(lineEdit), QStringLiteral("Ada Lovelace"), true, false},
    };
    std::string table;
    for (const Row& r : fields) {
        const std::string name = std::string(r.name) + (reduceMotion ? ", reduced motion" : ", motion");
        SCOPED_TRACE(name);
        const std::unique_ptr<FormField> form = r.make();
        ASSERT_TRUE(form->started()) << "the form did not show its window";
        const auto field = form->field();
        ASSERT_TRUE(field);
        ProgramGuidance guidance(reduceMotion);
        ASSERT_TRUE(guidance.overlay) << "no guidance on this X server";
        ASSERT_NO_FATAL_FAILURE(guidance.answer(r.markOnTheField ? *field : QRect(400, 700, 600, 80)));
        // The pointer glides to the mark, the mark draws itself, and the
        // pointer rests there pulsing, sampled all the while: nothing
        // completes before the entry.
        ASSERT_TRUE(pumpUntil([&] { return guidance.finished() != 0 || guidance.samples() >= idleSamples; },
                              waitMilliseconds))
            << "the watch took " << guidance.samples() << " samples";
        ASSERT_EQ(guidance.finished(), 0) << "our own drawing counted as typing, after "
                                          << guidance.samples() << " samples";
        // Keys that went down before the click, none of them into the field.
        std::unique_ptr<TypingField> elsewhere;
        if (r.before == Before::ctrlPress) {
            ASSERT_TRUE(pressKey(QStringLiteral("ctrl"))) << "xdotool could not press";
        }
        if (r.before == Before::typedElsewhere) {
            elsewhere = std::make_unique<TypingField>(QPoint(1200, 650), FieldShape{}, "Chat");
            ASSERT_TRUE(elsewhere->started()) << "the other window did not show";
            ASSERT_TRUE(typeText(QStringLiteral("on my way"))) << "xdotool could not type";
        }
        Outcome outcome;
        const char* entered = "typed";
        QElapsedTimer typing;
        int typedAt = 0;
        if (r.entry == Entry::middlePaste) {
            // Another program (this one) holds the primary selection; the
            // middle button pastes it, and no key goes down.
            entered = "pasted";
            QGuiApplication::clipboard()->setText(r.text, QClipboard::Selection);
            ASSERT_TRUE(pumpUntil([&] { return QGuiApplication::clipboard()->text(QClipboard::Selection) == r.text; },
                                  waitMilliseconds));
            typing.start();
            typedAt = guidance.samples();
            ASSERT_TRUE(clickAt(field->center(), 2)) << "xdotool could not click";
        } else {
            // The click that puts the focus into the field: a Qt field
            // shows its focus frame and caret, and that is not typing.
            const auto unfocused = grabbed(*field);
            ASSERT_TRUE(clickAt(field->center())) << "xdotool could not click";
            const int clickedAt = guidance.samples();
            if (r.qt) {
                EXPECT_TRUE(pumpUntil([&] { return grabbed(*field) != unfocused; }, waitMilliseconds))
                    << "the click did not focus the field";
            }
            pumpUntil([&] { return guidance.finished() != 0 || guidance.samples() >= clickedAt + clickSamples; },
                      waitMilliseconds);
            outcome.clickSamples = guidance.samples() - clickedAt;
            if (guidance.finished() != 0) {
                // The table still gets its line, and the next row runs.
                ADD_FAILURE() << "the click that focused the field completed the step, after "
                              << outcome.clickSamples << " samples";
                table += name + ": completed on the click, after " + std::to_string(outcome.clickSamples) +
                         " samples\n";
                continue;
            }
            if (r.entry == Entry::clickOnly) {
                table += name + ": click: " + std::to_string(outcome.clickSamples) + " samples, not completed\n";
                continue;
            }
            const auto beforeTyping = grabbed(*field);
            ASSERT_TRUE(typeText(r.text)) << "xdotool could not type";
            typing.start();
            typedAt = guidance.samples();
            if (r.markOnTheField) {
                EXPECT_TRUE(pumpUntil([&] { return grabbed(*field) != beforeTyping; }, waitMilliseconds))
                    << "the typing did not show in the field";
            }
        }
        pumpUntil([&] { return guidance.finished() != 0 || guidance.samples() > typedAt + samplesToComplete; },
                  waitMilliseconds);
        outcome.typedSamples = guidance.samples() - typedAt;
        outcome.typedSeconds = typing.elapsed() / 1000.0;
        outcome.completed = guidance.finished() == 1;
        if (r.markOnTheField) {
            EXPECT_EQ(guidance.finished(), 1)
                << "the entry went unseen for " << guidance.samples() - typedAt << " samples";
            EXPECT_EQ(guidance.overlay->markers()->current(), 1);
        } else {
            EXPECT_GT(guidance.samples(), typedAt + samplesToComplete) << "the watch stopped";
            EXPECT_EQ(guidance.finished(), 0) << "typing elsewhere completed the step";
        }
        char line[320];
        if (r.entry == Entry::middlePaste) {
            std::snprintf(line, sizeof line, "%-70s no click; %s \"%s\": %s after %d samples (%.1f s)\n",
                          name.c_str(), entered, r.text.toUtf8().constData(),
                          outcome.completed ? "completed" : "not completed", outcome.typedSamples,
                          outcome.typedSeconds);
        } else {
            std::snprintf(line, sizeof line,
                          "%-70s click: %d samples, not completed; %s \"%s\": %s after %d samples (%.1f s)\n",
                          name.c_str(), outcome.clickSamples, entered, r.text.toUtf8().constData(),
                          outcome.completed ? "completed" : "not completed", outcome.typedSamples,
                          outcome.typedSeconds);
        }
        table += line;
    }
    std::printf("The typing table:\n%s", table.c_str());
}

TEST_F(X11GuidanceTyping, ATypedFieldInsideItsMarkCompletesTheTypeStepWithMotion) { typingTable(false); }

TEST_F(X11GuidanceTyping, ATypedFieldInsideItsMarkCompletesTheTypeStepWithReducedMotion) { typingTable(true); }

} // namespace
} // namespace nimbra::gui::x11guidancetypingtest
