// SPDX-License-Identifier: MIT
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

// Scratch files for the reader tests: one directory per test below the system's temporary
// directory, removed with everything in it when the test ends.

namespace pvstack::test {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> serial{0};
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "pvstack-";
    if (info != nullptr) name += std::string(info->test_suite_name()) + "-" + info->name();
    for (char& ch : name) {
      if (ch == '/' || ch == '\\') ch = '_';
    }
    // Appended piece by piece: GCC 12 warns falsely on "-" + std::string&& where inlined.
    name += '-';
    name += std::to_string(::getpid());
    name += '-';
    name += std::to_string(serial++);
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes content byte for byte (no newline translation) and returns the file's path.
  std::string write(const std::string& name, const std::string& content) const {
    const std::filesystem::path file = path_ / name;
    std::ofstream out(file, std::ios::binary);
    out << content;
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace pvstack::test
