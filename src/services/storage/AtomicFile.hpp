#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace nimbra::services {

// Replaces `path` with `contents` through a file of `mode` beside it, renamed
// into place, so a reader never sees half of it and a key file is never
// readable by others, not even for a moment. Throws std::system_error when
// the file cannot be written; the old file is then left as it was.
void writeFileAtomically(const std::filesystem::path& path, const std::string& contents, mode_t mode);

} // namespace nimbra::services
