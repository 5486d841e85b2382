#pragma once
// Checks a settings record before a fit is built from it. The record comes
// from a host in any language; values that would crash the library or
// silently break the fit are refused with a message naming the field.

#include <string>

#include "KelvaneSettings.h"

namespace kelvane {

// Empty when the record can be fitted, else why not (UTF-8, one sentence).
std::string CheckSettings(const FitSettings* settings);

}  // namespace kelvane
