#pragma once

// The sheet with the frozen evidence one AI-notes item cites: the request's
// identity, its screen image's metadata, the cited transcript excerpts and
// saved notes, or the line that marks an item without evidence. It looks
// the request up again on every change of the model; once the request or
// its owner is gone it shows "Context unavailable" and keeps its "Close".
// A window-modal dialog, opened with open(); Escape closes it.
//
//     auto* sheet = new AssistantEvidenceSheet(model, identity, item.evidence, window());
//     sheet->open();                                        // deletes itself when closed
//
// Thread-safety: GUI thread only.

#include <memory>
#include <optional>
#include <vector>

#include <QtWidgets/QDialog>

#include "appcore/assistant/EvidenceSheetContent.hpp"
#include "appcore/observation/ObjectWillChange.hpp"
#include "appcore/observation/FollowedReads.hpp"

class QScrollArea;
class QVBoxLayout;

namespace nimbra {
class AppAssistantViews;
}

namespace nimbra::gui {

class AssistantEvidenceSheet final : public QDialog {
    Q_OBJECT
public:
    static constexpr int minimumWidth = 640;
    static constexpr int minimumHeight = 460;
    static constexpr int idealWidth = 720;
    static constexpr int idealHeight = 640;

    // `assistant` may be null (pictures): the content then comes from `show`.
    AssistantEvidenceSheet(std::shared_ptr<AppAssistantViews> assistant, AssistantRequestIdentity identity,
                           std::vector<AssistantEvidenceReference> references, QWidget* parent,
                           TitleDateFormat format = {});
    ~AssistantEvidenceSheet() override;

    // Shows `content`, or the unavailable state for none.
    void showContent(const std::optional<EvidenceSheetContent>& content);

private:
    void refresh();

    std::shared_ptr<AppAssistantViews> assistant_;
    AssistantRequestIdentity identity_;
    std::vector<AssistantEvidenceReference> references_;
    TitleDateFormat format_;
    FollowedReads reads_{[this] { refresh(); }};
    // The record last shown: records are replaced, never changed in place.
    const AssistantRequestRecord* shownRecord_ = nullptr;
    bool shownOnce_ = false;
    QVBoxLayout* column_ = nullptr;
    QWidget* body_ = nullptr;
};

} // namespace nimbra::gui
