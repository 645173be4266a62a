// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <string>

namespace pvstack {

// Writes text to path whole: into a temporary file in the same folder (path + "." + the process
// id + ".tmp"), then renamed to path, so that a reader, or a process interrupted while writing,
// sees the earlier file or the whole new one. Returns the reason it could not, as the system
// gives it ("No space left on device", "File too large", "Is a directory"); empty when the file
// is written. On failure the temporary file is removed and the file at path is left as it was.
// A file-size limit is met as a failed write only where SIGXFSZ is ignored; otherwise the
// signal ends the process, leaving the temporary file.
std::string writeWholeFile(const std::filesystem::path& path, const std::string& text);

}  // namespace pvstack
