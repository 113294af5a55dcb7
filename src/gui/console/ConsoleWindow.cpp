#include "gui/console/ConsoleWindow.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

#include <QtCore/QPointer>
#include <QtGui/QCloseEvent>
#include <QtGui/QScreen>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QFrame>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QPushButton>

#include "appcore/areas/AppAreas.hpp"
#include "appcore/areas/AppCapture.hpp"
#include "appcore/areas/AppNavigation.hpp"
#include "appcore/areas/AppOverlay.hpp"
#include "gui/console/ConsoleWindowFit.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/TextStyles.hpp"

namespace nimbra::gui {

namespace {

constexpr int terminationBarMargin = 12;

QString joined(const std::vector<std::string>& parts) {
    QStringList texts;
    for (const auto& part : parts) texts.push_back(QString::fromStdString(part));
    return texts.join(QStringLiteral(", "));
}

} // namespace

ConsoleWindow::ConsoleWindow(const AppAreas& areas, const ConsolePanes& panes, ShellActions actions, QWidget* parent)
    : QMainWindow(parent), navigation_(areas.navigation), overlay_(areas.overlay), menuAreas_(ShellMenuAreas::of(areas)),
      actions_(std::move(actions)) {
    setObjectName(QStringLiteral("consoleWindow"));
    setWindowTitle(QStringLiteral("Nimbra"));
    setAccessibleName(QStringLiteral("Nimbra"));
    // The one console window: its role names it for the window manager.
    setWindowRole(QStringLiteral("console"));
    // Closing the console never quits: the tray and a second launch bring
    // it back.
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(defaultWidth, defaultHeight);

    // The menus: the application's own commands first, then the meeting's.
    menuBar()->setObjectName(QStringLiteral("consoleMenuBar"));
    applicationMenu_ = menuBar()->addMenu(QString::fromUtf8(ShellMenuPolicy::applicationMenuTitle.data(),
                                                            ShellMenuPolicy::applicationMenuTitle.size()));
    applicationMenu_->setObjectName(QStringLiteral("applicationMenu"));
    meetingMenu_ = menuBar()->addMenu(QString::fromUtf8(ShellMenuPolicy::meetingMenuTitle.data(),
                                                        ShellMenuPolicy::meetingMenuTitle.size()));
    meetingMenu_->setObjectName(QStringLiteral("meetingMenu"));
    applicationItems_ = std::make_unique<ShellMenuBinding>(applicationMenu_, menuAreas_, actions_);
    meetingItems_ = std::make_unique<ShellMenuBinding>(meetingMenu_, menuAreas_, actions_);
    // The update controller announces nothing through the model: read its
    // state again whenever a menu opens, in a pass that follows what it read.
    connect(applicationMenu_, &QMenu::aboutToShow, this, [this] { reads_.run(); });
    connect(meetingMenu_, &QMenu::aboutToShow, this, [this] { reads_.run(); });

    // The content: the termination bar (hidden) above the console's root pane.
    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("consoleContent"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    terminationBar_ = new QFrame(content);
    terminationBar_->setObjectName(QStringLiteral("terminationBar"));
    terminationBar_->setAutoFillBackground(true);
    QPalette barPalette = terminationBar_->palette();
    barPalette.setColor(QPalette::Window, NimbraTheme::elevated());
    terminationBar_->setPalette(barPalette);
    auto* barRow = new QHBoxLayout(terminationBar_);
    barRow->setContentsMargins(terminationBarMargin, terminationBarMargin / 2, terminationBarMargin,
                               terminationBarMargin / 2);
    terminationText_ = new QLabel(terminationBar_);
    terminationText_->setObjectName(QStringLiteral("terminationText"));
    terminationText_->setWordWrap(true);
    terminationText_->setFont(TextStyles::font(TextStyle::callout));
    barRow->addWidget(terminationText_, 1);
    quitAnyway_ = new QPushButton(QStringLiteral("Quit Anyway"), terminationBar_);
    quitAnyway_->setObjectName(QStringLiteral("quitAnywayButton"));
    quitAnyway_->setAccessibleName(QStringLiteral("Quit Anyway"));
    // It throws away what is not finished: drawn as a destructive choice,
    // and never pressed by Return.
    quitAnyway_->setProperty("tint", QStringLiteral("destructive"));
    quitAnyway_->setStyleSheet(NimbraTheme::destructiveButtonStyleSheet());
    quitAnyway_->setAutoDefault(false);
    quitAnyway_->setDefault(false);
    connect(quitAnyway_, &QPushButton::clicked, this, [this] {
        if (quitAnywayAction_) quitAnywayAction_();
    });
    barRow->addWidget(quitAnyway_);
    terminationBar_->hide();
    column->addWidget(terminationBar_);

    rootPane_ = panes.make(std::string(ConsolePanes::rootKey), content);
    column->addWidget(rootPane_, 1);
    setCentralWidget(content);

    privacyBorder_.attach(this);
    // The menus show the capture state alone (the sources line is the
    // tray's), the ring the overlay's privacy switch.
    reads_.run();
}

ConsoleWindow::~ConsoleWindow() = default;

void ConsoleWindow::bringForward() {
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    fitToScreen();
    show();
    raise();
    activateWindow();
}

void ConsoleWindow::fitToScreen() {
    if (fitted_) return;
    fitted_ = true;
    const QScreen* where = screen();
    if (!where) return;
    // A 1080p display at 200 % leaves 960×540 for everything: a window
    // larger than its work area, or one that may not shrink to it, has
    // pages cut off at the edges with no way to reach them.
    const QSize room = ConsoleWindowFit::room(where->availableGeometry().size());
    const QSize contentRoom = room - QSize(0, menuBar()->sizeHint().height());
    if (rootPane_) rootPane_->setMinimumSize(rootPane_->minimumSize().boundedTo(contentRoom));
    resize(size().boundedTo(room));
}

void ConsoleWindow::showTerminationProgress(std::vector<std::string> stillFinishing,
                                            std::function<void()> quitAnyway, std::optional<std::string> loss) {
    if (stillFinishing.empty()) {
        quitAnywayAction_ = nullptr;
        terminationBar_->hide();
        return;
    }
    quitAnywayAction_ = std::move(quitAnyway);
    QString text = QStringLiteral("Nimbra is still finishing: %1.").arg(joined(stillFinishing));
    if (loss) text += QLatin1Char(' ') + QString::fromStdString(*loss);
    terminationText_->setText(text);
    terminationBar_->show();
}

void ConsoleWindow::refreshMenus() {
    // The window's menus show no sources line: they do not read it.
    applyMenus(ShellMenuBinding::currentInput(menuAreas_, actions_, false));
}

void ConsoleWindow::refreshPrivacyRing() {
    const auto overlay = overlay_.lock();
    privacyBorder_.setEnabled(overlay && overlay->capturePrivacyEnabled());
}

void ConsoleWindow::applyMenus(const ShellMenuInput& input) {
    const bool first = applicationItems_->items().empty();
    applicationItems_->apply(ShellMenuPolicy::applicationMenu(input.update));
    meetingItems_->apply(ShellMenuPolicy::meetingMenu(input));
    if (first) {
        if (QAction* quit = applicationItems_->entryFor(ShellMenuAction::quit)) {
            quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
            quit->setShortcutContext(Qt::WindowShortcut);
        }
    }
}

void ConsoleWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (auto navigation = navigation_.lock()) {
        navigation->setOpenConsoleAction([window = QPointer<ConsoleWindow>(this)] {
            if (window) window->bringForward();
        });
    }
}

void ConsoleWindow::closeEvent(QCloseEvent* event) {
    // Hidden, never destroyed and never the end of the application.
    event->ignore();
    hide();
}

} // namespace nimbra::gui
