#include "gui/reply/SidewaysScrollArea.hpp"

#include <algorithm>

#include <QtWidgets/QScrollBar>

namespace nimbra::gui {

SidewaysScrollArea::SidewaysScrollArea(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
}

void SidewaysScrollArea::setContent(QWidget* content) {
    setWidget(content);
    content->setAutoFillBackground(false);
    refresh();
}

QSize SidewaysScrollArea::contentSize() const {
    const QWidget* content = widget();
    return content == nullptr ? QSize(0, 0) : content->minimumSizeHint().expandedTo(QSize(0, 0));
}

int SidewaysScrollArea::barHeight() const { return horizontalScrollBar()->sizeHint().height(); }

void SidewaysScrollArea::refresh() {
    QWidget* content = widget();
    if (content == nullptr) return;
    const QSize natural = contentSize();
    content->resize(std::max(natural.width(), viewport()->width()), natural.height());
    updateGeometry();
}

QSize SidewaysScrollArea::sizeHint() const {
    const QSize natural = contentSize();
    return QSize(natural.width(), heightForWidth(width()));
}

QSize SidewaysScrollArea::minimumSizeHint() const { return QSize(0, contentSize().height()); }

bool SidewaysScrollArea::hasHeightForWidth() const { return true; }

int SidewaysScrollArea::heightForWidth(int width) const {
    const QSize natural = contentSize();
    return natural.height() + (natural.width() > width ? barHeight() : 0);
}

void SidewaysScrollArea::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    if (QWidget* content = widget()) {
        const QSize natural = contentSize();
        content->resize(std::max(natural.width(), viewport()->width()), natural.height());
    }
}

} // namespace nimbra::gui
