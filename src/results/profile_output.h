// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "device/profile.h"
#include "io/ambient.h"
#include "results/names.h"
#include "results/run_summary.h"

// Band diagrams at chosen sweep voltages (--profiles): each asked-for state is written to
// <result folder>/profiles/<name>.csv in the layout of thermalEqui.csv as soon as the sweep
// solves it, so that a sweep's memory does not grow with the number of profiles asked for.

namespace pvstack {

inline constexpr const char* kMaxPowerWord = "mpp";
inline constexpr const char* kOpenCircuitWord = "voc";

// What --profiles asks for: sweep voltages (as written, and their values in V) and the words
// mpp (the point of largest power) and voc (the sweep point nearest the open-circuit voltage).
struct ProfileRequest {
  struct Voltage {
    std::string text;
    double value = 0.0;
  };
  std::vector<Voltage> voltages;
  bool maxPower = false;
  bool openCircuit = false;
  bool empty() const { return voltages.empty() && !maxPower && !openCircuit; }
};

// Parses a comma-separated list of voltages (V) and the words mpp and voc. Nothing, with the
// reason in problem, when an item is empty or neither a finite number nor one of the words, or
// names a point an earlier item names (0.5,0.50 or mpp,mpp: one file would be written twice).
std::optional<ProfileRequest> parseProfileList(std::string_view list, std::string& problem);

// Why the request cannot be met by the run the ambient file describes (ambientPath names it), or
// nothing: a voltage that is not in the sweep's list, mpp or voc on a dark run, or any profile
// when the ambient file has no voltages.
std::optional<std::string> profileRequestProblem(const ProfileRequest& request,
                                                 const Ambient& ambient,
                                                 const std::string& ambientPath);

// Removes the profile files (profiles/*.csv) that an earlier run left in outputFolder; the
// folder itself stays. A missing folder is not an error.
void removeProfileFiles(const std::string& outputFolder);

// Writes the asked-for profiles of one sweep. Holds at most three Profiles: the one of largest
// power so far (mpp), and the last two points while the open-circuit crossing is still ahead
// (voc). Each file written is recorded in summary.profiles.
class ProfileWriter {
 public:
  ProfileWriter(std::string outputFolder, ProfileRequest request, RunSummary& summary);

  // A solved sweep point at the user's voltage v, with its current in mA/cm^2 (sign-corrected
  // under light: power = v * current). Writes the file of v when v was asked for (its first
  // occurrence in the sweep).
  void point(double v, double current, const Profile& profile);
  // False when nothing was asked for: point() then has nothing to do, and a sweep need not
  // make the Profile of every point.
  bool wantsPoints() const { return !request_.empty(); }
  // The light sweep found its first sign change between the last two points; voc is the
  // interpolated open-circuit voltage, nothing when it could not be interpolated. Writes
  // voc.csv from the nearer of the two points.
  void openCircuit(std::optional<double> voc);
  // The sweep has ended: writes mpp.csv, and notes on standard error a voltage the sweep did not
  // solve and a word that found no point (no power delivered, no sign change).
  void finish();
  // False when a file could not be written (reported on standard error).
  bool ok() const { return ok_; }

 private:
  struct Point {
    double v = 0.0;
    Profile profile;
  };
  void write(const std::string& request, const std::string& name, double v, const Profile& p);

  std::string folder_;
  ProfileRequest request_;
  RunSummary& summary_;
  std::set<std::size_t> written_;  // indices into request_.voltages already written
  std::optional<Point> best_;      // mpp: the point of largest power so far
  double bestPower_ = 0.0;
  std::optional<Point> last_, previous_;  // voc: the last two points before the crossing
  bool crossingSeen_ = false;
  bool ok_ = true;
};

// The name of a voltage's profile file: the number as the result files write it, + ".csv".
std::string profileFileName(double v);

}  // namespace pvstack
