/*
 * KelvaneOptions.h: options of a fit beyond the FitSettings record, for
 * InitEx. Included by KelvaneDll.h. Usable from C (C99 and later) and C++.
 *
 * The record grows at its end from version to version and begins with its
 * own size, so that hosts and libraries of different versions work together:
 *   KelvaneOptions o;
 *   memset(&o, 0, sizeof o);
 *   o.Size = sizeof o;
 *   o.Seed = 42;
 *   InitEx(&settings, &o);
 * A field the host's version does not have takes the value 0, and every
 * field's 0 keeps the behaviour of Init: a null record, or one that is all
 * zeros, gives exactly what Init(settings) gives. A record longer than the
 * library knows is accepted when its unknown tail is all zeros, and refused
 * otherwise (it asks for something this library cannot do).
 *
 * Versions: 16 bytes (Size, Seed), 24 (FastScoring), 64 (the background and
 * the smoothness term), 80 (the boxes' SLD bounds), 88 (KeepModel), 112 (the
 * objective, replicas and collective moves), 136 (the fitted backing), 160 (the
 * profile model and the further measurements' moves). Spare fields are 0.
 */
#ifndef KELVANE_OPTIONS_H_5120937
#define KELVANE_OPTIONS_H_5120937

#include <stddef.h> /* offsetof */
#include <stdint.h> /* uint32_t, uint64_t */

#include "KelvaneLayout.h" /* KELVANE_LAYOUT_ASSERT */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KelvaneOptions {
    uint32_t Size;     /* sizeof(KelvaneOptions) as the host was built with; 0 only in an all-zero record */
    int32_t BackgroundMode; /* constant background b added to the calculated curve (after the
                          normalisation and the scale, in the objective, the host's curve and
                          rf.dat): 0 none; 1 fitted by the search; 2 held at Background */
    uint64_t Seed;     /* seed of the search's random generator; 0: from the clock. With the same
                          seed, settings and thread count a fit repeats bit for bit. */
    int32_t FastScoring; /* 1: the search scores a trial from kept products of interface matrices
                          in double precision, recomputing only the blocks of slices the move
                          changed: the textbook recursion's value to about 1e-12 relative, not the
                          kernels' (whose single-precision roots differ by up to ~1e-4), and much
                          less work per box move. The curve and figures GetData reports are always
                          the kernels'. Needs memory of about 24 MiB at most beyond the data; when
                          that cannot be had the kernels score. 0: the kernels score every trial. */
    int32_t Spare;     /* 0 */
    double Background; /* mode 1: the starting b (0: the geometric mean of the bounds);
                          mode 2: b itself. At least 0 */
    double BackgroundLower; /* mode 1: bounds of b, 0 < lower < upper; 0 takes the defaults */
    double BackgroundUpper; /* 1e-12 and 1e-2 (a background is far below the total reflection) */
    double Smoothness; /* lambda >= 0: the search scores figure of merit + lambda * the sum over
                          neighbouring boxes of (difference of their SLDs)^2, SLDs in the unit
                          of FilmSLD. The figure of merit and chi-square reported stay those of
                          the data; the penalty is reported apart (GetFitTerms). 0: no term */
    int32_t BackgroundMovePercent; /* mode 1: share of background moves in percent, taken from
                          the box moves; 0: 5. A background move changes log10 b by up to
                          +-StepScale, and a b past a bound is held at the bound */
    int32_t Spare2;    /* 0 */
    double BoxSldLower; /* bounds of every box's SLD, in the unit of FilmSLD (1e-6 per length
                          unit squared), lower < upper, with FilmSLD (where the boxes start)
                          between them; both 0: -5 and +5 times |FilmSLD|, which cannot reach
                          a film much denser than FilmSLD and allow profiles far below any
                          material */
    double BoxSldUpper;
    int32_t KeepModel; /* 1: the run folder keeps the model's settings (the media, boxes, grid,
                          data window, resolution, objective, scale, background kind and box
                          range) in fit-model.txt, and a saved fit made under other ones is not
                          resumed: Init answers null and LastError names the setting that
                          differs. 0: a saved fit is resumed whatever the settings, as Init */
    int32_t Sample;    /* 1: the search samples the posterior instead of minimising: Metropolis at
                          temperature 1 of the likelihood exp(-chi^2 / 2) (chi^2 the plain sum of
                          every fitted point, so Objective must be 1) with the prior uniform in the
                          moved values within their bounds and, with Smoothness, exp(-N lambda S / 2)
                          (S the summed squared neighbour differences, N the fitted points): the
                          settings' rule and temperatures are not used, nor is the cooling, and
                          SAparams reports the temperature 2 / N of the chi-square per point. Each
                          checkpoint's pop.dat holds the chain's current state, which a resume
                          continues (BestSASolution.txt keeps the lowest score met). With
                          Replicas of 2 or more the chain is tempered: replica r >= 1 samples
                          at the temperature rho^r of the likelihood's (rho = 1 + 2 / sqrt(k),
                          k the boxes and the roughness), fixed, so that its exchanges with
                          the chain leave the chain's samples those of the posterior; a
                          replica without a saved state starts from the chain's. 0: the
                          search minimises */
    int32_t Objective; /* 0: the figure of merit FitSettings.ObjectiveFunction selects; 1: the
                          plain chi-square per point, sum over points of (R - R_fit)^2 / dR^2
                          divided by their count, the figure GetData reports, which no side of
                          the data favours */
    int32_t Replicas;  /* 0 or 1: one search chain. 2 .. 64: parallel tempering of that many
                          chains in one fit, each on a thread of its own (its kernels on that
                          thread alone). Replica 0 runs the settings' rule (greedy, Metropolis or
                          tunnelling) and is the fit: GetData, GetBestData, SAparams and pop.dat
                          are its. Replica r >= 1 runs Metropolis at the fixed temperature
                          2^r * F / N (F: replica 0's best score, N: the window's points), set
                          again at every exchange, and starts from a flat film of its own,
                          drawn over the boxes' bounds. Neighbours exchange their states every
                          ExchangeInterval iterations by the tempering rule (a greedy replica 0
                          takes a state only when it scores lower). Start(n) runs n iterations
                          on every replica. Under Sample their ladder is Sample's */
    int32_t RunMovePercent; /* share of box moves, in percent of all moves, that shift a run of
                          neighbouring boxes of random place and length by one common step */
    int32_t LevelMovePercent; /* the share that shifts every box (the whole film level) by one step */
    int32_t GradientMovePercent; /* the share that adds a linear ramp of random slope, from -step
                          to +step, over a run of neighbouring boxes. The three shares are taken
                          from the one-box moves; 0 for all three keeps one-box moves only, to
                          the bit. Steps are uniform in +-StepScale, as the one-box move's */
    int32_t ExchangeInterval; /* with replicas: iterations between exchanges, counted on the fit's
                          total (a resumed one's included), so runs shorter than it exchange too;
                          0: 50 */
    int32_t SubstrateMode; /* 0: the substrate (backing) holds SubstrateSLD; 1: its SLD is fitted by
                          the search within SubstrateLower .. SubstrateUpper (a liquid backing,
                          whose H2O/D2O or salt content the critical edge tells only to a few
                          tenths). A substrate move shifts it by up to +-StepScale / 2 times the
                          width of its bounds; the saved files keep it as they keep every density.
                          The profile GetData hands out stays relative to the substrate, now the
                          fitted one: KelvaneGetSubstrate answers its SLD. With absorption, the
                          boxes' absorption follows the fitted substrate's density */
    int32_t SubstrateMovePercent; /* mode 1: share of substrate moves in percent, taken from
                          the box moves; 0: 5 */
    double SubstrateLower; /* mode 1: bounds of the substrate's SLD, in 1e-6 per length unit
                          squared (not in FilmSLD), lower < SubstrateSLD < upper, neither 0 */
    double SubstrateUpper;
    int32_t ProfileModel; /* 0: every measurement sees the boxes' SLDs (only the media differ).
                          1: solvent fraction: each box also has a solvent volume fraction phi in
                          [0, 1], starting at 0, and in measurement k its SLD is (1 - phi) * rho +
                          phi * the solvent's SLD of k (its backing's unless given), rho the box's
                          own material SLD. The search moves both; with Smoothness the term also
                          sums the squared differences of neighbouring phi (as densities of one
                          FilmSLD). The saved state keeps phi beside pop.dat */
    int32_t SolventMovePercent; /* model 1: share of the box moves, in percent, that move phi; 0: 50 */
    int32_t SolventGiven; /* model 1: 1: measurement 0's solvent has SolventSLD; 0: its backing's */
    int32_t MeasurementMovePercent; /* with further measurements whose scale or background is
                          fitted: the share of all moves, in percent, that move one of those
                          (drawn uniformly), taken from the box moves; 0: 5 for each such value,
                          at most 40 */
    double SolventSLD;
} KelvaneOptions;

#ifdef __cplusplus
}
#endif

/* Layout checks: the same offsets for every compiler and pointer size. */
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, Size) == 0, KelvaneOptions, Size);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, BackgroundMode) == 4, KelvaneOptions, BackgroundMode);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, Seed) == 8, KelvaneOptions, Seed);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, FastScoring) == 16, KelvaneOptions, FastScoring);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, Spare) == 20, KelvaneOptions, Spare);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, Background) == 24, KelvaneOptions, Background);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, BackgroundLower) == 32, KelvaneOptions, BackgroundLower);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, BackgroundUpper) == 40, KelvaneOptions, BackgroundUpper);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, Smoothness) == 48, KelvaneOptions, Smoothness);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, BackgroundMovePercent) == 56, KelvaneOptions, BackgroundMovePercent);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, Spare2) == 60, KelvaneOptions, Spare2);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, BoxSldLower) == 64, KelvaneOptions, BoxSldLower);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, BoxSldUpper) == 72, KelvaneOptions, BoxSldUpper);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, KeepModel) == 80, KelvaneOptions, KeepModel);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, Sample) == 84, KelvaneOptions, Sample);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, Objective) == 88, KelvaneOptions, Objective);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, Replicas) == 92, KelvaneOptions, Replicas);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, RunMovePercent) == 96, KelvaneOptions, RunMovePercent);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, LevelMovePercent) == 100, KelvaneOptions, LevelMovePercent);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, GradientMovePercent) == 104, KelvaneOptions, GradientMovePercent);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, ExchangeInterval) == 108, KelvaneOptions, ExchangeInterval);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, SubstrateMode) == 112, KelvaneOptions, SubstrateMode);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, SubstrateMovePercent) == 116, KelvaneOptions, SubstrateMovePercent);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, SubstrateLower) == 120, KelvaneOptions, SubstrateLower);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, SubstrateUpper) == 128, KelvaneOptions, SubstrateUpper);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, ProfileModel) == 136, KelvaneOptions, ProfileModel);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, MeasurementMovePercent) == 148, KelvaneOptions, MeasurementMovePercent);
KELVANE_LAYOUT_ASSERT(offsetof(KelvaneOptions, SolventSLD) == 152, KelvaneOptions, SolventSLD);
KELVANE_LAYOUT_ASSERT(sizeof(KelvaneOptions) == 160, KelvaneOptions, size);

#endif /* KELVANE_OPTIONS_H_5120937 */
