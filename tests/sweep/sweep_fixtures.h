// SPDX-License-Identifier: MIT
#pragma once

// Scratch folders and small files for the sweep tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pvstack::test {

// A fresh folder per test below the system's temporary folder, removed when the test ends.
class Scratch {
 public:
  Scratch() {
    static std::atomic<int> serial{0};
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "pvstack-sweep-";
    if (info != nullptr) {
      name += info->test_suite_name();
      name += '-';
      name += info->name();
    }
    for (char& c : name) {
      if (c == '/' || c == '\\') c = '_';
    }
    // Appended piece by piece: GCC 12 warns falsely on "literal" + std::string&&.
    name += '-';
    name += std::to_string(::getpid());
    name += '-';
    name += std::to_string(serial++);
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes text to name (folders created) and returns the file's path.
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    const std::filesystem::path file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

 private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The base files a sweep file names; their content does not matter to the reader.
inline void writeBaseFiles(const Scratch& s) {
  s.write("light.amb", "0\n300\n0\n0\n0 0 0 0 0 0\n0\n");
  s.write("cell.dev", "<Device layers=\"1\"/>\n");
  s.write("fast.txt", "0 300\n");
}

}  // namespace pvstack::test
