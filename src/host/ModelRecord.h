#pragma once
// The settings that make a fit's model (not its search), as the text a run
// folder keeps in fit-model.txt when KelvaneOptions.KeepModel asks: a saved
// fit is resumed only under the model it was made with.

#include <string>

#include "KelvaneOptions.h"
#include "KelvaneSettings.h"

namespace kelvane {

inline constexpr wchar_t kModelFileName[] = L"fit-model.txt";

// "Key value" lines, the numbers to 17 digits in the classic locale.
std::string ModelText(const FitSettings& s, const KelvaneOptions& o);

// The first key whose value differs between a saved text and this one, as
// "KEY: SAVED in the saved fit, NOW now"; empty when none does. Keys only
// one of them has are passed over (a text of another version).
std::string ModelDifference(const std::string& saved, const std::string& now);

}  // namespace kelvane
