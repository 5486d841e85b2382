#pragma once
// For the tests of a build with KELVANE_FAULT_INJECTION only: the next call
// of the export so named throws inside its body.
#include <string>

namespace kelvane {

extern std::string g_faultIn;

}  // namespace kelvane
