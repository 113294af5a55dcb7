#pragma once

// The words of the software-update hand-shake between the work gate, the
// update controller and the update adapter: the identifier kinds of an update
// operation and of a candidate, the stage of the gate's one update reservation
// and the outcome the adapter reports for one attempt of the update engine.
// Plain in-memory values: nothing stores or sends them.

#include <array>
#include <optional>
#include <string_view>

#include "domain/Identity.hpp"

namespace nimbra {

// One software-update operation, from its reservation to its settlement.
struct UpdateOperationKind {};
// One update candidate the adapter received and the gate gave a receipt for.
struct UpdateCandidateKind {};

using UpdateOperationID = Identifier<UpdateOperationKind>;
using UpdateCandidateID = Identifier<UpdateCandidateKind>;

// Stage of the one update reservation the gate may hold.
enum class UpdateReservationStage {
    reserved,
    authorized,
    handedOff,
    staged,
    installing,
    outcomeUnknown,
    replacementCompleted,
};

inline constexpr std::array allUpdateReservationStages{
    UpdateReservationStage::reserved,       UpdateReservationStage::authorized,
    UpdateReservationStage::handedOff,      UpdateReservationStage::staged,
    UpdateReservationStage::installing,     UpdateReservationStage::outcomeUnknown,
    UpdateReservationStage::replacementCompleted,
};

std::string_view rawValue(UpdateReservationStage stage) noexcept;
// Exact, case-sensitive match of a raw value; nothing for any other string.
std::optional<UpdateReservationStage> updateReservationStageFromRaw(std::string_view raw) noexcept;

// Outcome of one attempt of the update engine, as the adapter reports it.
// No raw values: it never leaves memory.
enum class NativeUpdateSettlement {
    cancelledUnstaged,
    failedUnstaged,
    staged,
    installing,
    outcomeUnknown,
    replacementCompleted,
};

inline constexpr std::array allNativeUpdateSettlements{
    NativeUpdateSettlement::cancelledUnstaged, NativeUpdateSettlement::failedUnstaged,
    NativeUpdateSettlement::staged,            NativeUpdateSettlement::installing,
    NativeUpdateSettlement::outcomeUnknown,    NativeUpdateSettlement::replacementCompleted,
};

// The stage an outcome moves the reservation to; nothing for the two unstaged
// outcomes, which end the reservation instead.
std::optional<UpdateReservationStage> stageNamesake(NativeUpdateSettlement settlement) noexcept;

} // namespace nimbra
