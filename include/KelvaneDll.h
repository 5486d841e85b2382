/*
 * KelvaneDll: free-form reflectivity fitting.
 *
 * The public interface of libKelvaneDll.so: the functions a host calls. The
 * record it fills is in KelvaneSettings.h, the further options of InitEx in
 * KelvaneOptions.h, the version in KelvaneVersion.h; all come with this
 * header. Usable from C (C99 and later) and C++.
 *
 * A host fills one FitSettings record, calls Init, optionally GenPriority,
 * then Start; while the worker runs it polls GetData and SAparams; Cancel
 * stops the worker, writes the checkpoint and destroys the fit.
 *
 * Threads: the exports are not reentrant. The host calls them from one
 * thread at a time (any one thread, not necessarily the same each time). The
 * search runs on a worker thread of the library, and its numerical kernels on
 * an OpenMP team. The library holds at most one fit per process.
 *
 * Pointers: every output pointer may be null, and that output is then not
 * written. Strings the library answers are UTF-8, owned by the library.
 *
 * Failures: no export lets an exception reach the host. An internal failure
 * of any export gives its failure answer (named at each export; without one,
 * it does nothing) and a LastError message that names the export.
 */
#ifndef KELVANE_DLL_H_5120937
#define KELVANE_DLL_H_5120937

#include "KelvaneMeasurement.h" /* KelvaneMeasurement */
#include "KelvaneOptions.h"  /* KelvaneOptions */
#include "KelvaneSettings.h" /* FitSettings */
#include "KelvaneSetup.h"    /* KelvaneSetup */
#include "KelvaneVersion.h"  /* KELVANE_VERSION_* */

/* The library's build defines KELVANE_BUILDING_DLL: there the exports are
 * the only symbols it makes visible. Hosts see plain declarations. */
#if defined(_WIN32)
#  if defined(KELVANE_BUILDING_DLL)
#    define KELVANE_API __declspec(dllexport)
#  else
#    define KELVANE_API __declspec(dllimport)
#  endif
#elif defined(KELVANE_BUILDING_DLL) && defined(__GNUC__)
#  define KELVANE_API __attribute__((visibility("default")))
#else
#  define KELVANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Init: builds a fit from the record.
 * Takes: a filled record; it is read only during the call, and the data
 *   arrays and the folder name need not outlive it.
 * Does: replaces any existing fit first (stopping its worker as Cancel does,
 *   which takes at least half a second); continues from a complete pop.dat
 *   in the run folder when there is one, else starts from the record.
 *   Holds an advisory lock (flock) on kelvane.lock in the run folder until
 *   Cancel or the end of the process. A saved file that cannot be resumed
 *   (any value unreadable or refused by the model) is ignored whole: the fit
 *   starts from the record (or from pop.dat when only BestSASolution.txt is
 *   refused), the file is renamed to <name>.rejected-<time> (with pop.dat
 *   also BestSASolution.txt) so that no checkpoint overwrites it, and
 *   LastError says why although Init succeeds. Temporary files that an
 *   interrupted save left are removed.
 * Answers: an opaque non-null value when the fit is ready; null when no fit
 *   could be built, with the reason in LastError. A null record, a value
 *   outside its field's limits, an unusable data point or memory that cannot
 *   be had all give null: nothing of a previous fit remains then, and no
 *   file of the run folder has changed. So does a run folder whose lock
 *   another process holds (the message names the folder).
 * Sizes: a record is refused when the fit would need more memory than the
 *   machine has, or more than 3e9 slice steps per iteration (profile grid
 *   points times the interfaces, the fitted angles and the output curve:
 *   about a minute on one thread); the message gives both estimates.
 * When: at any time; the fit is ready when Init returns.
 */
KELVANE_API void* Init(const FitSettings* settings);

/*
 * InitEx: Init with options beyond the record (KelvaneOptions.h): the same
 *   contract, and Init(s) is InitEx(s, NULL). A null or all-zero options
 *   record gives exactly what Init gives. Answers null, with the reason in
 *   LastError, for a record whose Size no version has, which sets fields
 *   of a newer version than this library's, or whose fields hold values
 *   they do not allow (KelvaneOptions.h gives each field's range).
 * A fitted background is saved with pop.dat and BestSASolution.txt in
 *   saved-state.txt, which pairs each saved file (by a digest of its bytes)
 *   with its background and the folder's iteration total, and is read back
 *   with them on resume; the two saved files keep their format. A copy for
 *   hosts goes into pop-background.dat and BestSASolution-background.txt
 *   (one line, "background" and the value).
 */
KELVANE_API void* InitEx(const FitSettings* settings, const KelvaneOptions* options);

/*
 * KelvaneInitMeasurements: InitEx for a fit of several measurements of one
 *   sample (KelvaneMeasurement.h): `settings` describes measurement 0 and the
 *   shared model, `more[0 .. count-1]` measurements 1 .. count (count at most
 *   63). Every measurement is scored on the one profile (KelvaneOptions.
 *   ProfileModel 0) or on the boxes' material SLDs mixed with its solvent
 *   (ProfileModel 1); the search's score is the mean of the objective's
 *   figure over every point of every measurement, each measurement weighing
 *   with its fitted points. count 0 is InitEx. Every other export
 *   serves measurement 0 (GetData's curve, chi-square and densities are its);
 *   KelvaneGetMeasurementData serves each. The further measurements' scales
 *   and backgrounds, and the solvent fractions, are saved in saved-state.txt
 *   beside pop.dat ("sides"); pop.dat's format is unchanged. Answers as InitEx;
 *   LastError names the measurement a refused record belongs to.
 */
KELVANE_API void* KelvaneInitMeasurements(const FitSettings* settings, const KelvaneOptions* options,
                                          const KelvaneMeasurement* more, int count);

/*
 * KelvaneInitModel: KelvaneInitMeasurements with known layers beside the
 *   boxes (KelvaneLayer, in KelvaneMeasurement.h): up to 16 slabs between the
 *   boxes and either medium, shared by every measurement, each value fitted
 *   within bounds or held. The grid is lengthened on each side by what its
 *   layers can span (their thickest, plus four times their roughest), so
 *   ArraySizes answers more points than the settings alone give; depth 0 is
 *   still the top of the first box. The fitted values go into the saved
 *   state with the other side values (pop.dat's format is unchanged), and
 *   KelvaneGetLayers hands them out. The exports that hand out the profile
 *   relative to the substrate (GetData, rho.dat) include the layers.
 * Answers: as Init; null with LastError naming the layer for a record it
 *   refuses. KelvaneInitMeasurements is this call with no layers.
 */
KELVANE_API void* KelvaneInitModel(const FitSettings* settings, const KelvaneOptions* options,
                                   const KelvaneMeasurement* more, int count, const KelvaneLayer* layers,
                                   int layerCount);

/*
 * KelvaneGetLayers: the known layers of the state GetData (best 0) or
 *   GetBestData (best 1) serves, each a whole record as KelvaneInitModel
 *   would take it: Side, Absorption and the bounds as the fit holds them
 *   (held values with both bounds 0; a solvent fraction of one shared profile
 *   as held), Thickness, SLD (absolute), Roughness and Solvent that state's.
 *   `layers` holds `count` records, each with its Size set by the host (count
 *   may be less than the fit's layers; null writes nothing).
 * Answers: the fit's number of layers; -1 without a fit, for a count below 0
 *   or a record whose Size is too small, and on failure.
 */
KELVANE_API int KelvaneGetLayers(int best, KelvaneLayer* layers, int count);

/*
 * KelvaneGridStart: how far above the top of the first box (the window's
 *   top) the fit's grid begins, in length units: the settings' LeftOffset,
 *   more by four of the roughest interface of the superphase-side layers of
 *   KelvaneInitModel towards the superphase. GetData's depths
 *   count from the grid's start; less this value, they count from the top
 *   of the first box.
 * Answers: the length; -1 without a fit and on failure.
 */
KELVANE_API double KelvaneGridStart(void);

/*
 * KelvaneMeasurementSizes: the array sizes of measurement `index` (0 ..
 *   count), as ArraySizes gives measurement 0's. Either pointer may be null.
 * Answers: the number of measurements of the fit (1 for a fit of one);
 *   0 without a fit or for an index out of range (nothing written).
 */
KELVANE_API int KelvaneMeasurementSizes(int index, int* profileLength, int* curveLength);

/*
 * KelvaneGetMeasurementData: measurement `index`'s part of the state GetData
 *   (best 0) or GetBestData (best 1) serves, waiting and writing files as that
 *   export does: the depth grid, the profile in absolute SLD (1e-6 per length
 *   unit squared; the mixed one of that measurement under the solvent model),
 *   the curve as GetData's, its chi-square per point, scale, background and
 *   backing SLD (fitted or held).
 *   Buffers of KelvaneMeasurementSizes' lengths; each pointer may be null.
 * Answers: 0; -1 without a fit, for an index out of range and on failure.
 */
KELVANE_API int KelvaneGetMeasurementData(int index, int best, double* depth, double* sld, double* q,
                                          double* refl, double* chiSquare, double* scale, double* background,
                                          double* substrateSld);

/*
 * KelvaneGetBoxes: every box's material SLD (absolute) and solvent fraction
 *   (0 without the solvent model) of the state GetData (best 0) or
 *   GetBestData (best 1) serves. Buffers of BoxCount entries; either may be null.
 * Answers: the number of boxes; -1 without a fit and on failure.
 */
KELVANE_API int KelvaneGetBoxes(int best, double* materialSld, double* solventFraction);

/*
 * Start: runs `iterations` search iterations on the library's worker thread
 *   and returns at once. The run continues from the fit's current state.
 * Checkpoints (pop.dat, BestSASolution.txt) are written every 5000
 *   iterations, after the last one and when the run is stopped.
 * Bad input: without a fit, or while a run is still iterating, it does
 *   nothing; 0 or a negative count runs no iteration.
 * Failure: no run is started.
 */
KELVANE_API void Start(int iterations);

/*
 * Cancel: stops the worker after its current iteration, lets it write its
 *   checkpoint and final results, then destroys the fit. Blocks for at least
 *   half a second and until the worker has ended.
 * Afterwards every export but Init answers as before the first Init, except
 *   CheckpointStatus and LastError, which keep the last checkpoint's outcome
 *   until the next Init. Without a fit it does nothing.
 * Failure: the fit stays.
 */
KELVANE_API void Cancel(void);

/*
 * KelvaneStop: stops the worker after its current iteration and lets it
 *   write its checkpoint, as Cancel does, but keeps the fit: GetData,
 *   GetBestData and the other exports then serve the state that checkpoint
 *   saved (a host that reads the best state and then cancels may otherwise
 *   read one the worker has since improved on). Start runs on from it;
 *   Cancel ends it. Blocks until the worker has ended; without a running
 *   worker it does nothing.
 */
KELVANE_API void KelvaneStop(void);

/*
 * GenPriority: the scheduling priority of the fit's work: 0 idle, 1 lowest
 *   (nice 19), any other value normal. It applies to every thread that
 *   computes for the fit, the worker and each thread of its kernel team,
 *   until the next call, and is kept for later runs of the same fit. The
 *   host's own threads keep theirs. A change the system refuses is ignored.
 * When: after Init, before or while a run goes on: while a run goes on the
 *   worker takes it at once and its team within one iteration; a code given
 *   before or right after Start applies from the run's start. Without a fit
 *   it does nothing.
 */
KELVANE_API void GenPriority(int code);

/*
 * GetData: the current state of the fit.
 * Takes: buffers of at least the lengths ArraySizes reports: depth and
 *   density (profile length), q and refl (curve length), and three figures
 *   and a flag; any may be null.
 * Does: while a run goes on, waits until the worker has served the request
 *   after its current iteration (polling every 100 ms); otherwise computes
 *   the state in the calling thread. Writes rho.dat and rf.dat in the run
 *   folder. *stopped is 1 when the fit has been asked to stop, else 0.
 * Answers: the index of the last iteration the state belongs to (-1 before
 *   the first iteration), or -1 without a fit, where nothing is written, and
 *   on failure. The state, its figures and the index are taken together when
 *   the request is served, so an answer of the run's last index comes with its
 *   final state.
 */
KELVANE_API int GetData(double* depth, double* density, double* q, double* refl,
                        double* roughness, double* chiSquare, double* figureOfMerit,
                        int* stopped);

/*
 * ArraySizes: the lengths of the profile arrays and of the curve arrays
 *   that GetData fills; fixed from Init to Cancel. Without a fit, or on
 *   failure, it writes nothing.
 */
KELVANE_API void ArraySizes(int* profileLength, int* curveLength);

/*
 * WarmedUp: 1 once a fit exists and its model and output arrays are ready
 *   (that is, after a successful Init), else 0, also on failure.
 */
KELVANE_API int WarmedUp(void);

/*
 * SAparams: the best score found so far, the search temperature and its
 *   sign (-1 when the temperature is below 1e-20, else 1). Safe while a run
 *   goes on: it does not wait for the worker. Without a fit, or on failure,
 *   it writes nothing.
 */
KELVANE_API void SAparams(double* bestScore, double* temperature, int* sign);

/*
 * GetFitTerms: the background b added to the curve and the smoothness
 *   penalty (lambda times the summed squared SLD differences of neighbouring
 *   boxes, the term the search adds to the figure of merit) of the state the
 *   last GetData or GetBestData reported, or of the starting state before
 *   either.
 *   Both are 0 when the options ask for neither. Does not wait for the
 *   worker. Without a fit, or on failure, it writes nothing.
 */
KELVANE_API void GetFitTerms(double* background, double* smoothnessPenalty);

/*
 * KelvaneGetSubstrate: of the state the last GetData or GetBestData reported
 *   (or of the starting state before either), the substrate's SLD (1e-6 per
 *   length unit squared; SubstrateSLD unless KelvaneOptions.SubstrateMode fits
 *   it, or a resumed saved file brings its own) and the SLD that GetData's
 *   densities and rho.dat are relative to: the substrate's, or FilmSLD where
 *   the substrate's is 0 (air on null-reflecting water), which a density
 *   relative to the substrate cannot express. Either pointer may be null.
 *   Does not wait for the worker.
 * Answers: 0; -1 without a fit or with both pointers null (nothing written).
 */
KELVANE_API int KelvaneGetSubstrate(double* substrateSld, double* profileUnit);

/*
 * GetBestData: GetData for the best state found so far (the lowest score
 *   of the search, which SAparams reports), where GetData reports the last
 *   accepted state; with the greedy rule the two are the same. Takes buffers
 *   as GetData does, and *background receives its background. Waits as
 *   GetData does, polling every 2 ms; writes no file. The figures are the data's chi-square and
 *   figure of merit of that state, from the kernels as GetData's are, whichever
 *   scoring the search uses.
 * Answers: the index, in the current or last run, of the iteration that
 *   found the state; -1 when it was found before that run began (the
 *   starting state, an earlier run or the saved files); -1 without a fit,
 *   where nothing is written, and on failure.
 */
KELVANE_API int GetBestData(double* depth, double* density, double* q, double* refl,
                            double* roughness, double* chiSquare, double* figureOfMerit,
                            double* background);

/*
 * GetReplicaFigures: the figures of chain `replica` of a fit with replicas
 *   (KelvaneOptions.Replicas), as of its last exchange: *score its current
 *   score, *temperature its temperature (0 for a greedy replica 0), and
 *   *exchangeRate the share of the exchanges it was offered with the next
 *   hotter chain that were taken (-1 for the hottest, and before any). A fit of
 *   one chain has the one replica 0, whose figures are SAparams'. Each pointer
 *   may be null. Does not wait for the worker.
 * Answers: the number of chains of the fit; 0 without a fit, for a `replica`
 *   out of range (where nothing is written), and on failure.
 */
KELVANE_API int GetReplicaFigures(int replica, double* score, double* temperature, double* exchangeRate);

/*
 * FitSeed: the seed the fit's random generator started from (the host's,
 *   or the one taken from the clock). InitEx with it as KelvaneOptions.Seed
 *   repeats the search. 0 without a fit, and on failure.
 */
KELVANE_API uint64_t FitSeed(void);

/*
 * CheckpointStatus: whether the last checkpoint of the current run (or, after
 *   Cancel, of the fit it ended) was written.
 * Answers: 1 written; 0 not written (pop.dat or BestSASolution.txt could
 *   not be replaced: the file keeps its last good checkpoint, the fit goes
 *   on, and LastError says which file and why); -1 no checkpoint yet since
 *   Start (or Init), and on failure. *iteration (may be null) gets the index
 *   within the run of the iteration the checkpoint followed, -1 when none.
 * When: at any time; safe while a run goes on. A run's last checkpoint is
 *   written after the refresh that serves its last index, so it is certain
 *   after Cancel, or once *iteration is that index.
 */
KELVANE_API int CheckpointStatus(int* iteration);

/*
 * IterationTotal: the iterations of every fit of the run folder up to the
 *   last checkpoint written (before the first: the total the fit resumed).
 *   Each checkpoint saves it in saved-state.txt with the state it belongs
 *   to, so a kill at any moment neither loses nor adds iterations.
 * Answers: 1 with the folder's total in *total; 0 when the resumed state had
 *   no saved total (a folder saved by an older version, or a pop.dat that no
 *   checkpoint of the folder wrote), and then *total counts from that state;
 *   -1 without a fit and on failure (*total 0). After Cancel it keeps the
 *   ended fit's figure until the next Init, like CheckpointStatus.
 */
KELVANE_API int IterationTotal(long long* total);

/*
 * LastError: the latest problem: why the last Init answered null; a saved
 *   file that Init could not resume and set aside (Init then succeeded); a
 *   checkpoint that could not be written; an export that failed. An empty
 *   string after an Init that succeeded with nothing to report, until the
 *   next problem, and before any Init. Never null. The text stays valid
 *   until the next call of another export.
 */
KELVANE_API const char* LastError(void);

/*
 * KelvaneDefaultSettings: the defaults of every model and search field,
 *   the one statement of them that kelvane-fit, the Python package and any
 *   host share: a sound free-form fit of typical neutron or X-ray data.
 * Takes: a record; Directory, QValues, ReflValues, ReflErrors, QErrors and
 *   DataCount are kept as the host set them, every other field is written.
 * Does: QSpreadPercent becomes 5 when QErrors is non-null (the data's own dQ
 *   then smears point by point) and 0 otherwise; the rest does not depend on
 *   the record. A record so filled and given data passes Init's checks.
 * Bad input: a null record is ignored.
 * When: at any time, from any thread; it touches no fit.
 */
KELVANE_API void KelvaneDefaultSettings(FitSettings* settings);

/*
 * KelvaneGuessSetup: a fit's set-up read off a measured curve, the rules
 *   that kelvane-fit and the Python package apply when the user leaves a
 *   setting out.
 * Takes: count points of Q (1/Å, ascending), R and dR (all finite, above 0)
 *   and dQ as Init takes QErrors (two standard deviations), or null: then
 *   the resolution the record's ResolutionPercent assumes;
 *   probe KELVANE_PROBE_NEUTRON or _XRAY when the file or the user says
 *   which, else KELVANE_PROBE_UNKNOWN; a record whose Size is set.
 * Does: the probe, unless given: X-rays when the critical edge says the
 *   media differ by more than 7.5 (no common neutron pair does), neutrons
 *   otherwise. The media: the common pairs of the probe whose SLD step lies
 *   near the edge's (without an edge: near that of the bare interface that
 *   best follows the lowest-Q points), of which the one where a uniform slab
 *   fits the curve best (log R weighted by its relative error, at least 2 %;
 *   scale 0.7 .. 1.3, smeared by the resolution); that slab gives the thickness, the
 *   starting level and the confidences, unless a second slab beside it halves
 *   the misfit (then the two give the thickness and refine a liquid backing),
 *   and the range in which a fit refines a neutron liquid backing seen at its
 *   edge (SubstrateLower, SubstrateUpper). Then the boxes' physical range, the
 *   box count, the grid and the iterations, sized to the film and the Q
 *   range (KelvaneSetup.h says each rule).
 * Answers: 0, the record filled; -1 with LastError for a bad curve, a bad
 *   probe or a null record.
 * When: at any time, from any thread; it touches no fit.
 */
KELVANE_API int KelvaneGuessSetup(const double* q, const double* r, const double* dr, const double* dq, int count,
                                  int probe, KelvaneSetup* setup);

/*
 * KelvaneBoxRange: the boxes' SLD range of a set-up (KelvaneSetup's
 *   BoxSldLower and BoxSldUpper) made to hold media and a start the host was
 *   given instead of the guessed ones: each bound moves a tenth of the range's
 *   span past a medium outside it, or past the start on or outside it (a
 *   medium may lie on a bound; the boxes start strictly inside).
 * Takes: the range in *lower, *upper (lower < upper, finite), changed in place;
 *   the SLDs of the superphase, the substrate and the start (FilmSLD).
 * Answers: 0; -1 with LastError for a null pointer or a range or SLD that is
 *   not finite or not ordered (nothing changed).
 * When: at any time, from any thread; it touches no fit.
 */
KELVANE_API int KelvaneBoxRange(double* lower, double* upper, double superphaseSld, double substrateSld,
                                double filmSld);

/*
 * KelvaneFittedBacking: whether a fit refines the backing of a set-up
 *   (KelvaneGuessSetup's record), and within which bounds: a neutron liquid
 *   seen at its edge within SubstrateLower .. SubstrateUpper; with `several`
 *   1 (a fit of several measurements of the sample, whose other contrasts
 *   keep the backing's level from trading with the film's) also any neutron
 *   liquid (H2O, D2O or a mixture) at least 0.1 from 0, within 0.25 of its
 *   SubstrateSLD, clear of 0.
 * Answers: 1 with *lower, *upper set; 0 when the backing is held (nothing
 *   written); -1 with LastError for a null pointer.
 * When: at any time, from any thread; it touches no fit.
 */
KELVANE_API int KelvaneFittedBacking(const KelvaneSetup* setup, int several, double* lower, double* upper);

/*
 * KelvaneSizeFit: the box count, grid points per length unit and iteration
 *   count that KelvaneGuessSetup gives a film window, for another window (a
 *   film length the host was given instead of the one the guess read off).
 * Takes: the film length (Å), the largest Q of the fitted data (1/Å) and
 *   their point count, each finite and above 0; three answers.
 * Answers: 0, the three filled; -1 with LastError for a bad value or a null
 *   pointer (nothing written).
 * When: at any time, from any thread; it touches no fit.
 */
KELVANE_API int KelvaneSizeFit(double filmLength, double qMax, int count, int32_t* boxCount,
                               int32_t* pointsPerLengthUnit, int32_t* iterations);

/*
 * KelvaneCheckFitSize: whether Init would take a record's sizes, judged as
 *   Init judges them (see Sizes there) before anything is allocated, so that
 *   a host can refuse data too large for a fit before it reads them all.
 * Takes: a record; only DataCount, LowQCut, HighQCut, BoxCount,
 *   PointsPerLengthUnit, TotalLength, LeftOffset, FilmLength and
 *   QSpreadPercent are read, and whether QErrors is null; the arrays are
 *   not read and may be null. Init judges every other field.
 * Answers: 0 when the sizes are within the limits; -1 with LastError giving
 *   both estimates, as Init's refusal gives them, or for a null record.
 * When: at any time, from any thread; it touches no fit.
 */
KELVANE_API int KelvaneCheckFitSize(const FitSettings* settings);

/*
 * KelvaneVersion: the version of the library that was loaded, as
 *   "MAJOR.MINOR.PATCH", a static string. A host compares it with
 *   KELVANE_VERSION_STRING, the version of the header it was built with.
 *   Callable at any time, from any thread.
 */
KELVANE_API const char* KelvaneVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* KELVANE_DLL_H_5120937 */
