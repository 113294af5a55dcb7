/*
 * Paints a meeting card from the roles of its index and measures the row height it needs. paint
 * works inwards from both edges: the tile on the left, the chevron, pill and duration on the
 * right, and then the title, date and excerpt in the width left between. sizeHint adds up the same
 * fonts and spacings that paint steps through, so a change to one must be made in the other.
 * Whether there is room for an excerpt depends on the model having a query, not on the row.
 */
#include "gui/console/MeetingRowDelegate.hpp"

#include <QtGui/QPainter>
#include <QtGui/QTextLayout>
#include <QtWidgets/QStyle>

#include "gui/console/SessionsListModel.hpp"
#include "gui/look/ConsoleLook.hpp"
#include "gui/look/FocusRing.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/StatusPill.hpp"
#include "gui/look/SymbolIcons.hpp"
#include "gui/look/TextStyles.hpp"

namespace nimbra::gui {

namespace {

// These sizes go into both the pill's width and the positions of its dot and text, so the two sums
// in paint must keep using the same values.
constexpr int cardPillSymbolSize = 8;
constexpr int cardPillSpacing = 4;
constexpr int cardChevronSize = 12;

QFont cardTitleFont() {
    return TextStyles::font(TextStyle::headline);
}
QFont cardCaptionFont() {
    return TextStyles::font(TextStyle::caption);
}
QFont cardExcerptFont() {
    return TextStyles::font(TextStyle::callout);
}
QFont cardDurationFont() {
    QFont font = TextStyles::font(TextStyle::caption);
    return font;
}
QFont cardPillFont() {
    return TextStyles::font(TextStyle::caption, QFont::Medium);
}

// The tile is one title2 line plus the inset on both sides: a font height of 20 gives 20 + 2 * 12
// = 44.
int cardIconSide() {
    return QFontMetrics(TextStyles::font(TextStyle::title2)).height() + 2 * MeetingRowDelegate::iconInset;
}

// `text` in at most `lines` lines of `width`, the last one cut with an ellipsis.
void cardDrawWrapped(QPainter* painter, const QString& text, const QFont& font, const QRect& box, int lines) {
    // QTextLayout serves here just to find the line breaks; the pieces are collected with their
    // tops and drawn by the painter afterwards.
    QTextLayout layout(text, font);
    layout.beginLayout();
    const QFontMetrics metrics(font);
    int y = box.top();
    int shown = 0;
    std::vector<std::pair<QString, int>> out;
    while (shown < lines) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(box.width());
        QString piece = text.mid(line.textStart(), line.textLength());
        ++shown;
        // The last permitted line takes all the remaining text, not just its own piece, so that
        // elidedText has something to cut and adds the ellipsis. With two lines and a second line
        // starting at 40, everything from 40 on is elided to the box width.
        if (shown == lines && line.textStart() + line.textLength() < text.size())
            piece = metrics.elidedText(text.mid(line.textStart()), Qt::ElideRight, box.width());
        out.emplace_back(piece.trimmed(), y);
        y += metrics.height();
    }
    layout.endLayout();
    painter->setFont(font);
    for (const auto& [piece, top] : out)
        painter->drawText(QRect(box.left(), top, box.width(), metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          piece);
}

} // namespace

// The model is held by reference and must outlive the delegate.
MeetingRowDelegate::MeetingRowDelegate(const SessionsListModel& model, QObject* parent)
    : QStyledItemDelegate(parent), model_(model) {}

MeetingRowDelegate::~MeetingRowDelegate() = default;

QSize MeetingRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    int text = QFontMetrics(cardTitleFont()).height() + textSpacing + QFontMetrics(cardCaptionFont()).height();
    // Room for the excerpt is reserved as soon as there is a query, even for a row whose excerpt
    // turns out to be missing.
    if (model_.hasQuery()) text += textSpacing + excerptLines * QFontMetrics(cardExcerptFont()).height();
    const int content = std::max(text, cardIconSide());
    // The inset counts twice, above and below, and the gap once, because paint takes it off the
    // bottom alone: content + 36 + 12.
    return {option.rect.width(), content + 2 * inset + rowGap};
}

void MeetingRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    // The painter is shared with the view and the other rows, so pen, brush, font and hints are
    // put back by the restore at the end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // The gap to the next card is part of the row.
    const QRect card = option.rect.adjusted(0, 0, 0, -rowGap);
    const bool hovered = option.state & QStyle::State_MouseOver;
    painter->setPen(Qt::NoPen);
    painter->setBrush(NimbraTheme::surface());
    painter->drawRoundedRect(QRectF(card), cornerRadius, cornerRadius);
    if (hovered) {
        painter->setBrush(ConsoleLook::white(0.035));
        painter->drawRoundedRect(QRectF(card), cornerRadius, cornerRadius);
    }
    // The current card while the keyboard works the list (the ring stands
    // around the list): lifted as under the pointer, never ringed.
    if ((option.state & QStyle::State_HasFocus) && FocusRing::shownOn() == option.widget && !hovered) {
        // Reached only when the card is not hovered, so the two translucent layers never add up.
        painter->setBrush(ConsoleLook::white(0.06));
        painter->drawRoundedRect(QRectF(card), cornerRadius, cornerRadius);
    }
    const QRect content = card.adjusted(inset, inset, -inset, -inset);

    // The symbol tile.
    const int side = cardIconSide();
    const QRect tile(content.left(), content.top(), side, side);
    painter->setPen(Qt::NoPen);
    painter->setBrush(ConsoleLook::withOpacity(NimbraTheme::accent(), iconFillOpacity));
    painter->drawRoundedRect(QRectF(tile), iconCornerRadius, iconCornerRadius);
    // Taking the insets off again leaves the title2 line height, 44 - 24 = 20 in the example
    // above, centred in the tile.
    const int symbol = side - 2 * iconInset;
    SymbolIcons::icon("waveform", NimbraTheme::accent(), symbol).paint(painter, tile, Qt::AlignCenter);

    // The status column and the chevron, from the right.
    const QString phase = index.data(SessionsListModel::phaseRole).toString();
    const QString duration = index.data(SessionsListModel::durationRole).toString();
    // QRect::right() is the last pixel inside the rectangle, hence the + 1: with content.right()
    // at 99 and a size of 12 the chevron covers 88 to 99.
    const QRect chevron(content.right() - cardChevronSize + 1, content.center().y() - cardChevronSize / 2, cardChevronSize,
                        cardChevronSize);
    SymbolIcons::icon("chevron.right", NimbraTheme::secondaryText(), cardChevronSize).paint(painter, chevron);
    const QFontMetrics pillMetrics(cardPillFont());
    // Measured with the same font the phase is drawn in; the pill grows to the left with the text
    // while its right edge stays at statusRight.
    const int pillWidth = StatusPill::horizontalPadding * 2 + cardPillSymbolSize + cardPillSpacing +
                          pillMetrics.horizontalAdvance(phase);
    const int pillHeight = pillMetrics.height() + StatusPill::verticalPadding * 2;
    const int statusRight = chevron.left() - spacing;
    const QRect pill(statusRight - pillWidth + 1, content.top(), pillWidth, pillHeight);
    const QColor pillColour = NimbraTheme::secondaryText();
    painter->setBrush(ConsoleLook::withOpacity(pillColour, StatusPill::fillOpacity));
    painter->drawRoundedRect(QRectF(pill), pillHeight / 2.0, pillHeight / 2.0);
    const QRect pillSymbol(pill.left() + StatusPill::horizontalPadding, pill.center().y() - cardPillSymbolSize / 2,
                           cardPillSymbolSize, cardPillSymbolSize);
    SymbolIcons::icon("circle.fill", pillColour, cardPillSymbolSize).paint(painter, pillSymbol);
    painter->setPen(pillColour);
    painter->setFont(cardPillFont());
    // drawText clips to its rectangle, so the text gets two pixels more than its measured advance.
    painter->drawText(QRect(pillSymbol.right() + 1 + cardPillSpacing, pill.top(), pillMetrics.horizontalAdvance(phase) + 2,
                            pill.height()),
                      Qt::AlignLeft | Qt::AlignVCenter, phase);
    const QFontMetrics durationMetrics(cardDurationFont());
    painter->setFont(cardDurationFont());
    painter->setPen(NimbraTheme::secondaryText());
    const int durationWidth = durationMetrics.horizontalAdvance(duration);
    // The duration shares the pill's right edge and starts textSpacing below it.
    painter->drawText(QRect(statusRight - durationWidth + 1, pill.bottom() + 1 + textSpacing, durationWidth,
                            durationMetrics.height()),
                      Qt::AlignRight | Qt::AlignVCenter, duration);

    // The text column between them.
    const int left = tile.right() + 1 + spacing;
    // The wider of pill and duration limits the text. With the pill starting at 500, statusRight
    // at 580 and a duration 40 wide, min(500, 540) - 16 gives 484.
    const int right = std::min(pill.left(), statusRight - durationWidth) - spacing;
    // In a very narrow list the right column can reach past the tile; the width then stays at 0
    // instead of going negative.
    const int width = std::max(0, right - left);
    int y = content.top();
    const QFontMetrics titleMetrics(cardTitleFont());
    painter->setFont(cardTitleFont());
    painter->setPen(NimbraTheme::primaryText());
    painter->drawText(QRect(left, y, width, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      titleMetrics.elidedText(index.data(SessionsListModel::titleRole).toString(), Qt::ElideRight,
                                              width));
    y += titleMetrics.height() + textSpacing;
    const QFontMetrics captionMetrics(cardCaptionFont());
    painter->setFont(cardCaptionFont());
    painter->setPen(NimbraTheme::secondaryText());
    // Unlike the title, the date is not elided, so a date that is too long is clipped at the
    // column's edge.
    painter->drawText(QRect(left, y, width, captionMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      index.data(SessionsListModel::dateRole).toString());
    y += captionMetrics.height() + textSpacing;
    const QVariant excerpt = index.data(SessionsListModel::excerptRole);
    // The model answers with an invalid QVariant when there is no query or no excerpt for this
    // meeting.
    if (excerpt.isValid()) {
        cardDrawWrapped(painter, excerpt.toString(), cardExcerptFont(),
                    QRect(left, y, width, excerptLines * QFontMetrics(cardExcerptFont()).height()), excerptLines);
    }
    painter->restore();
}

} // namespace nimbra::gui
