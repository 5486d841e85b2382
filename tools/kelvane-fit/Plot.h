#pragma once
// The figure of a fit: the data with error bars and the fitted curve (log R
// against Q) over the normalised residuals, and the SLD profile against
// depth.

#include <string>
#include <vector>

namespace kelvane::fit {

struct FigureData {
    std::vector<double> q, r, dr;          // the data window
    std::vector<double> fitR;              // the calculated R at each point of the window
    std::vector<double> curveQ, curveR;    // the calculated curve as the library hands it out
    std::vector<double> depth, sld;        // the profile: Å from the top of the first box, 1e-6/Å²
    std::string title;
    // further measurements fitted together, drawn beside this one, each a
    // decade below the one before, in colours of their own
    std::vector<FigureData> more;
    // a posterior's central 68 % and 95 % of the SLD at each depth and of R at
    // each point of the window, drawn as shaded bands; empty: none
    std::vector<double> sldLo68 = {}, sldHi68 = {}, sldLo95 = {}, sldHi95 = {};
    std::vector<double> rLo68 = {}, rHi68 = {}, rLo95 = {}, rHi95 = {};
};

// Writes the figure with PLplot: "png" (cairo) or "svg" (PLplot's own SVG,
// whose text stays text). The drawing runs in a child process, because
// PLplot ends the process on errors it cannot report; the file is written
// beside `path` and renamed over it only when complete. False with a
// message when the device is missing, the drawing fails or the file cannot
// be written; `path` is then left as it was.
bool WriteFigure(const FigureData& figure, const std::string& format, const std::string& path, std::string& error);

}  // namespace kelvane::fit
