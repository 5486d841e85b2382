/*
 * KelvaneSettings.h: the settings record of one Kelvane fit.
 *
 * Included by KelvaneDll.h; the library's inner parts include this header
 * alone. Usable from C (C99 and later) and C++.
 */
#ifndef KELVANE_SETTINGS_H_5120937
#define KELVANE_SETTINGS_H_5120937

#include <stddef.h> /* offsetof, wchar_t */
#include <stdint.h> /* int32_t, UINTPTR_MAX */

#include "KelvaneLayout.h" /* KELVANE_LAYOUT_ASSERT */

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The profile grid runs from LeftOffset above the first interface (depth 0)
 * over TotalLength. The boxes' interfaces end at FilmLength + 7, and the
 * last one's step reaches the substrate within five roughnesses: 40 at the
 * largest roughness fitted, 8. A grid that ends sooner takes a slice of the
 * film for the substrate. TotalLength 0 lays out a grid of LeftOffset +
 * FilmLength + KELVANE_GRID_MARGIN, the shortest that holds the film whole.
 */
#define KELVANE_GRID_MARGIN 47.0

/*
 * One fit, described field by field. The layout is a binary contract: every
 * field sits at the next offset that is a multiple of its own size, so hosts
 * in any language can fill it at fixed offsets (checked below). Integers are
 * signed 32-bit, reals IEEE binary64. The library reads the record only while
 * Init runs and never writes to it.
 *
 * Lengths share one unit (say Å) and Q is in its inverse. SLDs are in units
 * of 1e-6 per length unit squared; absorptions enter without that factor.
 * Every real must be finite.
 */
typedef struct FitSettings {
    const wchar_t* Directory;     /* run folder, zero-terminated, no trailing '/' */
    const double* QValues;        /* DataCount entries, ascending */
    const double* ReflValues;     /* DataCount entries */
    const double* ReflErrors;     /* DataCount entries, one standard deviation */
    const double* QErrors;        /* DataCount entries, or null when there are none */
    int32_t DataCount;
    double SubstrateSLD;          /* not 0: the profile is handed out relative to it */
    double FilmSLD;               /* reference density: every box starts at 1.0 of it; not 0 */
    double SuperphaseSLD;
    int32_t BoxCount;             /* number of boxes, at least 1; see Init for the size bound */
    double FilmAbsorption;        /* used only when UseAbsorption is 1 */
    double SubstrateAbsorption;   /* used only when UseAbsorption is 1 */
    double SuperphaseAbsorption;  /* used only when UseAbsorption is 1 */
    double Wavelength;
    int32_t UseAbsorption;        /* 0 transparent model, 1 absorbing model */
    double LeftOffset;            /* superphase in front of the first box, 0 or more */
    double QSpreadPercent;        /* dQ/Q in percent; 0: no resolution smearing */
    int32_t NormalizeToFirstPoint;/* 1: calculated reflectivity divided by its first value */
    double FixedRoughness;        /* > 0: roughness fixed at this value; otherwise fitted */
    int32_t DebugLogs;            /* nonzero: write debug.txt and rejfile.txt */
    int32_t ImposePositivity;     /* nonzero: reject profiles with a negative density */
    int32_t PointsPerLengthUnit;  /* profile grid points per length unit, at least 1 */
    double TotalLength;           /* > 0: grid length; otherwise see KELVANE_GRID_MARGIN */
    double FilmLength;            /* length over which the box interfaces are spread, 0 or more */
    int32_t FitNormFactor;        /* 1: fit a normalisation factor of the reflectivity */
    int32_t ObjectiveFunction;    /* figure of merit selector, 0 to 3 */
    double StepScale;             /* size of the search moves, greater than 0 */
    int32_t RoughnessMovePercent; /* shares of the moves, each 0 to 100, together at most 100; */
    int32_t NormMovePercent;      /* the rest are box moves */
    int32_t AbsorptionMovePercent;
    int32_t AcceptRule;           /* 0 greedy, 1 Metropolis, 2 stochastic tunnelling */
    double StartTemperature;
    int32_t CycleLength;
    double TempFactor;
    double Gamma;                 /* scale of the tunnelling transform, greater than 0 */
    int32_t FstunForm;            /* 0 exponential, 1 sinh, 2 asinh */
    int32_t AdaptiveTemp;         /* nonzero: adaptive temperature control */
    int32_t TempCheckInterval;
    int32_t TargetDecayInterval;
    double TargetDecay;
    int32_t LowQCut;              /* points left out at the start of the data */
    int32_t HighQCut;             /* points left out at the end of the data */
} FitSettings;

#ifdef __cplusplus
}
#endif

/* Layout checks: the offsets hosts fill the record at. */
#define KELVANE_CHECK_OFFSET(field, off) \
    KELVANE_LAYOUT_ASSERT(offsetof(FitSettings, field) == (off), FitSettings, field)

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
KELVANE_CHECK_OFFSET(Directory, 0);
KELVANE_CHECK_OFFSET(QValues, 8);
KELVANE_CHECK_OFFSET(ReflValues, 16);
KELVANE_CHECK_OFFSET(ReflErrors, 24);
KELVANE_CHECK_OFFSET(QErrors, 32);
KELVANE_CHECK_OFFSET(DataCount, 40);
KELVANE_CHECK_OFFSET(SubstrateSLD, 48);
KELVANE_CHECK_OFFSET(FilmSLD, 56);
KELVANE_CHECK_OFFSET(SuperphaseSLD, 64);
KELVANE_CHECK_OFFSET(BoxCount, 72);
KELVANE_CHECK_OFFSET(FilmAbsorption, 80);
KELVANE_CHECK_OFFSET(SubstrateAbsorption, 88);
KELVANE_CHECK_OFFSET(SuperphaseAbsorption, 96);
KELVANE_CHECK_OFFSET(Wavelength, 104);
KELVANE_CHECK_OFFSET(UseAbsorption, 112);
KELVANE_CHECK_OFFSET(LeftOffset, 120);
KELVANE_CHECK_OFFSET(QSpreadPercent, 128);
KELVANE_CHECK_OFFSET(NormalizeToFirstPoint, 136);
KELVANE_CHECK_OFFSET(FixedRoughness, 144);
KELVANE_CHECK_OFFSET(DebugLogs, 152);
KELVANE_CHECK_OFFSET(ImposePositivity, 156);
KELVANE_CHECK_OFFSET(PointsPerLengthUnit, 160);
KELVANE_CHECK_OFFSET(TotalLength, 168);
KELVANE_CHECK_OFFSET(FilmLength, 176);
KELVANE_CHECK_OFFSET(FitNormFactor, 184);
KELVANE_CHECK_OFFSET(ObjectiveFunction, 188);
KELVANE_CHECK_OFFSET(StepScale, 192);
KELVANE_CHECK_OFFSET(RoughnessMovePercent, 200);
KELVANE_CHECK_OFFSET(NormMovePercent, 204);
KELVANE_CHECK_OFFSET(AbsorptionMovePercent, 208);
KELVANE_CHECK_OFFSET(AcceptRule, 212);
KELVANE_CHECK_OFFSET(StartTemperature, 216);
KELVANE_CHECK_OFFSET(CycleLength, 224);
KELVANE_CHECK_OFFSET(TempFactor, 232);
KELVANE_CHECK_OFFSET(Gamma, 240);
KELVANE_CHECK_OFFSET(FstunForm, 248);
KELVANE_CHECK_OFFSET(AdaptiveTemp, 252);
KELVANE_CHECK_OFFSET(TempCheckInterval, 256);
KELVANE_CHECK_OFFSET(TargetDecayInterval, 260);
KELVANE_CHECK_OFFSET(TargetDecay, 264);
KELVANE_CHECK_OFFSET(LowQCut, 272);
KELVANE_CHECK_OFFSET(HighQCut, 276);
KELVANE_LAYOUT_ASSERT(sizeof(FitSettings) == 280, FitSettings, size);
#elif UINTPTR_MAX == 0xFFFFFFFFu
/* 4-byte pointers; assumes doubles aligned on 8 as the record's rule asks. */
KELVANE_CHECK_OFFSET(Directory, 0);
KELVANE_CHECK_OFFSET(QValues, 4);
KELVANE_CHECK_OFFSET(ReflValues, 8);
KELVANE_CHECK_OFFSET(ReflErrors, 12);
KELVANE_CHECK_OFFSET(QErrors, 16);
KELVANE_CHECK_OFFSET(DataCount, 20);
KELVANE_CHECK_OFFSET(SubstrateSLD, 24);
KELVANE_CHECK_OFFSET(FilmSLD, 32);
KELVANE_CHECK_OFFSET(SuperphaseSLD, 40);
KELVANE_CHECK_OFFSET(BoxCount, 48);
KELVANE_CHECK_OFFSET(FilmAbsorption, 56);
KELVANE_CHECK_OFFSET(SubstrateAbsorption, 64);
KELVANE_CHECK_OFFSET(SuperphaseAbsorption, 72);
KELVANE_CHECK_OFFSET(Wavelength, 80);
KELVANE_CHECK_OFFSET(UseAbsorption, 88);
KELVANE_CHECK_OFFSET(LeftOffset, 96);
KELVANE_CHECK_OFFSET(QSpreadPercent, 104);
KELVANE_CHECK_OFFSET(NormalizeToFirstPoint, 112);
KELVANE_CHECK_OFFSET(FixedRoughness, 120);
KELVANE_CHECK_OFFSET(DebugLogs, 128);
KELVANE_CHECK_OFFSET(ImposePositivity, 132);
KELVANE_CHECK_OFFSET(PointsPerLengthUnit, 136);
KELVANE_CHECK_OFFSET(TotalLength, 144);
KELVANE_CHECK_OFFSET(FilmLength, 152);
KELVANE_CHECK_OFFSET(FitNormFactor, 160);
KELVANE_CHECK_OFFSET(ObjectiveFunction, 164);
KELVANE_CHECK_OFFSET(StepScale, 168);
KELVANE_CHECK_OFFSET(RoughnessMovePercent, 176);
KELVANE_CHECK_OFFSET(NormMovePercent, 180);
KELVANE_CHECK_OFFSET(AbsorptionMovePercent, 184);
KELVANE_CHECK_OFFSET(AcceptRule, 188);
KELVANE_CHECK_OFFSET(StartTemperature, 192);
KELVANE_CHECK_OFFSET(CycleLength, 200);
KELVANE_CHECK_OFFSET(TempFactor, 208);
KELVANE_CHECK_OFFSET(Gamma, 216);
KELVANE_CHECK_OFFSET(FstunForm, 224);
KELVANE_CHECK_OFFSET(AdaptiveTemp, 228);
KELVANE_CHECK_OFFSET(TempCheckInterval, 232);
KELVANE_CHECK_OFFSET(TargetDecayInterval, 236);
KELVANE_CHECK_OFFSET(TargetDecay, 240);
KELVANE_CHECK_OFFSET(LowQCut, 248);
KELVANE_CHECK_OFFSET(HighQCut, 252);
KELVANE_LAYOUT_ASSERT(sizeof(FitSettings) == 256, FitSettings, size);
#endif

#undef KELVANE_CHECK_OFFSET

#endif /* KELVANE_SETTINGS_H_5120937 */
