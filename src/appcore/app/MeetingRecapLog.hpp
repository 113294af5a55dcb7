#pragma once

// The live-recap log: the recap worker's lines and the keyboard Assist
// outcome lines, written only while a live-recap store exists (the rollout
// profile decides), for the testing builds that read them back.

#include "foundation/log/Log.hpp"

namespace nimbra {

inline constexpr log::Logger meetingRecapLogger{"com.tolvane.Nimbra.testing", "MeetingRecap"};

} // namespace nimbra
