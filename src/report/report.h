// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>

// The figures and the HTML report of a finished result folder (pvstack plot, --plot).

namespace pvstack::report {

inline constexpr const char* kReportFileName = "report.html";
inline constexpr const char* kGnuplotMissingText =
    "gnuplot is needed to draw the figures and was not found on PATH (Debian: apt-get install "
    "gnuplot-nox)";

enum class Outcome {
  kWritten,           // every figure drawn and report.html written
  kNotAResultFolder,  // the folder is missing, holds no result file, or its plots/ is a
                      // symbolic link (never written through): nothing written
  kGnuplotMissing,    // gnuplot is not on PATH: nothing written
  kDrawingFailed,     // gnuplot failed on a figure, or a file could not be written
};

// The path of the gnuplot executable on PATH, or nothing.
std::optional<std::string> findGnuplot();

// Reads the result folder, writes the gnuplot scripts to <folder>/plots/, runs gnuplot on each
// (from the folder; what it prints goes to plots/gnuplot.log) to draw <name>.svg into the folder,
// and writes report.html: one page that holds every figure (the SVGs embedded as data, so the
// page is complete without the folder), the figures of merit and stage outcomes of summary.json
// and the names of the input files. The scripts and report.html are written whole (under a
// temporary name, then renamed), so a link standing at their names is replaced, never written
// through. On any outcome but kWritten, problem says what went wrong, naming the folder or file.
Outcome writeReport(const std::string& folder, std::string& problem);

// True when the folder holds a sweep table (sweep.json): pvstack plot draws it as a sweep.
bool isSweepFolder(const std::string& folder);

// Reads <folder>/sweep.json and draws each figure of merit (efficiency, Voc, Jsc, FF) into
// sweep_<name>.svg in the folder: against the axis of a one-axis or zipped sweep, as a map over
// the two axes of a product sweep (failed points left out). Writes the scripts to plots/ and
// report.html holding the figures (embedded as data) and the table. kNotAResultFolder, with
// problem set, when sweep.json cannot be read or the sweep has three or more product axes.
Outcome writeSweepReport(const std::string& folder, std::string& problem);

inline constexpr const char* kFitFigureFileName = "fit.svg";

// True when the folder holds fit.json: pvstack plot draws the fit's figure.
bool isFitFolder(const std::string& folder);

// Draws fit.svg into a fit folder from its fit.json and curve files (script in plots/fit.gp).
// kNotAResultFolder, with problem set, when fit.json is missing or unreadable.
Outcome writeFitFigure(const std::string& folder, std::string& problem);

// Removes what writeReport leaves in a folder (report.html, the SVG files it draws, plots/), so
// that a new run into the folder never shows an earlier run's figures. Missing files are fine.
void removeReportFiles(const std::string& folder);

}  // namespace pvstack::report
