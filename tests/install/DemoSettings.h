/* The shipped example's model and search settings (as its settings.toml),
 * for the C and C++ hosts of tests/install. Data and folder are the host's. */
#ifndef KELVANE_DEMO_SETTINGS_H
#define KELVANE_DEMO_SETTINGS_H

#include <string.h>

#include <KelvaneDll.h>

static void FillDemoSettings(FitSettings* s)
{
    memset(s, 0, sizeof *s);
    s->SubstrateSLD = 2.07;
    s->FilmSLD = 3.0;
    s->BoxCount = 30;
    s->Wavelength = 5.0;
    s->LeftOffset = 20.0;
    s->PointsPerLengthUnit = 1;
    s->FilmLength = 83.0;
    s->ObjectiveFunction = 2;
    s->StepScale = 0.1;
    s->RoughnessMovePercent = 5;
    s->StartTemperature = 0.05;
    s->CycleLength = 200;
    s->TempFactor = 0.4;
    s->Gamma = 10.0;
    s->TempCheckInterval = 100;
    s->TargetDecayInterval = 2000;
    s->TargetDecay = 0.9;
}

#endif
