#pragma once
// The settings that make a fit's model (not its search), as the text a run
// folder keeps in fit-model.txt when KelvaneOptions.KeepModel asks: a saved
// fit is resumed only under the model it was made with.

#include <string>

#include <vector>

#include "KelvaneOptions.h"
#include "KelvaneSettings.h"
#include "refl/Measurements.h"

namespace kelvane {

inline constexpr wchar_t kModelFileName[] = L"fit-model.txt";

// "Key value" lines, the numbers to 17 digits in the classic locale.
// `more`: the further measurements, each of whose media, window, resolution,
// scale and kinds of background and backing is part of the model.
// `layers`: the known layers, each one's side, absorption and held values or bounds.
std::string ModelText(const FitSettings& s, const KelvaneOptions& o,
                      const std::vector<Measurements::Source>& more = {},
                      const std::vector<CParameterSet::Layer>& layers = {});

// The first key whose value differs between a saved text and this one, as
// "KEY: SAVED in the saved fit, NOW now"; empty when none does. Keys only
// one of them has are passed over (a text of another version), and so is a
// saved profile model of one shared profile continued under solvent fractions.
std::string ModelDifference(const std::string& saved, const std::string& now);

}  // namespace kelvane
