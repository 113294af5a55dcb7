#pragma once

// What the reference-file preview shows, decided without a display: how the
// file was read (its fact lines), whether its checkbox is ticked and
// enabled, and the note on what the current draft's context would carry of
// it, worked out afresh from the draft on every call.
//
//     for (const auto& line : ModeDocumentPreviewPolicy::facts(document)) addCaption(line);
//     note->setText(QString::fromStdString(ModeDocumentPreviewPolicy::contextNote(model.draft(), document.id)));
//
// Thread-safety: pure functions over values; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/AssistantModes.hpp"
#include "foundation/UUID.hpp"

namespace nimbra::ModeDocumentPreviewPolicy {

inline constexpr std::string_view doneTitle = "Done";
inline constexpr std::string_view includeTitle = "Include this file\u2019s text in AI context";
inline constexpr std::string_view excludedNote =
    "Excluded from the current draft\u2019s AI context. Inclusion applies only after Save; original files are never "
    "uploaded by this feature.";

// The fact lines in order; the last one is the digest line, which alone is
// selectable.
std::vector<std::string> facts(const AssistantModeDocument& document);

// The draft's own flag for the document; false without a draft or such a document.
bool included(const std::optional<AssistantModeRecord>& draft, const UUID& documentID);
bool checkboxEnabled(bool canEdit, bool isImporting);

// This document's entry in the context the draft would freeze; none when
// the draft is missing, the policy refuses it, or the file is not included.
std::optional<AssistantModeDocumentContext> excerpt(const std::optional<AssistantModeRecord>& draft,
                                                    const UUID& documentID);
std::string contextNote(const std::optional<AssistantModeDocumentContext>& excerpt);

} // namespace nimbra::ModeDocumentPreviewPolicy
