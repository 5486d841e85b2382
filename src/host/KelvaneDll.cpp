// Exported entry points of libKelvaneDll.so. Including the public header here
// compiles its layout checks into the library build.
#include "KelvaneDll.h"
