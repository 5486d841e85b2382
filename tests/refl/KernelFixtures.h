#pragma once
// Small helpers for the reflectivity tests: a calculator set up on a given
// Q list, and profiles built from layer tables.
#include <cmath>
#include <vector>

#include "KelvaneDll.h"
#include "profile/EDP.h"
#include "refl/ReflCalc.h"

namespace kelvane::test {

constexpr double kFourPi = 12.566370614359172;

struct CurveData {
    std::vector<double> q, r, dr, dq;
};

inline FitSettings CalcSettings(const CurveData& d, double wavelength)
{
    FitSettings s{};
    s.Directory = L"/nonexistent";
    s.QValues = d.q.data();
    s.ReflValues = d.r.data();
    s.ReflErrors = d.dr.data();
    s.QErrors = d.dq.empty() ? nullptr : d.dq.data();
    s.DataCount = static_cast<int>(d.q.size());
    s.Wavelength = wavelength;
    s.FilmSLD = 1.0;
    s.BoxCount = 1;
    s.PointsPerLengthUnit = 1;
    return s;
}

inline CurveData UnitCurve(const std::vector<double>& q)
{
    CurveData d;
    d.q = q;
    d.r.assign(q.size(), 1.0);
    d.dr.assign(q.size(), 0.1);
    return d;
}

inline std::vector<double> LinearQ(double from, double to, int count)
{
    std::vector<double> q(count);
    for (int i = 0; i < count; ++i)
        q[i] = from + (to - from) * i / (count - 1);
    return q;
}

// Kernel value 2 delta of an SLD (1e-6 per length squared) at a wavelength.
inline double TwoDelta(double sld, double wavelength)
{
    return 2.0 * 1e-6 * sld * wavelength * wavelength / 6.283185307179586;
}

struct Angles {
    std::vector<double> s, s2;
};

inline Angles AnglesOf(const std::vector<double>& q, double wavelength)
{
    Angles a;
    for (double qi : q) {
        const double s = qi * wavelength / kFourPi;
        a.s.push_back(s);
        a.s2.push_back(s * s);
    }
    return a;
}

}  // namespace kelvane::test
