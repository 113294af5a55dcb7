// The on-screen guidance pictures: a click step with its callout over a
// dialog, a look-mode drawing between two texts, and a diagram with the
// card's chrome. Each draws a made-up desktop, then the pointer panel's
// scene from a markers model stopped after its pointer came to rest.
#include <QtGui/QEnterEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include "adapters/guidance/ScreenDiagramLayout.hpp"
#include "appcore/guidance/ScreenPointerMarkersModel.hpp"
#include "foundation/Clock.hpp"
#include "gui/guidance/GuidancePainting.hpp"
#include "gui/guidance/ScreenDiagramCardWindow.hpp"
#include "gui/guidance/ScreenPointerMarkersView.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/shell/QtMainExecutor.hpp"
#include "screenshots/ScreenshotPages.hpp"

namespace nimbra::screenshots {

namespace {

using Kind = ScreenPointerActionKind;

// A window of some other application: a title bar and lines of text.
struct FakeWindow {
    // In the picture's coordinates, like the text points and the button below; none of them is
    // relative to the window. Moving a window means moving all of them. The top 28 pixels are the
    // title bar.
    QRectF frame;
    QString title;
    // Each point is the left end of the text's baseline, as QPainter::drawText takes it, so the
    // letters stand above the given y.
    std::vector<std::pair<QPointF, QString>> texts;
    // Without a value no button is drawn and buttonText is ignored.
    std::optional<QRectF> button;
    QString buttonText;
};

// The constructor brings the model to its final state, and painting only reads it, so the widget
// can be repainted at any size or time with the same content. The setup function is called once
// and not kept.
class GuidancePicture final : public QWidget {
public:
    using Setup = std::function<void(ScreenPointerMarkersModel&)>;

    GuidancePicture(std::vector<FakeWindow> windows, const Setup& setup, std::optional<QRectF> card = std::nullopt)
        : windows_(std::move(windows)), model_(ScreenPointerMarkersModel::make(main_, clock_)), card_(card) {
        model_->setDisplaySize({900, 560});
        // Setup runs before the clock moves, so the drawings begin at the clock's starting time.
        // Advancing first would leave them at their very start when the scene is painted.
        setup(*model_);
        // Well past every drawing: the pointer rests and the callout shows.
        clock_.advance(std::chrono::seconds(10));
    }

protected:
    // Paints from back to front: desktop, windows in list order, the guidance scene, then the
    // card's chrome. Later windows cover earlier ones.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillRect(rect(), QColor(58, 64, 74));
        for (const FakeWindow& w : windows_) {
            painter.fillRect(w.frame, QColor(246, 246, 244));
            painter.fillRect(QRectF(w.frame.x(), w.frame.y(), w.frame.width(), 28), QColor(222, 224, 228));
            painter.setPen(QColor(40, 40, 40));
            QFont font = QApplication::font();
            font.setPointSizeF(10);
            painter.setFont(font);
            painter.drawText(QRectF(w.frame.x(), w.frame.y(), w.frame.width(), 28), Qt::AlignCenter, w.title);
            font.setPointSizeF(11);
            painter.setFont(font);
            // The lines use the dark pen set for the title, so they must be drawn before the
            // button, which switches the pen to none and then to white. The next window sets the
            // dark pen again.
            for (const auto& [at, text] : w.texts) painter.drawText(at, text);
            if (w.button) {
                painter.setBrush(QColor(52, 120, 246));
                painter.setPen(Qt::NoPen);
                painter.drawRoundedRect(*w.button, 5, 5);
                painter.setPen(Qt::white);
                painter.drawText(*w.button, Qt::AlignCenter, w.buttonText);
            }
        }
        // The clock moves only when it is advanced, so every repaint gets the same moment and the
        // same scene.
        const gui::guidance::Scene scene = gui::guidance::buildScene(*model_, model_->now());
        gui::guidance::paintScene(painter, scene, *model_, QRegion(rect()), {});
        if (card_) {
            // A temporary card window, made for each paint and never shown. It serves only as a
            // source of drawing and must have its size before it is rendered.
            gui::guidance::ScreenDiagramCardWindow card([] { return true; });
            card.resize(card_->size().toSize());
            // Tells the card that a pointer has entered, so it is rendered in its hovered state.
            // sendEvent handles the event before returning, which also lets it live on the stack.
            QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
            QApplication::sendEvent(&card, &enter);
            // An empty region means the whole card. DrawChildren without DrawWindowBackground
            // leaves out the window's background, so the diagram painted below stays visible.
            card.render(&painter, card_->topLeft().toPoint(), QRegion(), QWidget::DrawChildren);
        }
    }

private:
    // The executor and the clock are declared before the model because members are constructed in
    // this order and the model is made from both. Moving model_ above them would hand it objects
    // that do not exist yet.
    gui::QtMainExecutor main_;
    ManualClock clock_;
    std::vector<FakeWindow> windows_;
    std::shared_ptr<ScreenPointerMarkersModel> model_;
    std::optional<QRectF> card_;
};

// Fills the fields every marker needs. For Kind::draw the caller still has to set the shape and
// its path or diagram.
ScreenPointerMarker marker(int step, const std::string& label, ScreenRect rect, Kind kind, const std::string& hint) {
    ScreenPointerMarker m;
    m.step = step;
    m.label = label;
    m.rect = rect;
    m.kind = kind;
    m.hint = hint;
    return m;
}

} // namespace

std::unique_ptr<QWidget> makeGuidanceClickStepPage() {
    FakeWindow dialog{{180, 90, 520, 340}, QStringLiteral("Export report"),
                      {{{210, 150}, QStringLiteral("File name:  quarterly-report.pdf")},
                       {{210, 185}, QStringLiteral("Format:  PDF document")},
                       {{210, 220}, QStringLiteral("Include comments")}},
                      QRectF(580, 370, 96, 32), QStringLiteral("Save")};
    return std::make_unique<GuidancePicture>(std::vector<FakeWindow>{dialog}, [](ScreenPointerMarkersModel& model) {
        model.begin({300, 480}, false);
        // The rectangle repeats the dialog's button, 96 by 32 at (580, 370), so the pointer lands
        // on it. The two are separate literals and must be moved together. The callout below
        // refers to this marker by its step, 1.
        model.append({marker(1, "Save", {580, 370, 96, 32}, Kind::click, "Click Save")});
        model.setNumber(1);
        model.setCallout(ScreenPointerCallout{1, "Click Save to export the report as a PDF",
                                              std::string("Ctrl+Alt+Enter to move on")});
    });
}

std::unique_ptr<QWidget> makeGuidanceLookDrawingPage() {
    FakeWindow sheet{{90, 60, 720, 440}, QStringLiteral("Budget 2027"),
                     {{{130, 130}, QStringLiteral("Travel")},        {{380, 130}, QStringLiteral("4,200")},
                      {{130, 170}, QStringLiteral("Equipment")},     {{380, 170}, QStringLiteral("12,950")},
                      {{130, 210}, QStringLiteral("Training")},      {{380, 210}, QStringLiteral("3,100")},
                      {{130, 290}, QStringLiteral("Total")},         {{380, 290}, QStringLiteral("20,250")}},
                     std::nullopt, {}};
    return std::make_unique<GuidancePicture>(std::vector<FakeWindow>{sheet}, [](ScreenPointerMarkersModel& model) {
        model.setLookMode(true);
        // The box encloses the figure whose baseline starts at (380, 170): it begins 6 pixels to
        // the left and reaches from y 156 to 176.
        ScreenPointerMarker equipment = marker(1, "12,950", {374, 156, 60, 20}, Kind::mark, "The largest item");
        ScreenPointerMarker arrow = marker(2, "Total", {0, 0, 0, 0}, Kind::draw, "Equipment drives the total");
        arrow.shape = ScreenDrawingShape::arrow;
        // The path starts just right of the equipment figure and bends down to the right of the
        // total.
        arrow.drawPath = {{440, 168}, {500, 200}, {520, 240}, {450, 280}};
        // The bounds of the path with 3 pixels around it. The points span x 440 to 520 and y 168
        // to 280, so the box starts at (437, 165) and measures 86 by 118. It replaces the empty
        // rectangle given above and has to follow any change to the path.
        arrow.rect = {437, 165, 86, 118};
        arrow.sourceRect = equipment.rect; // the arrow starts from the figure
        model.begin({300, 480}, false);
        model.append({equipment, arrow});
        model.show(1, 2);
        model.setCallout(ScreenPointerCallout{2, "Equipment drives the total", std::string("Ctrl+Alt+Enter for the next one")});
    });
}

std::unique_ptr<QWidget> makeGuidanceDiagramPage() {
    // The nodes are added before the edges, which refer to them by id. The second edge has no
    // label.
    ScreenDiagramSpec description;
    description.addNode("app", "Desktop app", ScreenDiagramSpec::NodeKind::client, std::nullopt);
    description.addNode("api", "Workspace API", ScreenDiagramSpec::NodeKind::service, std::nullopt);
    description.addNode("db", "Meetings", ScreenDiagramSpec::NodeKind::database, std::nullopt);
    description.addEdge("app", "api", std::string("HTTPS"));
    description.addEdge("api", "db", std::nullopt);
    const auto layout = ScreenDiagramLayout::laidOut(description, {260, 120}, 1, gui::guidance::measureText);
    FakeWindow editor{{40, 40, 400, 470}, QStringLiteral("Architecture notes"),
                      {{{70, 100}, QStringLiteral("How does a meeting reach the")}, {{70, 124}, QStringLiteral("workspace?")}},
                      std::nullopt, {}};
    std::optional<QRectF> card;
    // The card takes exactly the frame of the diagram, so its chrome lines up with the drawing.
    // Without a layout it stays empty and no card is painted.
    if (layout) card = QRectF(layout->frame.x, layout->frame.y, layout->frame.width, layout->frame.height);
    return std::make_unique<GuidancePicture>(
        std::vector<FakeWindow>{editor},
        [layout](ScreenPointerMarkersModel& model) {
            // Without a layout the model gets no marker, and the picture shows only the desktop
            // and the editor window.
            if (!layout) return;
            model.setLookMode(true);
            ScreenPointerMarker m = marker(1, "Flow", layout->frame, Kind::draw, "How the pieces talk");
            m.shape = ScreenDrawingShape::diagram;
            m.diagram = layout;
            m.drawPath = layout->route;
            model.begin({200, 480}, false);
            model.append({m});
        },
        card);
}

} // namespace nimbra::screenshots
