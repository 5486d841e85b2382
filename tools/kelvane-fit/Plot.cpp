#include "Plot.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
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

// Draws the whole figure into the current PLplot stream.
void Draw(const FigureData& f)
{
    // log10 of the data, its error bars (floored where dR reaches R) and the fit
    std::vector<double> lr, lo, hi, fitLr, curveLr, residual;
    double floorR = *std::min_element(f.r.begin(), f.r.end());
    for (double v : f.curveR)
        if (v > 0)
            floorR = std::min(floorR, v);
    const double minLog = std::log10(floorR) - 0.5;
    auto logOf = [&](double v) { return v > 0 ? std::log10(v) : minLog; };
    for (std::size_t i = 0; i < f.r.size(); ++i) {
        lr.push_back(std::log10(f.r[i]));
        lo.push_back(f.r[i] > f.dr[i] ? std::log10(f.r[i] - f.dr[i]) : minLog);
        hi.push_back(std::log10(f.r[i] + f.dr[i]));
        residual.push_back((f.r[i] - f.fitR[i]) / f.dr[i]);
    }
    std::transform(f.curveR.begin(), f.curveR.end(), std::back_inserter(curveLr), logOf);

    double qLow, qHigh, rLow, rHigh;
    std::vector<double> allQ(f.q);
    allQ.insert(allQ.end(), f.curveQ.begin(), f.curveQ.end());
    Range(allQ, qLow, qHigh);
    const double qPad = 0.02 * (qHigh - qLow);
    std::vector<double> allR(lr);
    allR.insert(allR.end(), curveLr.begin(), curveLr.end());
    allR.insert(allR.end(), hi.begin(), hi.end());
    Range(allR, rLow, rHigh);
    rLow = std::max(rLow, minLog);

    plschr(0.0, 0.9);
    plsmin(0.0, 0.4);  // the error-bar caps are drawn at the minor tick length
    // the curve
    plcol0(kInk);
    plvpor(0.09, 0.47, 0.40, 0.92);
    plwind(qLow - qPad, qHigh + qPad, rLow - 0.1, rHigh + 0.1);
    plbox("bcst", 0.0, 0, "bcnstvl", 0.0, 0);
    pllab("", "R", ("Reflectivity: " + f.title).c_str());
    plcol0(kData);
    plerry(Count(f.q), f.q.data(), lo.data(), hi.data());
    plschr(0.0, 0.5);
    plstring(Count(f.q), f.q.data(), lr.data(), "●");
    plschr(0.0, 0.9);
    plcol0(kFit);
    plwidth(2.0);
    plline(Count(f.curveQ), f.curveQ.data(), curveLr.data());
    plwidth(1.0);
    Legend();

    // the residuals under it, on the same Q axis
    double resLimit = 3.0;
    for (double v : residual)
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
    plcol0(kData);
    plschr(0.0, 0.5);
    plstring(Count(f.q), f.q.data(), residual.data(), "●");
    plschr(0.0, 0.9);

    // the profile
    plcol0(kInk);
    if (!f.depth.empty()) {
        double zLow, zHigh, sLow, sHigh;
        Range(f.depth, zLow, zHigh);
        Range(f.sld, sLow, sHigh);
        const double pad = 0.08 * (sHigh - sLow);
        plvpor(0.58, 0.97, 0.14, 0.92);
        plwind(zLow, zHigh, sLow - pad, sHigh + pad);
        plbox("bcnst", 0.0, 0, "bcnstv", 0.0, 0);
        // Unicode superscripts: PLplot's own raised text turns sideways on a rotated label
        pllab("depth from the top of the first box (Å)", "SLD (10⁻⁶ Å⁻²)", "Profile");
        plcol0(kFit);
        plwidth(2.0);
        plline(Count(f.depth), f.depth.data(), f.sld.data());
        plwidth(1.0);
    } else {
        plvpor(0.58, 0.97, 0.14, 0.92);
        plwind(0, 1, 0, 1);
        plptex(0.5, 0.5, 1, 0, 0.5, "no profile");
    }
}

int g_reportFd = -1;

// PLplot's exit handler in the drawing process: pass the message on and end
// without PLplot's own report.
extern "C" int ReportAndExit(const char* message)
{
    if (g_reportFd >= 0 && message != nullptr)
        (void)!write(g_reportFd, message, std::strlen(message));
    _exit(3);
}

[[noreturn]] void DrawInChild(const FigureData& f, const std::string& device, const std::string& path, int reportFd)
{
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
    plinit();
    pladv(0);
    Draw(f);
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
    const auto end = text.find_last_not_of(" \t\r\n");
    return end != std::string::npos && end >= 5 && text.compare(end - 5, 6, "</svg>") == 0;
}

}  // namespace

bool WriteFigure(const FigureData& f, const std::string& format, const std::string& path, std::string& error)
{
    if (f.q.empty() || f.curveQ.empty() || f.fitR.size() != f.q.size()) {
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
    close(report[1]);
    std::string message;
    char buffer[256];
    for (ssize_t n; child > 0 && (n = read(report[0], buffer, sizeof buffer)) != 0;)
        if (n > 0)
            message.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    close(report[0]);
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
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
