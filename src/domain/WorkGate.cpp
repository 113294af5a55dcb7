/*
 * Gives activities, editor purposes and accepted-write states a fixed text form and reads it back.
 * Each rawValue overload is the one place its spellings are written; the FromRaw functions hand
 * their enum's case array to matchRaw, which compares the text with what rawValue returns. Nothing
 * here keeps state, and the returned views point at string literals, so they stay valid for the
 * whole run.
 */
#include "domain/WorkGate.hpp"

namespace nimbra {
namespace {

// Tries the cases in array order and returns the first whose raw value equals the whole text:
// "mode" gives no activity, though "modeImport" begins with it. The rawValue call depends on E, so
// each enum gets its own overload.
template <class E, std::size_t N>
std::optional<E> matchRaw(const std::array<E, N>& cases, std::string_view raw) noexcept {
    for (E e : cases) {
        if (rawValue(e) == raw) return e;
    }
    return std::nullopt;
}

} // namespace

std::string_view rawValue(ApplicationActivity activity) noexcept {
    switch (activity) {
    case ApplicationActivity::captureAuthority: return "captureAuthority";
    case ApplicationActivity::capturePreparation: return "capturePreparation";
    case ApplicationActivity::nativeCaptureTeardown: return "nativeCaptureTeardown";
    case ApplicationActivity::assistant: return "assistant";
    case ApplicationActivity::storageMutation: return "storageMutation";
    case ApplicationActivity::contextRead: return "contextRead";
    case ApplicationActivity::screenContext: return "screenContext";
    case ApplicationActivity::modeImport: return "modeImport";
    case ApplicationActivity::credentialAccess: return "credentialAccess";
    // The word export is a C++ keyword, so the enumerator cannot be spelled like its text.
    case ApplicationActivity::exportFile: return "export";
    case ApplicationActivity::settings: return "settings";
    }
    return {};
}

std::optional<ApplicationActivity> applicationActivityFromRaw(std::string_view raw) noexcept {
    return matchRaw(allApplicationActivities, raw);
}

std::string_view rawValue(ApplicationEditorPurpose purpose) noexcept {
    switch (purpose) {
    case ApplicationEditorPurpose::meetingTitle: return "meetingTitle";
    case ApplicationEditorPurpose::meetingNotes: return "meetingNotes";
    case ApplicationEditorPurpose::transcriptCorrection: return "transcriptCorrection";
    case ApplicationEditorPurpose::generatedNotes: return "generatedNotes";
    case ApplicationEditorPurpose::conversationTitle: return "conversationTitle";
    case ApplicationEditorPurpose::mode: return "mode";
    case ApplicationEditorPurpose::shortcuts: return "shortcuts";
    case ApplicationEditorPurpose::assistantDraft: return "assistantDraft";
    case ApplicationEditorPurpose::credentialDraft: return "credentialDraft";
    case ApplicationEditorPurpose::picker: return "picker";
    case ApplicationEditorPurpose::preferences: return "preferences";
    }
    return {};
}

std::optional<ApplicationEditorPurpose> applicationEditorPurposeFromRaw(std::string_view raw) noexcept {
    return matchRaw(allApplicationEditorPurposes, raw);
}

std::string_view rawValue(AcceptedWriteState state) noexcept {
    switch (state) {
    case AcceptedWriteState::pending: return "pending";
    case AcceptedWriteState::notAcknowledged: return "notAcknowledged";
    // An update reservation stage has the same raw value, so the text alone does not tell which
    // enum it belongs to.
    case AcceptedWriteState::outcomeUnknown: return "outcomeUnknown";
    }
    return {};
}

std::optional<AcceptedWriteState> acceptedWriteStateFromRaw(std::string_view raw) noexcept {
    return matchRaw(allAcceptedWriteStates, raw);
}

} // namespace nimbra
