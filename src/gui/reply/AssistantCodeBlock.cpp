#include "gui/reply/AssistantCodeBlock.hpp"

#include <algorithm>

#include <QtCore/QHash>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>

#include "gui/look/NimbraTheme.hpp"
#include "gui/look/SymbolIcons.hpp"
#include "gui/look/TextStyles.hpp"
#include "gui/reply/ReplyCopy.hpp"
#include "gui/reply/ReplyTextLines.hpp"
#include "gui/reply/SidewaysScrollArea.hpp"

namespace nimbra::gui {

namespace {

constexpr int horizontalPadding = 12;
constexpr int topPadding = 10;
constexpr int bottomPadding = 12;
constexpr int headerToCode = 10;
// The least room between the language word and the button.
constexpr int headerGap = 6;
constexpr qreal cornerRadius = 10;

// Drawing the copy symbol costs far more than the rest of a new block, and a
// long reply makes a block per code fence in the same colour: the icon is
// drawn once per colour and shared. The cache outlives the application (its
// pixmaps are never destroyed after the application object is gone).
QIcon copyIcon(const QColor& colour) {
    static auto* const icons = new QHash<QRgb, QIcon>;
    auto found = icons->constFind(colour.rgba());
    if (found == icons->constEnd()) found = icons->insert(colour.rgba(), SymbolIcons::icon("doc.on.doc", colour, 14));
    return *found;
}

} // namespace

AssistantCodeBlock::AssistantCodeBlock(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("codeBlock"));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    language_ = new QLabel(this);
    language_->setObjectName(QStringLiteral("codeLanguage"));
    language_->setFont(TextStyles::font(TextStyle::caption));
    language_->setPalette(NimbraTheme::secondaryTextPalette(language_->palette()));
    language_->setTextFormat(Qt::PlainText);
    language_->setWordWrap(false);
    copy_ = new QToolButton(this);
    copy_->setObjectName(QStringLiteral("copyCode"));
    copy_->setText(QStringLiteral("Copy code"));
    copy_->setToolTip(QStringLiteral("Copy code"));
    copy_->setAccessibleName(QStringLiteral("Copy code"));
    copy_->setFont(TextStyles::font(TextStyle::caption));
    copy_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    copy_->setAutoRaise(true);
    copy_->setCursor(Qt::PointingHandCursor);
    refreshIcon();
    connect(copy_, &QToolButton::clicked, this, &AssistantCodeBlock::copyCode);

    // The code keeps the padding inside the block's outline, so a long line
    // scrolls under the block's edge rather than over its outline.
    scroll_ = new SidewaysScrollArea(this);
    scroll_->setObjectName(QStringLiteral("codeScroll"));
    lines_ = new ReplyTextLines(ReplyTextLines::Wrapping::none);
    lines_->setObjectName(QStringLiteral("codeText"));
    lines_->setFont(TextStyles::fixedFont(TextStyle::callout));
    scroll_->setContent(lines_);

    setCode(std::nullopt, {}, std::nullopt);
}

const AssistantCodeBlock::HeaderHints& AssistantCodeBlock::headerHints() const {
    if (!headerHints_) {
        headerHints_ = HeaderHints{language_->sizeHint(), language_->minimumSizeHint(), copy_->sizeHint(),
                                   copy_->minimumSizeHint()};
    }
    return *headerHints_;
}

int AssistantCodeBlock::headerHeight() const {
    return std::max(headerHints().language.height(), headerHints().copy.height());
}

QSize AssistantCodeBlock::sizeHint() const {
    const int header = headerHints().language.width() + headerGap + headerHints().copy.width();
    const int width = 2 * horizontalPadding + std::max(header, scroll_->sizeHint().width());
    return {width, heightForWidth(width)};
}

QSize AssistantCodeBlock::minimumSizeHint() const {
    const int header = headerHints().languageMinimum.width() + headerGap + headerHints().copyMinimum.width();
    return {2 * horizontalPadding + header, heightForWidth(0)};
}

int AssistantCodeBlock::heightForWidth(int width) const {
    const int code = scroll_->heightForWidth(std::max(0, width - 2 * horizontalPadding));
    return topPadding + headerHeight() + headerToCode + code + bottomPadding;
}

void AssistantCodeBlock::place() {
    const int inner = std::max(0, width() - 2 * horizontalPadding);
    const int header = headerHeight();
    const QSize button = headerHints().copy;
    copy_->setGeometry(horizontalPadding + std::max(0, inner - button.width()), topPadding + (header - button.height()) / 2,
                       std::min(button.width(), inner), button.height());
    const int label = std::min(headerHints().language.width(), std::max(0, inner - button.width() - headerGap));
    language_->setGeometry(horizontalPadding, topPadding, label, header);
    const int codeTop = topPadding + header + headerToCode;
    scroll_->setGeometry(horizontalPadding, codeTop, inner, scroll_->heightForWidth(inner));
}

bool AssistantCodeBlock::event(QEvent* event) {
    // The code's area asked for a new size (more code, a longer line).
    if (event->type() == QEvent::LayoutRequest) {
        updateGeometry();
        place();
    }
    return QWidget::event(event);
}

void AssistantCodeBlock::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place();
}

void AssistantCodeBlock::setCode(const std::optional<std::string>& language, std::string code,
                                 const std::optional<ChunkedStyledText>& highlighted) {
    ++contentUpdates_;
    const QString word = language ? QString::fromStdString(*language) : QStringLiteral("Code");
    if (language_->text() != word) {
        language_->setText(word);
        headerHints_.reset();
    }
    code_ = std::move(code);
    copy_->setEnabled(!code_.empty());
    std::vector<StyledLine> lines =
        highlighted ? StyledTextFormats::splitLines(*highlighted) : StyledTextFormats::splitLines(code_);
    // A code block that ends with a line break shows no empty line after it.
    if (lines.size() > 1 && lines.back().text.empty()) lines.pop_back();
    lines_->setLines(std::move(lines));
    scroll_->refresh();
    updateGeometry();
    // A block not yet given a size is placed when it is (a new block is
    // handed its code before it is sized).
    if (testAttribute(Qt::WA_Resized)) place();
}

void AssistantCodeBlock::copyCode() const {
    ReplyCopy::copyPlainText(QString::fromStdString(code_));
}

void AssistantCodeBlock::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The outline is stroked on the inside of the shape: inset by half a line.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(shape, cornerRadius, cornerRadius);
    painter.fillPath(path, NimbraTheme::codeBackground());
    painter.setPen(QPen(NimbraTheme::stroke(), 1));
    painter.drawPath(path);
}

void AssistantCodeBlock::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) headerHints_.reset();
    if (event->type() == QEvent::PaletteChange) refreshIcon();
}

void AssistantCodeBlock::refreshIcon() {
    copy_->setIcon(copyIcon(palette().color(QPalette::ButtonText)));
}

} // namespace nimbra::gui
