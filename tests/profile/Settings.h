#pragma once
// A settings record with sound values for the profile and parameter tests.
#include "KelvaneDll.h"

namespace kelvane::test {

inline FitSettings MakeSettings(int boxes = 10)
{
    FitSettings s{};
    s.Directory = L"/nonexistent";
    s.SubstrateSLD = 2.07;
    s.FilmSLD = 3.5;
    s.SuperphaseSLD = 0.0;
    s.BoxCount = boxes;
    s.Wavelength = 1.54;
    s.LeftOffset = 20.0;
    s.PointsPerLengthUnit = 4;
    s.FilmLength = 30.0;
    s.FixedRoughness = 0.0;
    return s;
}

}  // namespace kelvane::test
