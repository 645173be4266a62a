// SPDX-License-Identifier: MIT
#pragma once

// The journal of a fit, fit-journal.json in the fit folder: the last accepted
// Levenberg-Marquardt step (values, cost, trust region, residuals and Jacobian) with the runs
// done up to it, written whole after every accepted step. A fit interrupted by Ctrl-C, a kill
// or a power loss goes on from that step when the same command runs again. The journal names
// the inputs it belongs to by the contents of their files, so that a fit whose inputs changed
// starts over.
//
//   {"program": {"name", "version"}, "inputs": [{"file", "fnv1a64"}], "finished": false,
//    "iteration": 7, "cost": 12.5, "trust_region_radius": 3.2,
//    "parameters": [{"key", "scaled", "value"}], "runs": 40, "failed_runs": 1,
//    "failed_run_folders": ["000013"], "next_run_folder": 41, "seconds": 4.1,
//    "residuals": [...], "jacobian": [[...], ...]}

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fit/fit_model.h"
#include "fit/fit_solver.h"

namespace pvstack {

inline constexpr const char* kFitJournalName = "fit-journal.json";

// A file that determines the fit's course, with the 64-bit FNV-1a hash of its bytes as 16 hex
// digits ("unreadable" when it cannot be read).
struct InputFile {
  std::string file;
  std::string hash;
  bool operator==(const InputFile&) const = default;
};

// The files a fit depends on, each once: the fit file, the device, the settings file, each
// ambient file, each measured data file. (Files those name in turn, such as a spectrum or an
// optical table, are not among them.)
std::vector<InputFile> fitInputs(const FitModel& model);

struct FitJournal {
  std::string programVersion;  // of the program that wrote it (journalJson writes this one's)
  std::vector<InputFile> inputs;
  bool finished = false;  // the fit ended and its result files were written
  // The last accepted step; iteration 0 with the start values before the first one (no cost,
  // trust region, residuals or Jacobian then).
  AcceptedStep step;
  std::size_t runs = 0, failedRuns = 0;       // evaluation runs up to the step, of those failed
  std::vector<std::string> failedRunFolders;  // the failed runs' folders kept in runs/
  std::size_t nextRunFolder = 1;              // the number of the next run's folder in runs/
  double seconds = 0.0;                       // the fit's time up to the step, all processes
};

// The journal as a document (non-finite numbers as null).
nlohmann::json journalJson(const FitModel& model, const FitJournal& journal);

enum class JournalState {
  kMissing,      // no file: a fit that never ran here
  kDamaged,      // not a journal of this fit (unreadable, not JSON, fields missing or out of
                 // range, other parameters): why says what is wrong
  kOtherInputs,  // of other inputs: why names the first file whose contents changed
  kFinished,     // of a fit that ended
  kAtStart,      // of a fit stopped before its first accepted step
  kResumable,    // of a fit stopped after an accepted step
};

struct JournalReading {
  JournalState state = JournalState::kMissing;
  FitJournal journal;  // read for kFinished, kAtStart and kResumable
  std::string why;     // for kDamaged and kOtherInputs
};

// Reads the journal at path for the fit of model, whose inputs are inputs. A resumable journal
// holds the model's parameters (keys in order) at scaled values within their bounds, an
// iteration within the fit's limit, a finite cost and a positive trust region, and residuals
// and a Jacobian of the model's sizes (or none).
JournalReading readJournal(const std::filesystem::path& path, const FitModel& model,
                           const std::vector<InputFile>& inputs);

}  // namespace pvstack
