// SPDX-License-Identifier: MIT
#pragma once

// What the fuzz targets share. The readers open their input by path, so a target writes each
// input to a file in a folder of its own; the readers' console messages are swallowed, while
// libFuzzer's own report (C stdio and the sanitizers) still reaches standard error.

#include <cstddef>
#include <cstdint>
#include <string>

namespace pvstack::fuzz {

// Sends std::cout and std::cerr to nowhere. Called once, from LLVMFuzzerInitialize.
void silenceConsole();

// A fresh folder of this process below $TMPDIR (or /tmp), made on the first call and removed
// when the process exits normally (a crashed run leaves it: pvstack-fuzz-* below the
// temporary folder).
const std::string& scratchFolder();

// Writes the bytes to scratchFolder()/name, replacing the file; returns its path.
std::string writeInput(const std::string& name, const std::uint8_t* data, std::size_t size);

// Adds -artifact_prefix=<working folder>/ to the arguments when none is given, so that a
// crash found while a target has changed its working folder is still saved where it started.
void keepArtifactsInWorkingFolder(int* argc, char*** argv);

// Stops the fuzzing run with a message naming the broken promise: the reader accepted an
// input but returned a record that its header rules out.
[[noreturn]] void brokenContract(const char* what);

}  // namespace pvstack::fuzz
