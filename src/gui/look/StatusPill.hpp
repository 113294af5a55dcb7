#pragma once

// A small coloured capsule that names a state: a symbol and a short title
// in the caption style at medium weight, both in the pill's colour, on the
// same colour at 10 % opacity.
//
//     auto* pill = new StatusPill(QStringLiteral("Recording"), "record.circle", QColor(Qt::red));
//     pill->setTitle(QStringLiteral("Paused"));
//
// Thread-safety: GUI thread only.

#include <string>
#include <string_view>

#include <QtGui/QColor>
#include <QtWidgets/QWidget>

class QLabel;

namespace nimbra::gui {

class StatusPill final : public QWidget {
    Q_OBJECT

public:
    static constexpr int horizontalPadding = 10;
    static constexpr int verticalPadding = 6;
    static constexpr double fillOpacity = 0.1;

    // `symbol` names an image of the symbol registry (SymbolIcons); an
    // unknown name shows the title alone.
    StatusPill(const QString& title, std::string_view symbol, const QColor& color, QWidget* parent = nullptr);
    ~StatusPill() override;

    void setTitle(const QString& title);
    void setSymbol(std::string_view symbol);
    void setColor(const QColor& color);

    QString title() const;
    const std::string& symbol() const { return symbol_; }
    const QColor& color() const { return color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void applyColor();

    std::string symbol_;
    QColor color_;
    QLabel* symbolLabel_ = nullptr;
    QLabel* titleLabel_ = nullptr;
};

} // namespace nimbra::gui
