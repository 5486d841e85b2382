#pragma once
// Synthetic data from a layer model, computed with the library's own
// forward model: the layers become boxes of one width with one common
// roughness, resumed into a fit from a saved parameter file, and the
// library's curve at the chosen Q points is read back through GetData.

#include <string>

namespace kelvane::fit {

// Reads MODEL (TOML), writes the data file; false with a message.
bool Simulate(const std::string& modelPath, const std::string& outPath, std::string& error);

}  // namespace kelvane::fit
