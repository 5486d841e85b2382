/*
 * KelvaneMeasurement.h: a further measurement of the sample a fit describes,
 * for KelvaneInitMeasurements, and a known layer beside the boxes, for
 * KelvaneInitModel. Included by KelvaneDll.h. Usable from C (C99
 * and later) and C++.
 *
 * The FitSettings record describes measurement 0 (its data, media, resolution
 * and cuts) and the model every measurement shares: the boxes, grid,
 * roughness, wavelength, objective and search. Each KelvaneMeasurement brings
 * one more curve of the same sample with its own data, media, resolution,
 * cuts, scale and background. The record begins with its own size, as
 * KelvaneOptions does; a record longer than this library knows is accepted
 * when its unknown tail is all zeros.
 *
 * Lengths, Q and SLDs are in the units of FitSettings.
 */
#ifndef KELVANE_MEASUREMENT_H_5120937
#define KELVANE_MEASUREMENT_H_5120937

#include <stddef.h> /* offsetof */
#include <stdint.h> /* uint32_t, int32_t, UINTPTR_MAX */

#include "KelvaneLayout.h" /* KELVANE_LAYOUT_ASSERT */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KelvaneMeasurement {
    uint32_t Size;                /* sizeof(KelvaneMeasurement) as the host was built with */
    int32_t DataCount;            /* points of the curve */
    const double* QValues;        /* DataCount entries, ascending */
    const double* ReflValues;     /* DataCount entries */
    const double* ReflErrors;     /* DataCount entries, one standard deviation, each > 0 */
    const double* QErrors;        /* DataCount entries, or null */
    double SuperphaseSLD;         /* the media of this measurement */
    double SubstrateSLD;          /* may be 0: this measurement's profile is handed out absolute */
    double SuperphaseAbsorption;  /* used only when FitSettings.UseAbsorption is 1 */
    double SubstrateAbsorption;
    double QSpreadPercent;        /* dQ/Q in percent, as FitSettings.QSpreadPercent */
    int32_t LowQCut;              /* points left out at the start and end of the data */
    int32_t HighQCut;
    int32_t FitNormFactor;        /* 1: the scale of this curve is fitted; 0: held at Scale */
    int32_t BackgroundMode;       /* 0 none, 1 fitted, 2 held at Background (as KelvaneOptions) */
    double Scale;                 /* the scale's start, or its value when held; 0: 1 */
    double Background;            /* as KelvaneOptions.Background, BackgroundLower, BackgroundUpper */
    double BackgroundLower;
    double BackgroundUpper;
    int32_t SolventGiven;         /* solvent-fraction model: 1 the solvent's SLD is SolventSLD; */
    int32_t Spare;                /* 0: it is this measurement's backing (SubstrateSLD). Spare 0 */
    double SolventSLD;
    int32_t SubstrateMode;        /* 1: this measurement's backing SLD is fitted within SubstrateLower ..
                                     SubstrateUpper (as KelvaneOptions.SubstrateMode for measurement 0) */
    int32_t FilmAbsent;           /* 1: measured without the film (the bare substrate, with the known
                                     layers): every box holds this measurement's solvent. 0: the film */
    double SubstrateLower;
    double SubstrateUpper;
} KelvaneMeasurement;

/*
 * KelvaneLayer: a slab the scientist knows, between the free-form boxes and
 * one medium (a native oxide on the substrate, a capping layer), for
 * KelvaneInitModel. Each of its four values is fitted within [Lower, Upper]
 * when Lower < Upper (the value is the start and must lie inside), or held
 * at the value when Lower and Upper are both 0. The layers of one side are
 * given in order of depth, from the superphase down. They lie in the window
 * (FilmLength), as the whole sample between the media does: the superphase
 * side's from the window's top down, the substrate side's up from its end;
 * the boxes show between them (a box under a layer is not seen), and the
 * layers at their thickest must leave the boxes some of the window.
 * Roughness is that of the layer's interface towards its medium (for an
 * oxide on silicon, the oxide-silicon one); the interface towards the boxes
 * has the boxes' roughness. Under the solvent-fraction model (ProfileModel 1)
 * the layer's SLD in a measurement is (1 - Solvent) SLD + Solvent times that
 * measurement's solvent; under one shared profile Solvent is not used.
 * The record begins with its size, as KelvaneMeasurement does.
 */
typedef struct KelvaneLayer {
    uint32_t Size;       /* sizeof(KelvaneLayer) as the host was built with */
    int32_t Side;        /* 0: between the boxes and the substrate; 1: between the superphase and the boxes */
    double Thickness;    /* length units, >= 0 */
    double ThicknessLower;
    double ThicknessUpper;
    double SLD;          /* absolute, 1e-6 per length unit squared */
    double SLDLower;
    double SLDUpper;
    double Roughness;    /* length units, >= 0 */
    double RoughnessLower;
    double RoughnessUpper;
    double Absorption;   /* as FitSettings.SubstrateAbsorption; used only when UseAbsorption is 1 */
    double Solvent;      /* volume fraction of solvent, 0 .. 1 */
    double SolventLower;
    double SolventUpper;
} KelvaneLayer;

#ifdef __cplusplus
}
#endif

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneMeasurement, QValues) == 8, KelvaneMeasurement, QValues);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneMeasurement, QErrors) == 32, KelvaneMeasurement, QErrors);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneMeasurement, SuperphaseSLD) == 40, KelvaneMeasurement, SuperphaseSLD);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneMeasurement, QSpreadPercent) == 72, KelvaneMeasurement, QSpreadPercent);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneMeasurement, LowQCut) == 80, KelvaneMeasurement, LowQCut);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneMeasurement, BackgroundMode) == 92, KelvaneMeasurement, BackgroundMode);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneMeasurement, Scale) == 96, KelvaneMeasurement, Scale);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneMeasurement, BackgroundUpper) == 120, KelvaneMeasurement, BackgroundUpper);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneMeasurement, SolventGiven) == 128, KelvaneMeasurement, SolventGiven);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneMeasurement, SolventSLD) == 136, KelvaneMeasurement, SolventSLD);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneMeasurement, SubstrateMode) == 144, KelvaneMeasurement, SubstrateMode);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneMeasurement, SubstrateUpper) == 160, KelvaneMeasurement, SubstrateUpper);
KELVANE_LAYOUT_ASSERT(sizeof(KelvaneMeasurement) == 168, KelvaneMeasurement, size);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneLayer, Thickness) == 8, KelvaneLayer, Thickness);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneLayer, SLD) == 32, KelvaneLayer, SLD);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneLayer, Roughness) == 56, KelvaneLayer, Roughness);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneLayer, Absorption) == 80, KelvaneLayer, Absorption);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneLayer, SolventUpper) == 104, KelvaneLayer, SolventUpper);
KELVANE_LAYOUT_ASSERT(sizeof(KelvaneLayer) == 112, KelvaneLayer, size);
#endif

#endif /* KELVANE_MEASUREMENT_H_5120937 */
