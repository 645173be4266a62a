// SPDX-License-Identifier: MIT
#include "sweep/jobs_file.h"

#include <cctype>

namespace pvstack {
namespace {

// Characters that stand for themselves in every position of a shell word. "=" is not among
// them: a first word "a=b" would be a variable assignment.
bool isPlainShellCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '/' || c == '.' || c == '_' ||
         c == '-' || c == '+' || c == ':' || c == ',' || c == '@' || c == '%';
}

// Text that Slurm reads from an #SBATCH line as it is: no white space, control characters,
// quotes or backslashes.
bool isPlainDirectiveValue(const std::string& text) {
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) ||
        std::iscntrl(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '\\') {
      return false;
    }
  }
  return !text.empty();
}

}  // namespace

std::string shellQuote(const std::string& text) {
  bool plain = !text.empty();
  for (const char c : text) plain = plain && isPlainShellCharacter(c);
  if (plain) return text;
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string jobLine(const std::vector<std::string>& args, const std::filesystem::path& logFile) {
  std::string line;
  for (const std::string& a : args) {
    if (!line.empty()) line += ' ';
    line += shellQuote(a);
  }
  return line + " >" + shellQuote(logFile.string()) + " 2>&1";
}

std::size_t arrayTaskCount(std::size_t lineCount, std::size_t pointsPerTask) {
  return lineCount / pointsPerTask + (lineCount % pointsPerTask == 0 ? 0 : 1);
}

std::string slurmScript(const std::filesystem::path& jobsFile, std::size_t lineCount,
                        const std::string& jobName, const std::filesystem::path& logFolder,
                        std::size_t pointsPerTask) {
  const bool onePerTask = pointsPerTask == 1;
  const std::string k = std::to_string(pointsPerTask);
  std::string script = "#!/bin/bash\n";
  if (onePerTask) {
    script +=
        "# pvstack sweep: task i of this job array runs line i+1 of\n# " + jobsFile.string() + "\n";
  } else {
    script += "# pvstack sweep: task i of this job array runs lines " + k + "i+1 to " + k + "i+" +
              k + " of\n# " + jobsFile.string() +
              "\n# one after another (the last task fewer); a line that fails does not stop the "
              "next\n";
  }
  if (isPlainDirectiveValue(jobName)) script += "#SBATCH --job-name=" + jobName + "\n";
  script +=
      "#SBATCH --array=0-" + std::to_string(arrayTaskCount(lineCount, pointsPerTask) - 1) + "\n";
  const std::string log = (logFolder / "slurm-%A_%a.out").string();
  if (isPlainDirectiveValue(log)) script += "#SBATCH --output=" + log + "\n";
  script += "set -euo pipefail\n";
  if (onePerTask) {
    script += "line=\"$(sed -n \"$((SLURM_ARRAY_TASK_ID + 1))p\" " + shellQuote(jobsFile.string()) +
              ")\"\n";
    script += "exec bash -c \"$line\"\n";
    return script;
  }
  // The task's lines are read in full before the first runs, and each run gets no standard
  // input, so that no run can take the lines that follow it.
  script += "first=$((SLURM_ARRAY_TASK_ID * " + k + " + 1))\n";
  script += "last=$((SLURM_ARRAY_TASK_ID * " + k + " + " + k + "))\n";
  script += "lines=\"$(sed -n \"${first},${last}p\" " + shellQuote(jobsFile.string()) + ")\"\n";
  script += "status=0\n";
  script += "while IFS= read -r line; do\n";
  script += "  bash -c \"$line\" </dev/null || status=$?\n";
  script += "done <<<\"$lines\"\n";
  script += "exit \"$status\"\n";
  return script;
}

}  // namespace pvstack
