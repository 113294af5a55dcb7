#pragma once

// A centred message for a page with nothing to show: a symbol in the
// accent colour, a title and a line of detail under it, filling all the
// space it is given. The texts are shown as they are.
//
//     auto* empty = new EmptyState("tray", "No meetings yet", "Meetings you record appear here.");
//     layout->addWidget(empty);
//
// Thread-safety: GUI thread only.

#include <string>
#include <string_view>

#include <QtWidgets/QWidget>

class QLabel;

namespace nimbra::gui {

class EmptyState final : public QWidget {
    Q_OBJECT

public:
    // The symbol's size, and the widest the detail text grows before it wraps.
    static constexpr int symbolSize = 34;
    static constexpr int padding = 32;
    static constexpr int detailMaximumWidth = 420;

    // `symbol` names an image of the symbol registry (SymbolIcons); an
    // unknown name shows no image.
    EmptyState(std::string_view symbol, const QString& title, const QString& detail, QWidget* parent = nullptr);
    ~EmptyState() override;

    const std::string& symbol() const { return symbol_; }
    QString title() const;
    QString detail() const;

    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitTexts();

    std::string symbol_;
    QLabel* symbolLabel_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    QLabel* detailLabel_ = nullptr;
};

} // namespace nimbra::gui
