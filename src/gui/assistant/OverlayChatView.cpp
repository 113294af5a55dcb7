/*
 * Builds a chat list whose rows are request cards, with a status label as its footer, and fills
 * both from the assistant's workspace. The refresh callback behind `reads_` pulls the owner's
 * history and the notices, and `apply` turns them into the records and the one status line shown.
 * The assistant is held weakly, so a refresh after it is gone leaves the last content standing.
 * The owner is fixed at construction; a different one needs a new view.
 */
#include "gui/assistant/OverlayChatView.hpp"

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

#include "appcore/areas/AppAssistantViews.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"
#include "gui/assistant/AssistantChatList.hpp"
#include "gui/assistant/AssistantRequestCard.hpp"
#include "gui/assistant/AssistantWidgets.hpp"
#include "gui/look/NimbraTheme.hpp"

namespace nimbra::gui {


OverlayChatView::OverlayChatView(std::shared_ptr<AppAssistantViews> assistant, std::optional<AssistantOwner> owner,
                                 UUID scrollToLatest, QWidget* parent, ReplyFrameTimer* frames)
    : QWidget(parent), assistant_(assistant), owner_(std::move(owner)) {
    setObjectName(QStringLiteral("overlayChat"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    std::weak_ptr<AppAssistantViews> weak = assistant;
    // The row factory captures the weak reference, since a strong one would let the list keep the
    // assistant alive.
    list_ = new AssistantChatList(
        [weak, frames](QWidget* rowParent) -> AssistantChatRow* {
            return new AssistantRequestCard(
                weak, {.compact = true, .showsQuestion = true, .buttonsTakeFocus = false, .frames = frames},
                rowParent);
        },
        AssistantChatList::Follow::latest, scrollToLatest,
        {.spacing = 16, .padding = QMargins(4, 4, 4, 4), .bottomID = QString::fromUtf8(AssistantChatPolicy::overlayBottomID.data())},
        this);
    list_->setFocusPolicy(Qt::NoFocus);
    // The chat shows on the window's ground, inside the overlay's surface.
    list_->setGround(NimbraTheme::background());
    column->addWidget(list_);
    status_ = plainLabel({}, TextStyle::caption, nullptr);
    status_->setObjectName(QStringLiteral("chatStatus"));
    status_->setContentsMargins(12, 12, 12, 12);
    status_->hide();
    list_->setFooter(status_);
    // Last, because `refresh` fills `list_` and `status_`, which must both exist by then.
    reads_.run();
}

OverlayChatView::~OverlayChatView() = default;

void OverlayChatView::setScrollToLatest(const UUID& token) { list_->setScrollToken(token); }

void OverlayChatView::refresh() {
    const std::shared_ptr<AppAssistantViews> assistant = assistant_.lock();
    const AssistantWorkspaceModel* workspace = assistant ? assistant->assistantWorkspace().get() : nullptr;
    if (!workspace) return;
    // Without an owner the history is empty and there is no owner notice, but the global notice
    // still goes through.
    apply(owner_ ? workspace->history(*owner_) : AssistantRecordList{}, owner_ ? workspace->notice(*owner_) : std::nullopt,
          workspace->globalNotice());
}

void OverlayChatView::apply(AssistantRecordList history, const std::optional<std::string>& ownerNotice,
                            const std::optional<std::string>& globalNotice) {
    AssistantRecordList requests = AssistantChatPolicy::overlayRequests(std::move(history), owner_);
    // Read before the next line moves the records away.
    const bool hasRequests = !requests.empty();
    list_->setRecords(std::move(requests));
    const OverlayChatStatus status = AssistantChatPolicy::overlayStatus(ownerNotice, globalNotice, hasRequests);
    // `isHidden` gives the label's own flag; `isVisible` would also be false while a parent is
    // hidden, and an unchanged notice would then be set again on each call.
    if (status == shown_ && status_->isHidden() == (status.kind == OverlayChatStatus::Kind::none)) return;
    shown_ = status;
    status_->setVisible(status.kind != OverlayChatStatus::Kind::none);
    status_->setText(QString::fromStdString(status.text));
    status_->setFont(TextStyles::font(status.kind == OverlayChatStatus::Kind::notice ? TextStyle::caption
                                                                                    : TextStyle::body));
    setTextColour(status_, status.kind == OverlayChatStatus::Kind::notice ? NimbraTheme::warning()
                                                                         : NimbraTheme::secondaryText());
}

} // namespace nimbra::gui
