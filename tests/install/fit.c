/* A host in C, built against an installed Kelvane through pkg-config: fits
 * the shipped example for a few hundred iterations and checks that the best
 * score falls and that the library is the version of its header.
 *   fit-c DATA RUN_FOLDER */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <KelvaneDll.h>

#include "DemoSettings.h"

enum { kMaxPoints = 4096, kIterations = 300 };

static double q[kMaxPoints], r[kMaxPoints], dr[kMaxPoints];

/* Columns Q R dR [dQ]; '#' lines are comments. Answers the point count. */
static int ReadData(const char* path)
{
    char line[512];
    int n = 0;
    FILE* f = fopen(path, "r");
    if (f == NULL)
        return -1;
    while (n < kMaxPoints && fgets(line, sizeof line, f) != NULL) {
        if (line[0] != '#' && sscanf(line, "%lf %lf %lf", &q[n], &r[n], &dr[n]) == 3)
            ++n;
    }
    fclose(f);
    return n;
}

int main(int argc, char** argv)
{
    wchar_t folder[1024];
    FitSettings s;
    double before, after, temperature;
    int sign, last = -1;

    if (argc != 3) {
        fprintf(stderr, "usage: %s DATA RUN_FOLDER\n", argv[0]);
        return 2;
    }
    if (strcmp(KelvaneVersion(), KELVANE_VERSION_STRING) != 0) {
        fprintf(stderr, "library %s, header %s\n", KelvaneVersion(), KELVANE_VERSION_STRING);
        return 1;
    }
    if (mbstowcs(folder, argv[2], 1024) == (size_t)-1) {
        fprintf(stderr, "%s: not a path\n", argv[2]);
        return 2;
    }

    FillDemoSettings(&s);
    s.Directory = folder;
    s.QValues = q;
    s.ReflValues = r;
    s.ReflErrors = dr;
    s.DataCount = ReadData(argv[1]);
    if (s.DataCount <= 0) {
        fprintf(stderr, "%s: no data\n", argv[1]);
        return 2;
    }

    if (Init(&s) == NULL) {
        fprintf(stderr, "Init: %s\n", LastError());
        return 1;
    }
    SAparams(&before, &temperature, &sign);
    Start(kIterations);
    while (last < kIterations - 1)
        last = GetData(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
    SAparams(&after, &temperature, &sign);
    Cancel();

    printf("C host, library %s: best score %g -> %g after %d iterations\n", KelvaneVersion(), before,
           after, kIterations);
    return after < before ? 0 : 1;
}
