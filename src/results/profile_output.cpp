// SPDX-License-Identifier: MIT
#include "results/profile_output.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <locale>
#include <sstream>
#include <system_error>
#include <utility>

#include "io/c_number.h"
#include "results/result_files.h"

namespace pvstack {
namespace {

// Two voltages name the same sweep point when they differ by less than this (V): the list on
// the command line and the ambient file may write one number differently (0.1, 0.10, 1e-1).
constexpr double kSameVoltageV = 1e-9;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A finite number that takes the whole text, or nothing.
std::optional<double> wholeNumber(std::string_view text) {
  double v = 0.0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (!text.empty() && text.front() == '+') ++begin;
  const auto [stop, error] = std::from_chars(begin, end, v);
  if (error != std::errc{} || stop != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

bool inSweep(const Ambient& a, double v) {
  for (double s : a.voltages) {
    if (std::fabs(s - v) < kSameVoltageV) return true;
  }
  return false;
}

// The earlier item of the list that names the same band diagram as item (the same word, or a
// voltage within kSameVoltageV), or nothing.
std::optional<std::string> sameItemBefore(const ProfileRequest& request, std::string_view item,
                                          std::optional<double> v) {
  if (item == kMaxPowerWord && request.maxPower) return std::string(kMaxPowerWord);
  if (item == kOpenCircuitWord && request.openCircuit) return std::string(kOpenCircuitWord);
  if (!v) return std::nullopt;
  for (const auto& earlier : request.voltages) {
    if (std::fabs(earlier.value - *v) < kSameVoltageV) return earlier.text;
  }
  return std::nullopt;
}

}  // namespace

std::string profileFileName(double v) { return numberText(v) + ".csv"; }

std::optional<ProfileRequest> parseProfileList(std::string_view list, std::string& problem) {
  ProfileRequest request;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view item = trimmed(list.substr(start, comma - start));
    if (item.empty()) {
      std::ostringstream text;
      text << "an empty item in the list \"" << list
           << "\" (give voltages of the sweep and the words mpp and voc, separated by commas)";
      problem = text.str();
      return std::nullopt;
    }
    const std::optional<double> v = wholeNumber(item);
    if (const auto earlier = sameItemBefore(request, item, v)) {
      problem = "\"" + std::string(item) + "\" names the same file as \"" + *earlier +
                "\" before it in the list \"" + std::string(list) + "\" (give each point once)";
      return std::nullopt;
    }
    if (item == kMaxPowerWord) {
      request.maxPower = true;
    } else if (item == kOpenCircuitWord) {
      request.openCircuit = true;
    } else if (v) {
      request.voltages.push_back({std::string(item), *v});
    } else {
      std::ostringstream text;
      text << '"' << item << "\" is neither a voltage nor one of the words mpp and voc";
      problem = text.str();
      return std::nullopt;
    }
    start = comma + 1;
  }
  return request;
}

std::optional<std::string> profileRequestProblem(const ProfileRequest& request,
                                                 const Ambient& ambient,
                                                 const std::string& ambientPath) {
  if (request.empty()) return std::nullopt;
  if (ambient.voltages.empty()) {
    return "the ambient file " + ambientPath + " lists no voltage, so no sweep point is solved";
  }
  for (const auto& v : request.voltages) {
    if (!inSweep(ambient, v.value)) {
      return v.text + " V is not one of the voltages listed in " + ambientPath;
    }
  }
  if ((request.maxPower || request.openCircuit) && !ambient.illuminated) {
    return std::string(request.maxPower ? kMaxPowerWord : kOpenCircuitWord) +
           " needs an illuminated run, and " + ambientPath + " describes a dark one";
  }
  return std::nullopt;
}

void removeProfileFiles(const std::string& outputFolder) {
  const std::filesystem::path folder = std::filesystem::path(outputFolder) / kProfilesFolderName;
  std::error_code error;
  if (std::filesystem::is_symlink(folder, error)) return;  // never the files of a link's target
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string ext = entry->path().extension().string();
    std::error_code ignored;
    if (entry->is_regular_file(ignored) && (ext == ".csv" || ext == ".tmp")) {
      std::filesystem::remove(entry->path(), ignored);
    }
  }
}

ProfileWriter::ProfileWriter(std::string outputFolder, ProfileRequest request, RunSummary& summary)
    : folder_(std::move(outputFolder)), request_(std::move(request)), summary_(summary) {}

void ProfileWriter::write(const std::string& request, const std::string& name, double v,
                          const Profile& p) {
  const std::filesystem::path folder = std::filesystem::path(folder_) / kProfilesFolderName;
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const std::string file = std::string(kProfilesFolderName) + "/" + name;
  if (!writeResultFile((std::filesystem::path(folder_) / file).string(), profileCsvText(p))) {
    ok_ = false;
    return;
  }
  summary_.profiles.push_back({request, v, file});
}

void ProfileWriter::point(double v, double current, const Profile& profile) {
  for (std::size_t k = 0; k < request_.voltages.size(); ++k) {
    if (!written_.contains(k) && std::fabs(request_.voltages[k].value - v) < kSameVoltageV) {
      written_.insert(k);
      write(request_.voltages[k].text, profileFileName(v), v, profile);
    }
  }
  // The same rule as the figures of merit: the first point of largest positive power.
  const double power = v * current;
  if (request_.maxPower && power > bestPower_) {
    bestPower_ = power;
    best_ = Point{v, profile};
  }
  if (request_.openCircuit && !crossingSeen_) {
    previous_ = std::move(last_);
    last_ = Point{v, profile};
  }
}

void ProfileWriter::openCircuit(std::optional<double> voc) {
  if (!request_.openCircuit || crossingSeen_) return;
  crossingSeen_ = true;
  if (voc && last_) {
    const bool previousNearer =
        previous_ && std::fabs(previous_->v - *voc) < std::fabs(last_->v - *voc);
    const Point& nearest = previousNearer ? *previous_ : *last_;
    write(kOpenCircuitWord, std::string(kOpenCircuitWord) + ".csv", nearest.v, nearest.profile);
  } else {
    std::cerr << "pvstack: note: --profiles voc: the open-circuit voltage could not be "
                 "interpolated; no voc profile is written\n";
  }
  last_.reset();
  previous_.reset();
}

void ProfileWriter::finish() {
  for (std::size_t k = 0; k < request_.voltages.size(); ++k) {
    if (!written_.contains(k)) {
      std::cerr << "pvstack: note: --profiles " << request_.voltages[k].text
                << ": the sweep did not solve this point; no profile is written\n";
    }
  }
  if (request_.maxPower) {
    if (best_) {
      write(kMaxPowerWord, std::string(kMaxPowerWord) + ".csv", best_->v, best_->profile);
    } else {
      std::cerr << "pvstack: note: --profiles mpp: no sweep point delivers power; no mpp "
                   "profile is written\n";
    }
  }
  if (request_.openCircuit && !crossingSeen_) {
    std::cerr << "pvstack: note: --profiles voc: the current does not change sign within the "
                 "solved points; no voc profile is written\n";
  }
  best_.reset();
  last_.reset();
  previous_.reset();
}

}  // namespace pvstack
