// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pvstack {

// A word for a POSIX shell that stands for text exactly: left bare when it holds only
// characters no shell treats specially, otherwise in single quotes (a single quote inside
// written as '\'').
std::string shellQuote(const std::string& text);

// One line of a jobs file: the quoted argument vector, its standard output and error sent to
// logFile. The line is for `sh -c` or GNU parallel, which hands it to a shell.
std::string jobLine(const std::vector<std::string>& args, const std::filesystem::path& logFile);

// A Slurm batch script running the lines of jobsFile as a job array: task i (from 0) runs line
// i + 1. lineCount is the number of lines (at least 1); the tasks' own logs go to logFolder.
std::string slurmScript(const std::filesystem::path& jobsFile, std::size_t lineCount,
                        const std::string& jobName, const std::filesystem::path& logFolder);

}  // namespace pvstack
