/*
 * Keeps one button per text in a flow layout and emits `chosen` with the text behind the button
 * pressed. `items_` and `chips_` run in parallel, so the same index names a text and its button.
 */
#include "gui/assistant/FlowingSuggestions.hpp"

#include <QtWidgets/QPushButton>

#include "gui/assistant/AssistantWidgets.hpp"
#include "gui/assistant/FlowLayout.hpp"

namespace nimbra::gui {

FlowingSuggestions::FlowingSuggestions(QWidget* parent) : QWidget(parent), flow_(new FlowLayout(spacing, this)) {
    setObjectName(QStringLiteral("suggestions"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void FlowingSuggestions::setItems(const std::vector<std::string>& items) {
    if (items == items_) return;
    // Deleting a chip also takes its item out of the parent's layout.
    for (QPushButton* chip : chips_) delete chip;
    chips_.clear();
    items_ = items;
    for (const std::string& item : items_) {
        auto* chip = new QPushButton(menuTitle(item), this);
        chip->setObjectName(QString::fromStdString(item));
        chip->setEnabled(!disabled_);
        flow_->addWidget(chip);
        // The text is captured as a copy, since the chip's label has its "&" doubled.
        connect(chip, &QPushButton::clicked, this, [this, item] {
            if (!disabled_) Q_EMIT chosen(item);
        });
        chips_.push_back(chip);
    }
}

void FlowingSuggestions::setChipsDisabled(bool disabled) {
    // Remembered, so that chips built by a later `setItems` start in the same state.
    disabled_ = disabled;
    for (QPushButton* chip : chips_) chip->setEnabled(!disabled);
}

QPushButton* FlowingSuggestions::chip(const std::string& text) const {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (items_[i] == text) return chips_[i];
    }
    return nullptr;
}

} // namespace nimbra::gui
