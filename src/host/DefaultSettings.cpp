// The defaults of the record, for every host alike.

#include "KelvaneDll.h"

extern "C" KELVANE_API void KelvaneDefaultSettings(FitSettings* s)
{
    if (s == nullptr)
        return;
    FitSettings d{};
    d.Directory = s->Directory;
    d.QValues = s->QValues;
    d.ReflValues = s->ReflValues;
    d.ReflErrors = s->ReflErrors;
    d.QErrors = s->QErrors;
    d.DataCount = s->DataCount;
    d.SubstrateSLD = 2.07;       // silicon
    d.FilmSLD = 2.07;            // every box starts at the substrate's density
    d.SuperphaseSLD = 0.0;       // air
    d.BoxCount = 40;             // 2.7 Å each over the default length
    d.Wavelength = 5.0;          // a neutron instrument; it hardly enters the curve
    d.LeftOffset = 20.0;         // superphase above the film
    d.QSpreadPercent = d.QErrors != nullptr ? 5.0 : 0.0;
    d.PointsPerLengthUnit = 1;   // enough down to a roughness of about 1 Å
    d.FilmLength = 100.0;
    d.FitNormFactor = 1;         // measured curves need a scale factor
    d.ObjectiveFunction = 3;     // relative residuals weighted by (R/dR)²: nearest to chi-square, and
                                 // the lowest chi2/N on measured curves (README, Measured data)
    d.StepScale = 0.1;
    d.RoughnessMovePercent = 5;
    d.NormMovePercent = 5;
    d.AcceptRule = 0;            // greedy: the fastest descent on a free-form model
    d.StartTemperature = 0.05;
    d.CycleLength = 200;
    d.TempFactor = 0.4;
    d.Gamma = 10.0;
    d.FstunForm = 0;
    d.AdaptiveTemp = 1;
    d.TempCheckInterval = 100;
    d.TargetDecayInterval = 2000;
    d.TargetDecay = 0.9;
    *s = d;
}
