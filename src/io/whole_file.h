// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <string>

namespace pvstack {

// Writes text to path whole: into a temporary file in the same folder (path + "." + the process
// id + ".tmp"), then renamed to path, so that a reader, or a process interrupted while writing,
// sees the earlier file or the whole new one. The temporary file is created new (a link or file
// standing at its name is removed first, never written through). Returns the reason it could not,
// as the system gives it ("No space left on device", "File too large", "Is a directory"); empty
// when the file is written. On failure the temporary file is removed and the file at path is left
// as it was. A file-size limit is met as a failed write only where SIGXFSZ is ignored; otherwise
// the signal ends the process, leaving the temporary file.
std::string writeWholeFile(const std::filesystem::path& path, const std::string& text);

// Whether folder (which must exist) takes a file: writes one byte into a file of this process's
// own name there (".pvstack-write-check." + the process id) and removes it again, so that a
// read-only folder, a full disk or a file-size limit is found before a long run rather than
// after it. The system's reason when it does not; empty when it does.
std::string folderWriteProblem(const std::filesystem::path& folder);

}  // namespace pvstack
