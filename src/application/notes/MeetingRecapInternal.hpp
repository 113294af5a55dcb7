#pragma once

// The recap message encoder, shared by the message builder and the merge
// rule (which measures the encoded size of a selection). Not for use outside
// the recap code.

#include <optional>
#include <string>
#include <vector>

#include "application/notes/MeetingRecap.hpp"

namespace nimbra::MeetingRecap::internal {

// `messagePrefix` followed by the compact, key-sorted JSON object of the
// entries to send, the selection's missing blocks and the omitted middle
// entries (absent: none omitted). Absent when the JSON writer fails.
std::optional<std::string> encode(const std::vector<Entry>& sent, const Selection& selection,
                                  const std::vector<Entry>* middle);

} // namespace nimbra::MeetingRecap::internal
