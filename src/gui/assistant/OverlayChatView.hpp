#pragma once

// The overlay's chat: the requests of the overlay's target as compact cards
// with their questions, then the owner's notice (or the global one), or
// "Ask a question to get started." while there is none; it follows the
// newest reply while the user has not scrolled away (`ChatFollowLatest`).
// The overlay makes it when the chat expands, destroys it when it collapses
// and makes a new one for each target epoch, so its own state starts again.
//
//     auto* chat = new OverlayChatView(assistant, target, scrollToLatest, parent);
//     chat->setScrollToLatest(UUID::random());    // after an accepted submission
//
// Thread-safety: GUI thread only.

#include <memory>
#include <optional>

#include <QtWidgets/QWidget>

#include "appcore/assistant/AssistantChatPolicy.hpp"
#include "appcore/observation/ObjectWillChange.hpp"
#include "appcore/observation/FollowedReads.hpp"
#include "domain/AssistantOwnership.hpp"

class QLabel;

namespace nimbra {
class AppAssistantViews;
}

namespace nimbra::gui {

class AssistantChatList;
class ReplyFrameTimer;

class OverlayChatView final : public QWidget {
    Q_OBJECT

public:
    OverlayChatView(std::shared_ptr<AppAssistantViews> assistant, std::optional<AssistantOwner> owner, UUID scrollToLatest,
                    QWidget* parent = nullptr, ReplyFrameTimer* frames = nullptr);
    ~OverlayChatView() override;

    const std::optional<AssistantOwner>& owner() const { return owner_; }
    void setScrollToLatest(const UUID& token);
    void refresh();
    // Shows decided values: the model's, or fixture values for pictures.
    void apply(AssistantRecordList requests, const std::optional<std::string>& ownerNotice,
               const std::optional<std::string>& globalNotice);

    AssistantChatList* list() const { return list_; }
    QLabel* statusLabel() const { return status_; }

private:
    std::weak_ptr<AppAssistantViews> assistant_;
    std::optional<AssistantOwner> owner_;
    FollowedReads reads_{[this] { refresh(); }};
    AssistantChatList* list_;
    QLabel* status_;
    OverlayChatStatus shown_;
};

} // namespace nimbra::gui
