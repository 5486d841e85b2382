/*
 * Draws a fit as a PNG or SVG page: log reflectivity above residuals on the left, the SLD profile
 * on the right. WriteFigure checks input and device, makes a temporary file and forks; the child
 * sets up PLplot in DrawInChild, lets Draw lay out the panels and exits with a status. The parent
 * reads PLplot's error text from a pipe, waits, and renames the temporary file only after a clean
 * exit and a look at its last bytes.
 */
#include "Plot.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include <plplot/plplot.h>

#include "OutputFile.h"

namespace kelvane::fit {

namespace {

bool HaveDevice(const std::string& device)
{
    // the caller's arrays, their size going in and the device count coming out
    const char* menuStore[128];
    const char* nameStore[128];
    const char** menu = menuStore;
    const char** names = nameStore;
    int count = 128;
    plgDevs(&menu, &names, &count);
    for (int i = 0; i < count; ++i)
        if (device == names[i])
            return true;
    return false;
}

void Range(const std::vector<double>& v, double& low, double& high)
{
    low = *std::min_element(v.begin(), v.end());
    high = *std::max_element(v.begin(), v.end());
    if (!(high > low)) {
        low -= 0.5;
        high += 0.5;
    }
}

PLINT Count(const std::vector<double>& v)
{
    return static_cast<PLINT>(v.size());
}

constexpr int kInk = 1, kData = 2, kFit = 3, kGuide = 4;
constexpr int kBand68 = 13, kBand95 = 14;  // the posterior's bands, light shades of the fit's colour

// The region between `low` and `high` over `x`, filled in colour `colour`; nothing
// when the band is missing. `mapped` maps each value (to its log, for R).
void Band(const std::vector<double>& x, const std::vector<double>& low, const std::vector<double>& high, int colour,
          const std::function<double(double)>& mapped = [](double v) { return v; })
{
    if (low.size() != x.size() || high.size() != x.size() || x.size() < 2)
        return;
    std::vector<double> px(x.begin(), x.end()), py;
    // The outline runs along the lower edge and back along the upper one: x of {1, 2, 3} becomes
    // {1, 2, 3, 3, 2, 1}. px and py must turn round at the same place, or the edges cross.
    px.insert(px.end(), x.rbegin(), x.rend());
    for (double v : low)
        py.push_back(mapped(v));
    for (auto it = high.rbegin(); it != high.rend(); ++it)
        py.push_back(mapped(*it));
    plcol0(colour);
    plfill(Count(px), px.data(), py.data());
}

void Legend()
{
    const PLINT opts[] = {PL_LEGEND_SYMBOL | PL_LEGEND_LINE, PL_LEGEND_LINE};
    const char* text[] = {"data", "fit"};
    const PLINT textColors[] = {kInk, kInk};
    const PLINT lineColors[] = {kData, kFit};
    const PLINT lineStyles[] = {1, 1};
    const PLFLT lineWidths[] = {1.0, 2.0};
    const PLINT symbolColors[] = {kData, kFit};
    const PLFLT symbolScales[] = {0.7, 0.7};
    const PLINT symbolNumbers[] = {1, 1};
    const char* symbols[] = {"●", ""};
    PLFLT width, height;
    pllegend(&width, &height, PL_LEGEND_BACKGROUND | PL_LEGEND_BOUNDING_BOX,
             PL_POSITION_RIGHT | PL_POSITION_TOP | PL_POSITION_INSIDE, 0.02, 0.03, 0.08, 0, kInk, 1, 0, 0, 2, opts,
             1.0, 0.9, 2.0, 0.0, textColors, text, nullptr, nullptr, nullptr, nullptr, lineColors, lineStyles,
             lineWidths, symbolColors, symbolScales, symbolNumbers, symbols);
}

// Colours of the curves of several measurements (cmap0 from kSeries on).
constexpr int kSeries = 5;  // PLplot's cmap0 has 16 colours: 5 .. 12 are free to set
// Eight colours fill slots 5 to 12, right up to kBand68 at 13; a ninth would overwrite the band's
// shade. With more measurements than colours the list starts again, so k = 8 has the colour of k =
// 0.
constexpr int kSeriesColours[][3] = {{0, 114, 178}, {213, 94, 0},  {0, 158, 115},   {204, 121, 167},
                                     {86, 180, 233}, {230, 159, 0}, {120, 120, 120}, {0, 0, 0}};
constexpr int kSeriesCount = static_cast<int>(std::size(kSeriesColours));

// One curve's logs: shifted down by `decades` when several share the axes.
struct CurveLogs {
    // lr, lo, hi and residual run with the data points, curveLr with the calculated curve. The
    // residuals are neither logs nor shifted, so the measurements share one zero line.
    std::vector<double> lr, lo, hi, curveLr, residual;
};

void SeveralLegend(const std::vector<const FigureData*>& all)
{
    const int n = static_cast<int>(all.size());
    std::vector<PLINT> opts(n, PL_LEGEND_SYMBOL | PL_LEGEND_LINE), textColors(n, kInk), colors(n), styles(n, 1),
        numbers(n, 1);
    std::vector<PLFLT> widths(n, 2.0), scales(n, 0.7);
    // `text` points into these strings, so the pointers are taken in a second loop once `labels`
    // has stopped growing: a reallocation could leave them dangling.
    std::vector<std::string> labels;
    std::vector<const char*> text, symbols(n, "●");
    for (int k = 0; k < n; ++k) {
        colors[k] = kSeries + k % kSeriesCount;
        labels.push_back(all[k]->title + (k == 0 ? "" : " (R × 1e-" + std::to_string(k) + ")"));
    }
    for (const std::string& l : labels)
        text.push_back(l.c_str());
    PLFLT width, height;
    pllegend(&width, &height, PL_LEGEND_BACKGROUND | PL_LEGEND_BOUNDING_BOX,
             PL_POSITION_RIGHT | PL_POSITION_TOP | PL_POSITION_INSIDE, 0.02, 0.03, 0.08, 0, kInk, 1, 0, 0, n, opts.data(),
             1.0, 0.9, 2.0, 0.0, textColors.data(), text.data(), nullptr, nullptr, nullptr, nullptr, colors.data(),
             styles.data(), widths.data(), colors.data(), scales.data(), numbers.data(), symbols.data());
}

// Draws the whole figure into the current PLplot stream.
void Draw(const FigureData& f)
{
    std::vector<const FigureData*> all{&f};
    for (const FigureData& m : f.more)
        all.push_back(&m);
    const bool several = all.size() > 1;
    // log10 of the data, its error bars (floored where dR reaches R) and the fit,
    // each further curve a decade below the one before
    double floorLog = INFINITY;
    // Finds the lowest log on the shared axes, after the shift. If the smallest R is 1e-6 in both
    // of two curves, the second sits at -7 and minLog becomes -7.5. Fit values at or below zero
    // have no log and are passed over.
    for (std::size_t k = 0; k < all.size(); ++k) {
        for (double v : all[k]->r)
            floorLog = std::min(floorLog, std::log10(v) - static_cast<double>(k));
        for (double v : all[k]->curveR)
            if (v > 0)
                floorLog = std::min(floorLog, std::log10(v) - static_cast<double>(k));
    }
    const double minLog = floorLog - 0.5;
    std::vector<CurveLogs> logs(all.size());
    std::vector<double> allQ, allR, allResidual;
    for (std::size_t k = 0; k < all.size(); ++k) {
        const FigureData& c = *all[k];
        CurveLogs& l = logs[k];
        const double shift = -static_cast<double>(k);
        auto logOf = [&](double v) { return v > 0 ? std::log10(v) + shift : minLog; };
        for (std::size_t i = 0; i < c.r.size(); ++i) {
            l.lr.push_back(std::log10(c.r[i]) + shift);
            // R = 2e-6 with dR = 3e-6 has no log for its lower end, so the bar is drawn down to
            // the floor.
            l.lo.push_back(c.r[i] > c.dr[i] ? std::log10(c.r[i] - c.dr[i]) + shift : minLog);
            l.hi.push_back(std::log10(c.r[i] + c.dr[i]) + shift);
            l.residual.push_back((c.r[i] - c.fitR[i]) / c.dr[i]);
        }
        std::transform(c.curveR.begin(), c.curveR.end(), std::back_inserter(l.curveLr), logOf);
        allQ.insert(allQ.end(), c.q.begin(), c.q.end());
        allQ.insert(allQ.end(), c.curveQ.begin(), c.curveQ.end());
        allR.insert(allR.end(), l.lr.begin(), l.lr.end());
        allR.insert(allR.end(), l.curveLr.begin(), l.curveLr.end());
        allR.insert(allR.end(), l.hi.begin(), l.hi.end());
        allResidual.insert(allResidual.end(), l.residual.begin(), l.residual.end());
    }
    auto dataColour = [&](std::size_t k) { return several ? kSeries + static_cast<int>(k) % kSeriesCount : kData; };
    auto fitColour = [&](std::size_t k) { return several ? kSeries + static_cast<int>(k) % kSeriesCount : kFit; };

    double qLow, qHigh, rLow, rHigh;
    Range(allQ, qLow, qHigh);
    const double qPad = 0.02 * (qHigh - qLow);
    Range(allR, rLow, rHigh);
    rLow = std::max(rLow, minLog);

    plschr(0.0, 0.9);
    plsmin(0.0, 0.4);  // the error-bar caps are drawn at the minor tick length
    // the curves
    plcol0(kInk);
    plvpor(0.09, 0.47, 0.40, 0.92);
    plwind(qLow - qPad, qHigh + qPad, rLow - 0.1, rHigh + 0.1);
    plbox("bcst", 0.0, 0, "bcnstvl", 0.0, 0);
    pllab("", "R", ("Reflectivity: " + f.title + (several ? " and " + std::to_string(f.more.size()) + " more" : "")).c_str());
    for (std::size_t k = 0; k < all.size(); ++k) {
        const FigureData& c = *all[k];
        const CurveLogs& l = logs[k];
        const auto logOf = [&](double v) { return v > 0 ? std::log10(v) - static_cast<double>(k) : minLog; };
        // Fills cover what lies beneath them, so within a measurement the order is 95 %, 68 %,
        // points, fit. logOf has to apply the same shift as the logs built above, or the bands
        // part from their curve.
        Band(c.q, c.rLo95, c.rHi95, kBand95, logOf);
        Band(c.q, c.rLo68, c.rHi68, kBand68, logOf);
        plcol0(dataColour(k));
        plerry(Count(c.q), c.q.data(), l.lo.data(), l.hi.data());
        plschr(0.0, 0.5);
        plstring(Count(c.q), c.q.data(), l.lr.data(), "●");
        plschr(0.0, 0.9);
        plcol0(fitColour(k));
        plwidth(2.0);
        plline(Count(c.curveQ), c.curveQ.data(), l.curveLr.data());
        plwidth(1.0);
    }
    if (several)
        SeveralLegend(all);
    else
        Legend();

    // the residuals under them, on the same Q axis
    double resLimit = 3.0;
    // The axis shows at least three dR each way, more if a point lies farther out: a worst
    // residual of 2 gives ±3.3, one of 8 gives ±8.8. Infinite and NaN residuals are left out,
    // since the window needs finite limits.
    for (double v : allResidual)
        if (std::isfinite(v))
            resLimit = std::max(resLimit, std::abs(v));
    resLimit *= 1.1;
    plcol0(kInk);
    plvpor(0.09, 0.47, 0.14, 0.36);
    plwind(qLow - qPad, qHigh + qPad, -resLimit, resLimit);
    plbox("bcnst", 0.0, 0, "bcnstv", 0.0, 3);
    pllab("Q (1/Å)", "(R−fit)/dR", "");
    plcol0(kGuide);
    const double zeroX[] = {qLow - qPad, qHigh + qPad}, zeroY[] = {0.0, 0.0};
    plline(2, zeroX, zeroY);
    plschr(0.0, 0.5);
    for (std::size_t k = 0; k < all.size(); ++k) {
        plcol0(dataColour(k));
        plstring(Count(all[k]->q), all[k]->q.data(), logs[k].residual.data(), "●");
    }
    plschr(0.0, 0.9);

    // the profiles
    plcol0(kInk);
    std::vector<double> allDepth, allSld;
    for (const FigureData* c : all) {
        allDepth.insert(allDepth.end(), c->depth.begin(), c->depth.end());
        allSld.insert(allSld.end(), c->sld.begin(), c->sld.end());
        allSld.insert(allSld.end(), c->sldLo95.begin(), c->sldLo95.end());
        allSld.insert(allSld.end(), c->sldHi95.begin(), c->sldHi95.end());
    }
    if (!allDepth.empty()) {
        double zLow, zHigh, sLow, sHigh;
        Range(allDepth, zLow, zHigh);
        Range(allSld, sLow, sHigh);
        const double pad = 0.08 * (sHigh - sLow);
        plvpor(0.58, 0.97, 0.14, 0.92);
        plwind(zLow, zHigh, sLow - pad, sHigh + pad);
        plbox("bcnst", 0.0, 0, "bcnstv", 0.0, 0);
        // Unicode superscripts: PLplot's own raised text turns sideways on a rotated label
        pllab("depth from the top of the first box (Å)", "SLD (10⁻⁶ Å⁻²)", several                 ? "Profile of each measurement"
              : f.sldLo68.empty() ? "Profile"
                                  : "Profile, the posterior's 68 % and 95 % bands");
        for (std::size_t k = 0; k < all.size(); ++k) {
            Band(all[k]->depth, all[k]->sldLo95, all[k]->sldHi95, kBand95);
            Band(all[k]->depth, all[k]->sldLo68, all[k]->sldHi68, kBand68);
            plcol0(fitColour(k));
            plwidth(2.0);
            plline(Count(all[k]->depth), all[k]->depth.data(), all[k]->sld.data());
            plwidth(1.0);
        }
    } else {
        plvpor(0.58, 0.97, 0.14, 0.92);
        plwind(0, 1, 0, 1);
        plptex(0.5, 0.5, 1, 0, 0.5, "no profile");
    }
}

// Set only in the child, after the fork; the parent's copy stays -1.
int g_reportFd = -1;

// PLplot's exit handler in the drawing process: pass the message on and end
// without PLplot's own report.
extern "C" int ReportAndExit(const char* message)
{
    if (g_reportFd >= 0 && message != nullptr)
        (void)!write(g_reportFd, message, std::strlen(message));
    // _exit skips the atexit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed twice.
    _exit(3);
}

[[noreturn]] void DrawInChild(const FigureData& f, const std::string& device, const std::string& path, int reportFd)
{
    // The descriptor is stored before the handler that uses it is installed, and the handler comes
    // before the other PLplot calls, which might fail. Device, file name and page size have to be
    // set before plinit opens the output.
    g_reportFd = reportFd;
    plsexit(ReportAndExit);
    PLINT stream;
    plmkstrm(&stream);
    plsdev(device.c_str());
    plsfnam(path.c_str());
    plspage(0, 0, 1400, 700, 0, 0);
    plscolbg(255, 255, 255);
    plscol0(kInk, 0, 0, 0);
    plscol0(kData, 70, 110, 190);
    plscol0(kFit, 210, 60, 40);
    plscol0(kGuide, 150, 150, 150);
    plscol0(kBand68, 240, 170, 160);
    plscol0(kBand95, 250, 218, 212);
    for (int k = 0; k < kSeriesCount; ++k)
        plscol0(kSeries + k, kSeriesColours[k][0], kSeriesColours[k][1], kSeriesColours[k][2]);
    plinit();
    pladv(0);
    Draw(f);
    // Closes the stream and so finishes the file; _exit alone would flush nothing. This function
    // must not return, or the child would run on in WriteFigure as a second parent.
    plend1();
    _exit(0);
}

// A file cut short by a full disk lacks its last bytes.
bool Complete(const std::string& path, const std::string& format)
{
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (format == "png") {
        static const char iend[] = "IEND\xae\x42\x60\x82";
        return text.size() > 12 && text.compare(text.size() - 8, 8, iend, 8) == 0;
    }
    // Trailing blanks and line ends are allowed. `end` is the index of the last other character,
    // so the six-character tag starts at end - 5, and the test for 5 keeps that from wrapping
    // below zero.
    const auto end = text.find_last_not_of(" \t\r\n");
    return end != std::string::npos && end >= 5 && text.compare(end - 5, 6, "</svg>") == 0;
}

}  // namespace

bool WriteFigure(const FigureData& f, const std::string& format, const std::string& path, std::string& error)
{
    // Draw indexes fitR by the data points and Range needs at least one value, hence these checks.
    // The lengths of r, dr and curveR are not compared; the caller must keep them equal to q and
    // curveQ.
    bool drawable = !f.q.empty() && !f.curveQ.empty() && f.fitR.size() == f.q.size();
    for (const FigureData& m : f.more)
        drawable = drawable && !m.q.empty() && !m.curveQ.empty() && m.fitR.size() == m.q.size();
    if (!drawable) {
        error = "nothing to plot";
        return false;
    }
    const std::string device = format == "png" ? "pngcairo" : "svg";
    if (!HaveDevice(device)) {
        error = "PLplot has no '" + device + "' device (install plplot-driver-cairo)";
        return false;
    }
    const auto temp = MakeTempBeside(path, error);
    if (temp.empty())
        return false;
    int report[2];
    if (pipe(report) != 0) {
        error = std::string("no pipe for the drawing process: ") + std::strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        DrawInChild(f, device, temp.string(), report[1]);
    }
    // The parent's copy of the write end has to go first: while it is open, read would never see
    // the end of the pipe.
    close(report[1]);
    std::string message;
    char buffer[256];
    // Reads until the child's end closes, which happens when it exits. Draining before waitpid
    // matters: a child blocked on a full pipe would never end. A read interrupted by a signal is
    // repeated.
    for (ssize_t n; child > 0 && (n = read(report[0], buffer, sizeof buffer)) != 0;)
        if (n > 0)
            message.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    close(report[0]);
    int status = 0;
    // Waits again when a signal interrupts; otherwise `status` would stay 0 and look like success.
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Complete is asked only after a clean exit, since a full disk need not show in the status.
    // The text below picks the most specific cause: the failed fork, PLplot's own words, the
    // signal, then the short file.
    if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !Complete(temp.string(), format)) {
        error = path + ": the figure could not be drawn: " +
                (child < 0                  ? std::string("no drawing process: ") + std::strerror(errno)
                 : !message.empty()         ? "PLplot: " + message
                 : WIFSIGNALED(status)      ? std::string("the drawing process ended by ") + strsignal(WTERMSIG(status))
                 : WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::string("the file is incomplete (disk full?)")
                                                                  : std::string("the drawing failed"));
        unlink(temp.c_str());
        return false;
    }
    return CommitTemp(temp, path, error);
}

}  // namespace kelvane::fit
