#pragma once
// The figure of a fit: the data with error bars and the fitted curve (log R
// against Q), and the SLD profile against depth.

#include <string>
#include <vector>

namespace kelvane::fit {

struct FigureData {
    std::vector<double> q, r, dr;          // the data
    std::vector<double> fitQ, fitR;        // the calculated curve
    std::vector<double> depth, sld;        // the profile, physical units
    std::string title;
};

// Writes the figure with PLplot's cairo driver ("pngcairo" or "svgcairo").
// False with a message when the device is missing or the file cannot be made.
bool WriteFigure(const FigureData& figure, const std::string& device, const std::string& path, std::string& error);

}  // namespace kelvane::fit
