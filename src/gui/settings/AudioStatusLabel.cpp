/*
 * Shows one audio readiness as a tinted symbol and a title in the same colour. The constructor
 * builds both labels and then calls setStatus(), which stores the look, takes its colour from
 * audioToneColour() and writes pixmap, text and accessible name together. The symbol therefore has
 * no accessible text of its own to maintain.
 */
#include "gui/settings/AudioStatusLabel.hpp"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

#include "gui/look/NimbraTheme.hpp"
#include "gui/look/SymbolIcons.hpp"
#include "gui/settings/SettingsPieces.hpp"

namespace nimbra::gui {

namespace {
constexpr int audioStatusSymbolSize = 14;
constexpr int audioStatusSpacing = 6;
} // namespace

QColor audioToneColour(AudioStatusTone tone) {
    switch (tone) {
    case AudioStatusTone::accent:
        return NimbraTheme::accent();
    case AudioStatusTone::warning:
        return NimbraTheme::warning();
    case AudioStatusTone::secondary:
        break;
    }
    return NimbraTheme::secondaryText();
}

AudioStatusLabel::AudioStatusLabel(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(audioStatusSpacing);
    symbol_ = new QLabel(this);
    symbol_->setObjectName(QStringLiteral("statusSymbol"));
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    title_ = SettingsPieces::lineLabel(QString(), SettingsPieces::controlSize, false, this);
    title_->setObjectName(QStringLiteral("statusTitle"));
    row->addWidget(title_, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setStatus(AudioSetupViewPolicy::status(std::nullopt));
}

void AudioStatusLabel::setStatus(const AudioStatusLook& look) {
    // The empty-title test lets the constructor's first call through even when its look equals the
    // default look_; later calls with an equal look cost nothing.
    if (look == look_ && !title_->text().isEmpty()) return;
    look_ = look;
    const QColor colour = audioToneColour(look.tone);
    // The tint is part of the pixmap, so a new tone needs a new pixmap too.
    symbol_->setPixmap(SymbolIcons::icon(look.symbol, colour, audioStatusSymbolSize).pixmap(audioStatusSymbolSize));
    title_->setText(QString::fromUtf8(look.label.data(), static_cast<int>(look.label.size())));
    SettingsPieces::setTextColour(title_, colour);
    setAccessibleName(title_->text());
}

QString AudioStatusLabel::title() const { return title_->text(); }

} // namespace nimbra::gui
