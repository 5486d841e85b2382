/* The public header must compile as C99 with no warning (its layout checks
 * run here too). */
#include "KelvaneDll.h"

size_t KelvaneSettingsSizeFromC(void);
size_t KelvaneSettingsSizeFromC(void) { return sizeof(FitSettings); }
