/*
 * Makes a small FitSettings whose pointers lead into vectors and a wide string held by the same
 * object, with one temporary folder per process as its directory.
 */
#pragma once
// A small, valid fit for the fuzz targets to vary.
#include <cstdlib>
#include <string>
#include <vector>

#include "KelvaneDll.h"

namespace kelvane::fuzz {

inline const std::string& Folder()
{
    // The static initialiser runs on the first call only, so all fits in a process share the
    // folder. If mkdtemp fails, /tmp itself is used.
    static const std::string folder = [] {
        char pattern[] = "/tmp/kelvane-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return folder;
}

// The object must outlive every use of s, and a copy's s would still point into the original's
// arrays.
struct SmallFit {
    SmallFit()
    {
        // Q rises from 0.01 to 0.175 while r falls from 1 to 1/122, so the values and their errors
        // stay positive.
        for (int i = 0; i < 12; ++i) {
            q.push_back(0.01 + 0.015 * i);
            r.push_back(1.0 / (1.0 + i * i));
            dr.push_back(0.05 * r.back());
        }
        wfolder.assign(Folder().begin(), Folder().end());
        s.Directory = wfolder.c_str();
        s.QValues = q.data();
        s.ReflValues = r.data();
        s.ReflErrors = dr.data();
        s.DataCount = 12;
        s.SubstrateSLD = 2.07;
        s.FilmSLD = 3.0;
        s.BoxCount = 3;
        s.Wavelength = 5.0;
        s.LeftOffset = 10.0;
        s.PointsPerLengthUnit = 1;
        s.FilmLength = 20.0;
        s.StepScale = 0.1;
        s.AcceptRule = 2;
        s.StartTemperature = 0.5;
        s.CycleLength = 5;
        s.TempFactor = 0.4;
        s.Gamma = 1.0;
        s.AdaptiveTemp = 1;
        s.TempCheckInterval = 3;
        s.TargetDecayInterval = 7;
        s.TargetDecay = 0.9;
    }
    std::vector<double> q, r, dr;
    std::wstring wfolder;
    FitSettings s{};
};

}  // namespace kelvane::fuzz
