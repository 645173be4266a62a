// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <string>

// One writer per output folder: a run, a sweep or a fit holds an exclusive lock on the folder
// it writes into, so that a second process given the same folder refuses it instead of
// leaving a folder mixed from both. The lock is flock(2) on the folder itself: nothing is
// added to the folder, and the kernel releases the lock when the process ends, however it
// ends (a killed process leaves no stale lock). It binds processes on one machine; on a
// network file system other machines do not see it.

namespace pvstack {

// The problem text of a folder that another process holds, after "<folder>: ".
inline constexpr const char* kFolderInUseText =
    "the folder is in use by another pvstack process (a run, sweep or fit writing into it); "
    "wait until it ends or choose another folder";

// A held lock; released when the value is destroyed (or the process ends).
class FolderLock {
 public:
  FolderLock() = default;
  explicit FolderLock(int descriptor) : descriptor_(descriptor) {}
  FolderLock(FolderLock&& other) noexcept : descriptor_(other.descriptor_) {
    other.descriptor_ = -1;
  }
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  int descriptor_ = -1;  // the open folder, or -1 when no lock is held
};

enum class FolderLockStatus {
  kLocked,        // the lock is held (or the file system cannot lock folders: none is needed
                  // to write, and none is held)
  kInUse,         // another process holds the folder's lock
  kCannotCreate,  // the folder could not be created or opened (a file in the way, no rights)
};

struct FolderLockResult {
  FolderLockStatus status = FolderLockStatus::kCannotCreate;
  FolderLock lock;      // held when status is kLocked
  std::string problem;  // otherwise "<folder>: <what is wrong>"
};

// Creates folder (every missing level) and takes its lock without waiting. The descriptor is
// closed on exec: the processes a sweep or a fit starts do not hold it.
FolderLockResult lockFolder(const std::filesystem::path& folder);

}  // namespace pvstack
