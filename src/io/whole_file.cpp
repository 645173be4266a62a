// SPDX-License-Identifier: MIT
#include "io/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pvstack {
namespace {

constexpr mode_t kFileMode = 0666;  // as an output stream creates a file: less the umask

// Writes every byte of text to descriptor fd; false with errno set when the system refuses.
bool writeAll(int fd, const std::string& text) {
  const char* at = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Creates the process's own scratch file at name, never through a link: with O_EXCL | O_NOFOLLOW
// a link or file planted at that predictable name is not opened. A file already standing there
// (left by an earlier process of the same id, or planted) is removed, the link itself and not
// what it points to, and the file created once more. The descriptor, or -1 with errno set.
int createOwnFile(const std::string& name) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const int fd = ::open(name.c_str(), kFlags, kFileMode);
  if (fd >= 0 || errno != EEXIST) return fd;
  if (::unlink(name.c_str()) != 0) return -1;
  return ::open(name.c_str(), kFlags, kFileMode);
}

}  // namespace

std::string writeWholeFile(const std::filesystem::path& path, const std::string& text) {
  const std::string temporary = path.string() + "." + std::to_string(::getpid()) + ".tmp";
  const int fd = createOwnFile(temporary);
  if (fd < 0) return std::strerror(errno);
  bool ok = writeAll(fd, text);
  int error = ok ? 0 : errno;
  // A full disk may show only when the data reach it, at close.
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (ok) return {};
  ::unlink(temporary.c_str());
  return std::strerror(error);
}

std::string folderWriteProblem(const std::filesystem::path& folder) {
  const std::string probe =
      (folder / (".pvstack-write-check." + std::to_string(::getpid()))).string();
  const int fd = createOwnFile(probe);
  if (fd < 0) return std::strerror(errno);
  bool ok = writeAll(fd, "x");
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  ::unlink(probe.c_str());
  return ok ? std::string() : std::strerror(error);
}

}  // namespace pvstack
