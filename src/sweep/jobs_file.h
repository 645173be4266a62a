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

// The number of tasks of a job array whose tasks run pointsPerTask lines each (the last one
// fewer) of lineCount lines: ceil(lineCount / pointsPerTask). pointsPerTask is at least 1.
std::size_t arrayTaskCount(std::size_t lineCount, std::size_t pointsPerTask);

// A Slurm batch script running the lines of jobsFile as a job array. With pointsPerTask = 1,
// task i (from 0) runs line i + 1 in place of the script's shell. With pointsPerTask = K > 1,
// task i runs lines K*i + 1 to K*i + K (the last task fewer) one after another, each in a shell
// of its own without standard input; a line that fails does not stop the next, and the task
// ends with the status of its last failed line (0 when all succeeded). lineCount is the number
// of lines (at least 1), the array has arrayTaskCount(lineCount, pointsPerTask) tasks; their
// own logs go to logFolder.
std::string slurmScript(const std::filesystem::path& jobsFile, std::size_t lineCount,
                        const std::string& jobName, const std::filesystem::path& logFolder,
                        std::size_t pointsPerTask = 1);

}  // namespace pvstack
