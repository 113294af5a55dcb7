#pragma once

// One row of a chat list: a widget that shows one stored request and is
// handed each newer version of its record. Rows are keyed by the request's
// identity; the list hands a row a record only when it differs from the one
// the row shows (another object, or another revision).
//
// Thread-safety: GUI thread only.

#include <memory>

#include <QtWidgets/QWidget>

#include "domain/AssistantRuntime.hpp"

namespace nimbra::gui {

using AssistantRecordPointer = std::shared_ptr<const AssistantRequestRecord>;

class AssistantChatRow : public QWidget {
    Q_OBJECT

public:
    using QWidget::QWidget;

    virtual void setRecord(AssistantRecordPointer record) = 0;
    virtual const AssistantRecordPointer& record() const = 0;

Q_SIGNALS:
    // The row's content changed after its layout (a reply grew).
    void contentChanged();
};

} // namespace nimbra::gui
