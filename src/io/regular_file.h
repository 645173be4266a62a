// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <system_error>

// The files that pvstack finds inside a result, sweep or fit folder (summary.json, point.json,
// plan.json, sweep.json, fit.json, the result tables, run.log) are read only when they are
// regular files. Such a folder may be damaged, hand-edited or prepared by someone else: a FIFO
// placed there would block the reading command for ever, and a link to /dev/zero would fill
// the memory, where a missing or unreadable file is reported and handled.

namespace pvstack {

// True when path names a regular file; a symbolic link is followed (reading through it is
// harmless once its target is a regular file).
inline bool isRegularFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace pvstack
