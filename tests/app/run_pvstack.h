// SPDX-License-Identifier: MIT
#pragma once

// Runs the real pvstack executable in a scratch folder and captures what it prints.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace pvstack::testing {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The names in a folder, sorted.
inline std::set<std::string> namesIn(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Rows of a CSV file as numbers (header lines skipped by the caller).
inline std::vector<std::vector<double>> csvRows(const std::string& text, int skipLines) {
  std::istringstream in(text);
  std::string line;
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < skipLines; ++i) std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<double> row;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, ',')) row.push_back(std::stod(cell));
    rows.push_back(row);
  }
  return rows;
}

// A fresh folder below the system's temporary folder, removed at the end of the test.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              ("pvstack-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  q += '\'';
  return q;
}

// Runs pvstack with args in dir; standard output and error go to files in dir.
inline RunResult runPvstack(const std::filesystem::path& dir,
                            const std::vector<std::string>& args) {
  // Appended piece by piece: GCC 12 warns falsely on "literal" + std::string&&.
  std::string command = "cd ";
  command += shellQuote(dir.string());
  command += " && ";
  command += shellQuote(PVSTACK_EXECUTABLE);
  for (const std::string& a : args) {
    command += ' ';
    command += shellQuote(a);
  }
  command += " >.stdout 2>.stderr";
  RunResult r;
  const int raw = std::system(command.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = readText(dir / ".stdout");
  r.err = readText(dir / ".stderr");
  return r;
}

}  // namespace pvstack::testing
