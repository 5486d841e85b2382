#include "Plot.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <plplot/plplot.h>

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

}  // namespace

bool WriteFigure(const FigureData& f, const std::string& device, const std::string& path, std::string& error)
{
    if (f.q.empty() || f.fitQ.empty()) {
        error = "nothing to plot";
        return false;
    }
    if (!HaveDevice(device)) {
        error = "PLplot has no '" + device + "' device (install plplot-driver-cairo)";
        return false;
    }
    // log10 of the data, its error bars (floored where dR reaches R) and the fit
    std::vector<double> lq(f.q), lr, lo, hi, fitLr;
    double floorR = *std::min_element(f.r.begin(), f.r.end());
    for (double v : f.fitR)
        if (v > 0)
            floorR = std::min(floorR, v);
    const double minLog = std::log10(floorR) - 0.5;
    for (std::size_t i = 0; i < f.r.size(); ++i) {
        lr.push_back(std::log10(f.r[i]));
        lo.push_back(f.r[i] > f.dr[i] ? std::log10(f.r[i] - f.dr[i]) : minLog);
        hi.push_back(std::log10(f.r[i] + f.dr[i]));
    }
    for (double v : f.fitR)
        fitLr.push_back(v > 0 ? std::log10(v) : minLog);

    const int stream = [] {
        PLINT s;
        plmkstrm(&s);
        return s;
    }();
    plsdev(device.c_str());
    plsfnam(path.c_str());
    plspage(0, 0, 1400, 560, 0, 0);
    plscolbg(255, 255, 255);
    plscol0(1, 0, 0, 0);         // axes and text
    plscol0(2, 70, 110, 190);    // data
    plscol0(3, 210, 60, 40);     // fit
    plssub(2, 1);
    plinit();
    plschr(0.0, 0.9);

    double qLow, qHigh, rLow, rHigh;
    Range(f.q, qLow, qHigh);
    std::vector<double> allR(lr);
    allR.insert(allR.end(), fitLr.begin(), fitLr.end());
    allR.insert(allR.end(), hi.begin(), hi.end());
    Range(allR, rLow, rHigh);
    rLow = std::max(rLow, minLog);
    pladv(1);
    plcol0(1);
    plvpor(0.14, 0.95, 0.13, 0.9);
    plwind(qLow - 0.02 * (qHigh - qLow), qHigh + 0.02 * (qHigh - qLow), rLow - 0.1, rHigh + 0.1);
    plbox("bcnst", 0.0, 0, "bcnstvl", 0.0, 0);
    pllab("Q (1/Å)", "R", ("Reflectivity: " + f.title).c_str());
    plcol0(2);
    plerry(static_cast<PLINT>(lq.size()), lq.data(), lo.data(), hi.data());
    plpoin(static_cast<PLINT>(lq.size()), lq.data(), lr.data(), 17);
    plcol0(3);
    plwidth(2.0);
    plline(static_cast<PLINT>(f.fitQ.size()), f.fitQ.data(), fitLr.data());
    plwidth(1.0);
    plcol0(2);
    plptex(qLow + 0.75 * (qHigh - qLow), rHigh - 0.05 * (rHigh - rLow), 1, 0, 0, "data");
    plcol0(3);
    plptex(qLow + 0.75 * (qHigh - qLow), rHigh - 0.13 * (rHigh - rLow), 1, 0, 0, "fit");

    pladv(2);
    plcol0(1);
    if (!f.depth.empty()) {
        double zLow, zHigh, sLow, sHigh;
        Range(f.depth, zLow, zHigh);
        Range(f.sld, sLow, sHigh);
        const double pad = 0.08 * (sHigh - sLow);
        plvpor(0.15, 0.95, 0.13, 0.9);
        plwind(zLow, zHigh, sLow - pad, sHigh + pad);
        plbox("bcnst", 0.0, 0, "bcnstv", 0.0, 0);
        pllab("depth (Å)", "SLD (10#u-6#d Å#u-2#d)", "Profile");
        plcol0(3);
        plwidth(2.0);
        plline(static_cast<PLINT>(f.depth.size()), f.depth.data(), f.sld.data());
        plwidth(1.0);
    } else {
        plvpor(0.12, 0.95, 0.13, 0.9);
        plwind(0, 1, 0, 1);
        plptex(0.5, 0.5, 1, 0, 0.5, "profile not shown: the substrate SLD is 0");
    }
    plend1();
    (void)stream;

    FILE* check = std::fopen(path.c_str(), "rb");
    if (check == nullptr) {
        error = path + ": the figure could not be written";
        return false;
    }
    std::fclose(check);
    return true;
}

}  // namespace kelvane::fit
