#pragma once

// The notice banner above every console page: an orange notice symbol, the
// model's notice (selectable) and a dismiss button, on orange at 10 %. It
// shows while there is a notice and hides when there is none.
//
//     auto* banner = new ConsoleNoticeBanner([&] { model->setNotice(std::nullopt); });
//     banner->apply(model->notice());
//
// Object names for tests: "noticeBanner", "noticeText", "dismissNotice".
//
// Thread-safety: GUI thread only.

#include <functional>
#include <optional>
#include <string>

#include <QtWidgets/QWidget>

class QLabel;
class QToolButton;

namespace nimbra::gui {

class ConsoleNoticeBanner final : public QWidget {
    Q_OBJECT

public:
    static constexpr int inset = 14;
    static constexpr int spacing = 10;
    static constexpr double fillOpacity = 0.1;

    explicit ConsoleNoticeBanner(std::function<void()> dismiss, QWidget* parent = nullptr);
    ~ConsoleNoticeBanner() override;

    void apply(const std::optional<std::string>& notice);
    QString text() const;
    QToolButton* dismissButton() const { return dismiss_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::function<void()> dismissAction_;
    QLabel* text_ = nullptr;
    QToolButton* dismiss_ = nullptr;
};

} // namespace nimbra::gui
