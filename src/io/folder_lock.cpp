// SPDX-License-Identifier: MIT
#include "io/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pvstack {

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = other.descriptor_;
    other.descriptor_ = -1;
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

FolderLockResult lockFolder(const std::filesystem::path& folder) {
  FolderLockResult result;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) {
    const int reason = error ? error.value() : errno;
    result.problem =
        folder.string() + ": the folder cannot be created (" + std::strerror(reason) + ")";
    return result;
  }
  int locked = 0;
  do {
    locked = ::flock(descriptor, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0 && errno == EWOULDBLOCK) {
    ::close(descriptor);
    result.status = FolderLockStatus::kInUse;
    result.problem = folder.string() + ": " + kFolderInUseText;
    return result;
  }
  // Any other failure means a file system without folder locks (ENOLCK, ENOSYS, EINVAL):
  // the folder is written as before, unlocked.
  result.status = FolderLockStatus::kLocked;
  if (locked == 0) {
    result.lock = FolderLock(descriptor);
  } else {
    ::close(descriptor);
  }
  return result;
}

}  // namespace pvstack
