#pragma once

// Short texts as buttons (chips) that wrap onto as many rows as the width
// needs; choosing one hands its text to the owner. Each chip is identified
// by its text, so the items must be distinct.
//
//     auto* chips = new FlowingSuggestions(parent);
//     chips->setItems({"Summarize this meeting", …});
//     connect(chips, &FlowingSuggestions::chosen, this, &MeetingChatView::ask);
//
// Thread-safety: GUI thread only.

#include <string>
#include <vector>

#include <QtWidgets/QWidget>

class QPushButton;

namespace nimbra::gui {

class FlowLayout;

class FlowingSuggestions final : public QWidget {
    Q_OBJECT

public:
    static constexpr int spacing = 8;

    explicit FlowingSuggestions(QWidget* parent = nullptr);

    // Rebuilds the chips only when the list differs.
    void setItems(const std::vector<std::string>& items);
    const std::vector<std::string>& items() const { return items_; }
    // While disabled no chip can be pressed.
    void setChipsDisabled(bool disabled);
    QPushButton* chip(const std::string& text) const;

Q_SIGNALS:
    void chosen(const std::string& text);

private:
    FlowLayout* flow_;
    std::vector<std::string> items_;
    std::vector<QPushButton*> chips_;
    bool disabled_ = false;
};

} // namespace nimbra::gui
