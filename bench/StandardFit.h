#pragma once
// The model and search settings of the standard fits W1 and W2: 40 boxes over
// a 250 unit film at 4 points per unit (1268 slices), greedy search. Only the
// public header, so that programs on the exports can use it too.
#include "KelvaneDll.h"

namespace kelvane::bench {

inline void SetStandardModel(FitSettings& s)
{
    s.Wavelength = 5.0;
    s.FilmSLD = 2.0;
    s.SubstrateSLD = 2.07;
    s.BoxCount = 40;
    s.PointsPerLengthUnit = 4;
    s.FilmLength = 250.0;
    s.LeftOffset = 20.0;
    s.FixedRoughness = 3.0;
    s.StepScale = 0.1;
    s.AcceptRule = 0;
    s.CycleLength = 100;
    s.TempFactor = 0.9;
    s.StartTemperature = 1.0;
    s.TempCheckInterval = 100;
    s.TargetDecayInterval = 100;
    s.TargetDecay = 1.0;
}

}  // namespace kelvane::bench
