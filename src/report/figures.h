// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include "report/result_folder.h"

// The figures of a result folder as gnuplot scripts. Each script reads the result files of its
// folder (or carries its few points inline) and writes one SVG file into the folder; it runs
// from the folder itself (gnuplot plots/jv.gp), so that a user can edit it and draw again.

namespace pvstack::report {

inline constexpr const char* kPlotsFolderName = "plots";

// Significant digits of the numbers a figure's script carries inline (axis ranges, points).
inline constexpr int kScriptDigits = 9;

struct Figure {
  std::string name;     // jv, bands, carriers, rates, qe, bands-<profile>
  std::string heading;  // the figure's heading in report.html
  std::string caption;  // what the figure shows, for report.html
  std::string script;   // the gnuplot script; writes <name>.svg
  std::string svgFile() const { return name + ".svg"; }
  std::string scriptFile() const { return std::string(kPlotsFolderName) + "/" + name + ".gp"; }
};

// text as a gnuplot string that stands for it exactly: in double quotes, with quotes and
// backslashes escaped and a backquote written as its octal escape \140 (gnuplot would run the
// text between two backquotes as a command, inside quotes too). Neither "@" macros nor "!" act
// inside quotes. A line break cannot be quoted (it ends the command): the readers refuse names
// that hold control characters.
std::string quoted(const std::string& text);

// The first lines of a figure's script: a comment saying what it is drawn from (e.g. "sweep.json
// of this sweep folder") and how to draw it again from the folder, the SVG terminal of
// width x height pixels writing fig.svgFile(), grid and border.
std::string svgPreamble(const Figure& fig, const std::string& drawnFrom, const std::string& folder,
                        int width, int height);

// The figures the folder's files allow, in the order of the report: jv (when IV.csv has points),
// bands, carriers and rates (from thermalEqui.csv), qe (when QE.csv is there), cv and
// mott-schottky (when CV.csv is there), cf (when CF.csv is there), then one band diagram per
// --profiles file.
std::vector<Figure> planFigures(const ResultFolder& folder);

// The points of the J-V figure: V, J with the generation current positive, and |J| (NaN where it
// is 0, which a log axis cannot show), one line each, as the jv script carries them.
std::string jvDataBlock(const ResultFolder& folder);

}  // namespace pvstack::report
