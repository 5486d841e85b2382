// The public header compiles as pedantic C++ with no warning; the C twin is
// HeaderIsC.c.
#include "KelvaneDll.h"
