// SPDX-License-Identifier: MIT
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "report/figures.h"

// The figure of a fit folder: for every data set of fit.json a column with the measured
// points and the fitted curve (dark J-V on a log |J| axis) above the residuals in the set's
// unit, drawn from the curve files the fit wrote (curves/<N>-<kind>.csv).

namespace pvstack::report {

inline constexpr const char* kFitFigureName = "fit";

// The figure for fit.json's document; nothing with problem set when it lists no data sets.
std::optional<Figure> planFitFigure(const nlohmann::json& fit, std::string& problem);

}  // namespace pvstack::report
