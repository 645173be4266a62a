// SPDX-License-Identifier: MIT
#include "fuzz_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <streambuf>
#include <string_view>
#include <vector>

namespace pvstack::fuzz {
namespace {

// A stream buffer that accepts and drops every character.
class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void removeScratchFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(scratchFolder(), ignored);
}

}  // namespace

void silenceConsole() {
  static NullBuffer nowhere;
  std::cout.rdbuf(&nowhere);
  std::cerr.rdbuf(&nowhere);
}

const std::string& scratchFolder() {
  static const std::string folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pvstack-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("pvstack fuzz: cannot make a scratch folder");
      std::abort();
    }
    return pattern;
  }();
  static const bool registered = std::atexit(removeScratchFolder) == 0;
  (void)registered;
  return folder;
}

std::string writeInput(const std::string& name, const std::uint8_t* data, std::size_t size) {
  const std::string path = scratchFolder() + "/" + name;
  // A new file rather than a truncated one: on ext4 closing a truncated file starts its
  // write-back and costs the fuzzer nine tenths of its speed.
  ::unlink(path.c_str());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  file.close();
  if (!file) {
    std::fprintf(stderr, "pvstack fuzz: cannot write %s\n", path.c_str());
    std::abort();
  }
  return path;
}

void keepArtifactsInWorkingFolder(int* argc, char*** argv) {
  constexpr std::string_view kFlag = "-artifact_prefix=";
  for (int i = 1; i < *argc; ++i) {
    if (std::string_view((*argv)[i]).starts_with(kFlag)) return;
  }
  static std::string flag = std::string(kFlag) + std::filesystem::current_path().string() + "/";
  static std::vector<char*> arguments;
  arguments.assign(*argv, *argv + *argc);
  arguments.push_back(flag.data());
  arguments.push_back(nullptr);
  *argc += 1;
  *argv = arguments.data();
}

void brokenContract(const char* what) {
  std::fprintf(stderr, "pvstack fuzz: broken contract: %s\n", what);
  std::abort();
}

}  // namespace pvstack::fuzz
