#pragma once

// A titled card: the title (when there is one) in the headline style above
// the content, 20 pixels of padding, on the theme's surface inside a
// rounded outline. It takes all the width it is given and keeps its
// content to the leading edge.
//
//     auto* panel = new Panel(QStringLiteral("Recent meetings"), list);
//     layout->addWidget(panel);
//
// Thread-safety: GUI thread only.

#include <QtWidgets/QWidget>

class QLabel;

namespace nimbra::gui {

class Panel final : public QWidget {
    Q_OBJECT

public:
    static constexpr int padding = 20;
    static constexpr int spacing = 16;
    static constexpr double cornerRadius = 16;

    // An empty `title` shows none. `content` becomes the panel's child.
    Panel(const QString& title, QWidget* content, QWidget* parent = nullptr);
    explicit Panel(QWidget* content, QWidget* parent = nullptr) : Panel(QString(), content, parent) {}
    ~Panel() override;

    QString title() const;
    QWidget* content() const { return content_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* titleLabel_ = nullptr;
    QWidget* content_ = nullptr;
};

} // namespace nimbra::gui
