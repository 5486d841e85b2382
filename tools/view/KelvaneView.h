/* KelvaneView: a live web view of a running fit, served on 127.0.0.1 only.
 * The host feeds it snapshots from its own poll loop; the server's threads
 * never call the fit library. One view per process. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KELVANE_BUILDING_VIEW)
#define KELVANE_VIEW_API __attribute__((visibility("default")))
#else
#define KELVANE_VIEW_API
#endif

/* Everything the page shows at one moment. The arrays are read during
 * KelvaneViewUpdate only; NaN marks a figure not known (e.g. no scale). */
typedef struct KelvaneViewSnapshot {
    int iteration;         /* iterations done in this stage */
    int iterations;        /* the stage's iteration count */
    int finished;          /* 1 once the fit has ended */
    double rate;           /* iterations per second */
    double secondsLeft;
    double chi;            /* chi2/N of the best state */
    double chiNow;         /* chi2/N of the current state */
    double background, scale, roughness;
    int points;            /* the data: q, r, dr; the curves at the same q */
    const double* q;
    const double* r;
    const double* dr;
    const double* fitNow;
    const double* fitBest;
    int profilePoints;     /* the SLD profile, current and best, on one grid */
    const double* depth;
    const double* sldNow;
    const double* sldBest;
    const char* title;
} KelvaneViewSnapshot;

/* Starts serving on 127.0.0.1:port (0: a free port) the files of webDir.
 * Writes the page's address with its token into url; on failure returns
 * nonzero and writes the reason into url instead. */
KELVANE_VIEW_API int KelvaneViewStart(int port, const char* webDir, char* url, int urlSize);
/* Hands over a snapshot; cheap, and at most a few a second are kept. */
KELVANE_VIEW_API void KelvaneViewUpdate(const KelvaneViewSnapshot* snapshot);
/* Closes the connections and the port; waits for the server's threads. */
KELVANE_VIEW_API void KelvaneViewStop(void);

#ifdef __cplusplus
}
#endif
