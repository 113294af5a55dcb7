/*
 * Lays out and paints the sign-in landing and turns the account state it is handed into what its
 * widgets show. The constructor builds the whole widget tree once, with the busy group and the
 * notice hidden; from then on apply() is what switches them. Clicks and Return meet in signIn(),
 * which calls out through the actions given at construction. The notice belongs to no layout, so
 * placeNotice() positions it by hand, both after a state change and whenever the event filter sees
 * the status slot move or resize.
 */
#include "gui/account/SignInLandingView.hpp"

#include <algorithm>

#include <QtGui/QKeyEvent>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QRadialGradient>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "gui/account/LandingGlassButton.hpp"
#include "gui/account/NimbraLandingMark.hpp"
#include "gui/look/ActivitySpinner.hpp"
#include "gui/look/ConsoleLook.hpp"
#include "gui/look/TextStyles.hpp"
#include "gui/platform/CompositorCheck.hpp"

namespace nimbra::gui {

namespace {

constexpr int landingTitleGap = 14;
constexpr double landingTitleTracking = -0.4;
constexpr int landingButtonGap = 28;
constexpr int landingStatusGap = 12;
constexpr int landingBottomMargin = 12;
constexpr double landingNoticeOpacity = 0.65;
// In pixels, so the glow keeps its size however large the window is.
constexpr double landingGlowRadius = 900;

QColor landingRgb(double r, double g, double b, double a = 1) {
    return QColor::fromRgbF(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b),
                            static_cast<float>(a));
}

} // namespace

SignInLandingView::SignInLandingView(SignInLandingActions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("signInLanding"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, landingBottomMargin);
    // This stretch and its twin at the end share the spare height equally, which centres the
    // stack; the 12-pixel bottom margin lifts that centre by 6 pixels.
    outer->addStretch(1);

    auto* stack = new QVBoxLayout;
    stack->setSpacing(0);
    stack->setAlignment(Qt::AlignHCenter);
    mark_ = new NimbraLandingMark(this);
    stack->addWidget(mark_, 0, Qt::AlignHCenter);
    stack->addSpacing(landingTitleGap);
    auto* title = new QLabel(ConsoleLook::text(SignInLandingPolicy::title), this);
    title->setObjectName(QStringLiteral("landingTitle"));
    QFont titleFont = ConsoleLook::font(titleSize, QFont::DemiBold);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, landingTitleTracking);
    title->setFont(titleFont);
    QPalette white = title->palette();
    white.setColor(QPalette::WindowText, ConsoleLook::white(1));
    title->setPalette(white);
    title->setAccessibleName(title->text());
    title->setAccessibleDescription(QStringLiteral("heading"));
    stack->addWidget(title, 0, Qt::AlignHCenter);
    stack->addSpacing(landingButtonGap);

    button_ = new LandingGlassButton(ConsoleLook::text(SignInLandingPolicy::signIn), this);
    connect(button_, &QAbstractButton::clicked, this, [this] { signIn(); });
    stack->addWidget(button_, 0, Qt::AlignHCenter);
    stack->addSpacing(landingStatusGap);

    // The status slot keeps its height whatever it shows.
    status_ = new QWidget(this);
    status_->setObjectName(QStringLiteral("landingStatus"));
    status_->setFixedSize(maximumWidth, SignInLandingPolicy::statusHeight);
    auto* slot = new QVBoxLayout(status_);
    slot->setContentsMargins(0, 0, 0, 0);
    slot->setSpacing(0);
    slot->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    busy_ = new QWidget(status_);
    auto* busy = new QVBoxLayout(busy_);
    busy->setContentsMargins(0, 0, 0, 0);
    busy->setSpacing(2);
    spinner_ = new ActivitySpinner(ActivitySpinner::small, busy_);
    spinner_->setObjectName(QStringLiteral("landingSpinner"));
    spinner_->setAccessibleName(ConsoleLook::text(SignInLandingPolicy::signingIn));
    spinner_->setColor(ConsoleLook::white(1));
    busy->addWidget(spinner_, 0, Qt::AlignHCenter);
    // The browser never tells us its tab was closed: the user ends the wait.
    cancel_ = new QPushButton(ConsoleLook::text(SignInLandingPolicy::cancel), busy_);
    cancel_->setObjectName(QStringLiteral("landingCancel"));
    cancel_->setFlat(true);
    cancel_->setCursor(Qt::PointingHandCursor);
    cancel_->setFont(TextStyles::font(TextStyle::caption));
    // HexArgb writes the alpha into the colour string; the default name format would drop it and
    // the text would be drawn fully opaque.
    cancel_->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; background: transparent; "
                                          "padding: 0px 6px; }")
                               .arg(ConsoleLook::white(landingNoticeOpacity).name(QColor::HexArgb)));
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (actions_.cancelSignIn) actions_.cancelSignIn();
    });
    busy->addWidget(cancel_, 0, Qt::AlignHCenter);
    busy_->hide();
    slot->addWidget(busy_, 0, Qt::AlignHCenter);
    // The notice is the landing's own child, laid over the slot: the slot
    // keeps its height, and a notice of three lines still shows whole.
    notice_ = new QLabel(this);
    notice_->setObjectName(QStringLiteral("landingNotice"));
    notice_->setTextFormat(Qt::PlainText);
    notice_->setWordWrap(true);
    notice_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    notice_->setMaximumWidth(SignInLandingPolicy::noticeMaximumWidth);
    notice_->setFont(TextStyles::font(TextStyle::caption));
    notice_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QPalette faint = notice_->palette();
    faint.setColor(QPalette::WindowText, ConsoleLook::white(landingNoticeOpacity));
    notice_->setPalette(faint);
    notice_->hide();
    stack->addWidget(status_, 0, Qt::AlignHCenter);
    // The layout moves the slot without telling the notice, so the slot's own events trigger the
    // notice's placement.
    status_->installEventFilter(this);

    outer->addLayout(stack);
    outer->addStretch(1);
    // Giving focus to the landing as a whole thus focuses the button.
    setFocusProxy(button_);
}

SignInLandingView::~SignInLandingView() = default;

void SignInLandingView::apply(const LandingInput& input) {
    // Read before setEnabled(): the last step needs to know whether this call is the one that
    // enabled the button.
    const bool wasEnabled = button_->isEnabled();
    button_->setEnabled(input.canSignIn);
    const QString hint = ConsoleLook::text(SignInLandingPolicy::hint(input.identityProvider));
    // Description and tooltip are always set together here, so comparing one of them covers both.
    if (button_->accessibleDescription() != hint) {
        button_->setAccessibleDescription(hint);
        button_->setToolTip(hint);
    }
    const LandingStatus status = SignInLandingPolicy::status(input.isBusy, input.notice);
    busy_->setVisible(status.kind == LandingStatus::Kind::busy);
    // Cancel sits inside the busy group: it shows only when the group does, and the spinner can
    // run without it.
    cancel_->setVisible(status.offersCancel);
    if (status.kind == LandingStatus::Kind::notice) {
        const QString notice = QString::fromStdString(status.text);
        // Applying the same notice again leaves the label untouched, so text the user has selected
        // in it stays selected.
        if (notice_->text() != notice) notice_->setText(notice);
    }
    notice_->setVisible(status.kind == LandingStatus::Kind::notice);
    // Must follow setVisible(), because placeNotice() skips a hidden notice.
    placeNotice();
    // A disabled button lost its focus; it takes it back once it can sign in again.
    if (input.canSignIn && !wasEnabled) button_->setFocus(Qt::OtherFocusReason);
}

void SignInLandingView::placeNotice() {
    // isHidden() rather than !isVisible(): a notice set before the landing itself is shown is
    // already placed.
    if (notice_->isHidden()) return;
    const int width = std::min(SignInLandingPolicy::noticeMaximumWidth, status_->width());
    const QRect slot = status_->geometry();
    // The slot's geometry is in the landing's coordinates, which the notice shares as a direct
    // child. A 320-pixel notice in the 360-pixel slot starts (360 - 320) / 2 = 20 pixels in. The
    // height comes from the wrapped text, not from the slot.
    notice_->setGeometry(slot.x() + (slot.width() - width) / 2, slot.y(), width, notice_->heightForWidth(width));
    notice_->raise();
}

bool SignInLandingView::eventFilter(QObject* watched, QEvent* event) {
    // Only observes: the event still goes on to the slot.
    if (watched == status_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) placeNotice();
    return QWidget::eventFilter(watched, event);
}

void SignInLandingView::setReduceTransparency(bool reduce) {
    reduceTransparency_ = reduce;
    mark_->setReduceTransparency(reduce);
    button_->setReduceTransparency(reduce);
}

void SignInLandingView::followCompositor(CompositorCheck& compositor) {
    // Takes the present state first, since the signal reports only later changes. Each call adds a
    // connection, and earlier ones stay in force.
    setReduceTransparency(!compositor.present());
    connect(&compositor, &CompositorCheck::presenceChanged, this,
            [this](bool present) { setReduceTransparency(!present); });
}

void SignInLandingView::signIn() {
    // A disabled button sends no clicks, but Return arrives here regardless of the button's state,
    // so the check is needed for it.
    if (!button_->isEnabled()) return;
    if (actions_.signIn) actions_.signIn();
}

void SignInLandingView::keyPressEvent(QKeyEvent* event) {
    // Return is the landing's default action, wherever focus is on it.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        signIn();
        // Accepted even when signIn() did nothing, so Return never travels on to the parent
        // widget.
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SignInLandingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Qt ignores this while the button is disabled; apply() then gives it focus once signing in
    // becomes possible.
    button_->setFocus(Qt::OtherFocusReason);
}

void SignInLandingView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = rect();
    QLinearGradient base(area.topLeft(), area.bottomRight());
    base.setColorAt(0, landingRgb(0.1, 0.14, 0.16));
    base.setColorAt(1, landingRgb(0.07, 0.09, 0.1));
    painter.fillRect(area, base);
    QRadialGradient glow(area.bottomLeft(), landingGlowRadius);
    // Stops are fractions of the 900-pixel radius: 0.5 lies 450 pixels from the corner. Between
    // stops the alpha is interpolated, so at 225 pixels it is (0.85 + 0.35) / 2 = 0.6.
    glow.setColorAt(0, landingRgb(0.16, 0.52, 0.62, 0.85));
    glow.setColorAt(0.5, landingRgb(0.1, 0.3, 0.38, 0.35));
    // The last stop also colours everything beyond the radius; being fully transparent, it leaves
    // the base gradient as it is there.
    glow.setColorAt(1, landingRgb(0, 0, 0, 0));
    painter.fillRect(area, glow);
}

} // namespace nimbra::gui
