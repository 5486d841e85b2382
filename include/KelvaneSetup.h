/*
 * KelvaneSetup.h: a fit's set-up read off a measured curve, for
 * KelvaneGuessSetup. Included by KelvaneDll.h. Usable from C and C++.
 *
 * The record grows at its end and begins with its own size, as
 * KelvaneOptions does: the library fills only the fields the host's version
 * has.
 */
#ifndef KELVANE_SETUP_H_5120937
#define KELVANE_SETUP_H_5120937

#include <stddef.h> /* offsetof */
#include <stdint.h> /* int32_t, uint32_t */

#include "KelvaneLayout.h" /* KELVANE_LAYOUT_ASSERT */

#ifdef __cplusplus
extern "C" {
#endif

enum { KELVANE_PROBE_UNKNOWN = -1, KELVANE_PROBE_NEUTRON = 0, KELVANE_PROBE_XRAY = 1 };

typedef struct KelvaneSetup {
    uint32_t Size;            /* sizeof(KelvaneSetup) as the host was built with */
    int32_t Probe;            /* KELVANE_PROBE_NEUTRON or _XRAY: as given, else decided from the data */
    int32_t ProbeFromData;    /* 1: the probe was decided from the critical edge, not given */
    int32_t EdgeSeen;         /* 1: the total-reflection edge lies inside the data */
    double CriticalQ;         /* the edge's Q, NaN without one */
    double SldDifference;     /* backing minus fronting SLD: from the edge, else from the low-Q level */
    char Fronting[24];        /* the media's names, zero-terminated */
    char Backing[24];
    double SuperphaseSLD;     /* the medium the beam comes through */
    double SubstrateSLD;      /* the backing */
    double FilmSLD;           /* where the boxes start (and the unit of their moves) */
    double SlabSLD;           /* the SLD of the one uniform slab that fits the curve best */
    double Thickness;         /* of that slab, Å */
    double FilmLength;        /* to fit with: 10 % past Thickness, in whole 10 Å */
    double Background;        /* the median R of the highest-Q tenth of the points */
    double BoxSldLower;       /* the physical range of the boxes for the probe and media */
    double BoxSldUpper;
    int32_t BoxCount;         /* boxes of about pi / (2 Qmax), at least 30, at most 80 */
    int32_t PointsPerLengthUnit; /* grid points per Å: kz dz at most 0.3 rad at Qmax, 1 to 4 */
    int32_t Iterations;       /* 500 per box, 20000 to 80000, fewer (down to 10000) where
                                 iterations x points x grid slices would pass 1.2e10 */
    int32_t QLooksNanometre;  /* 1: the edge or the Q range say Q is in 1/nm, not 1/Å */
    double MediaConfidence;   /* 0 .. 1: how much better the chosen media fit than the next pair */
    double FilmConfidence;    /* 0 .. 1: how much better a film fits than the bare interface;
                                 near 0: the data show no film (no fringes) */
    double ResolutionPercent; /* dQ/Q (FWHM, %) to assume for data without dQ: 5 for neutrons,
                                 0 (none) for X-rays */
    int32_t RLooksPercent;    /* 1: R reaches past 2, as R in percent (or counts) does; a
                                 reflectivity is at most about 1 */
    int32_t Spare;            /* 0 */
    double SubstrateLower;    /* the range in which a fit refines a liquid backing's SLD (what the
                                 edge and the slabs leave open; clear of 0): for KelvaneOptions'
                                 SubstrateLower and SubstrateUpper; both SubstrateSLD for a solid,
                                 whose SLD is its table's */
    double SubstrateUpper;
} KelvaneSetup;

#ifdef __cplusplus
}
#endif

KELVANE_LAYOUT_ASSERT(offsetof(KelvaneSetup, Size) == 0, KelvaneSetup, Size);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneSetup, CriticalQ) == 16, KelvaneSetup, CriticalQ);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneSetup, Fronting) == 32, KelvaneSetup, Fronting);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneSetup, SuperphaseSLD) == 80, KelvaneSetup, SuperphaseSLD);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneSetup, BoxCount) == 152, KelvaneSetup, BoxCount);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneSetup, MediaConfidence) == 168, KelvaneSetup, MediaConfidence);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneSetup, RLooksPercent) == 192, KelvaneSetup, RLooksPercent);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneSetup, SubstrateLower) == 200, KelvaneSetup, SubstrateLower);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneSetup, SubstrateUpper) == 208, KelvaneSetup, SubstrateUpper);
KELVANE_LAYOUT_ASSERT(sizeof(KelvaneSetup) == 216, KelvaneSetup, size);

#endif /* KELVANE_SETUP_H_5120937 */
