/*
 * Converts a reservation stage to text and back, and maps the outcome of an update attempt to the
 * stage it leads to. Reading goes through the same switch as writing, so each spelling exists
 * once. The functions keep no state and can be called in any order.
 */
#include "domain/SoftwareUpdate.hpp"

namespace nimbra {

std::string_view rawValue(UpdateReservationStage stage) noexcept {
    switch (stage) {
    case UpdateReservationStage::reserved: return "reserved";
    case UpdateReservationStage::authorized: return "authorized";
    case UpdateReservationStage::handedOff: return "handedOff";
    case UpdateReservationStage::staged: return "staged";
    case UpdateReservationStage::installing: return "installing";
    case UpdateReservationStage::outcomeUnknown: return "outcomeUnknown";
    case UpdateReservationStage::replacementCompleted: return "replacementCompleted";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast; the result is
    // then an empty view.
    return {};
}

std::optional<UpdateReservationStage> updateReservationStageFromRaw(std::string_view raw) noexcept {
    // A stage absent from this array would still have a raw value but could not be read back.
    for (UpdateReservationStage stage : allUpdateReservationStages) {
        if (rawValue(stage) == raw) return stage;
    }
    return std::nullopt;
}

std::optional<UpdateReservationStage> stageNamesake(NativeUpdateSettlement settlement) noexcept {
    switch (settlement) {
    case NativeUpdateSettlement::cancelledUnstaged:
    case NativeUpdateSettlement::failedUnstaged: return std::nullopt;
    case NativeUpdateSettlement::staged: return UpdateReservationStage::staged;
    case NativeUpdateSettlement::installing: return UpdateReservationStage::installing;
    case NativeUpdateSettlement::outcomeUnknown: return UpdateReservationStage::outcomeUnknown;
    case NativeUpdateSettlement::replacementCompleted: return UpdateReservationStage::replacementCompleted;
    }
    return std::nullopt;
}

} // namespace nimbra
