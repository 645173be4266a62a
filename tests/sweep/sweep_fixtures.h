// SPDX-License-Identifier: MIT
#pragma once

// Scratch folders and small files for the sweep tests.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../io/test_files.h"
// After test_files.h, whose testing:: means GoogleTest's.
#include "../app/test_devices.h"
#include "sweep/jobs_file.h"

namespace pvstack::test {

// A fresh folder per test below the system's temporary folder, removed when the test ends; its
// files may lie in subfolders, which are created as needed.
class Scratch : public TempDir {
 public:
  // Writes text to name (folders created) and returns the file's path.
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories((path() / name).parent_path());
    return TempDir::write(name, text);
  }
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs command through the shell; its exit status, or -1 when it did not exit normally.
inline int runShell(const std::string& command) {
  const int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Runs pvstack with args in dir, without standard input; its standard output and error go to
// dir/.stdout and dir/.stderr.
inline int runPvstackIn(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  // Appended piece by piece: GCC 12 warns falsely on "literal" + std::string&&.
  std::string command = "cd ";
  command += shellQuote(dir.string());
  command += " && ";
  command += shellQuote(PVSTACK_EXECUTABLE);
  for (const std::string& a : args) {
    command += ' ';
    command += shellQuote(a);
  }
  command += " </dev/null >.stdout 2>.stderr";
  return runShell(command);
}

// The base files a sweep file names; their content does not matter to the reader.
// Base files a run accepts (a sweep checks every point against them before it runs one): a
// dark ambient, a one-layer device and a settings file.
inline void writeBaseFiles(const Scratch& s) {
  s.write("light.amb", pvstack::testing::kDarkAmbient);
  s.write("cell.dev", pvstack::testing::uniformDevice());
  s.write("fast.txt", "0 300\n");
}

}  // namespace pvstack::test
