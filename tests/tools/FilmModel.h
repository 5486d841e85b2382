#pragma once
// The tool tests' synthetic curve: a 40 Å film on silicon, 40 points with
// 5 % resolution and counting noise, for `kelvane-fit simulate`.

namespace kelvane::test {

inline constexpr const char* kFilmModel = R"(
superphase_sld = 0.0
substrate_sld = 2.07
roughness = 3.0
box = 1.0
[[layer]]
thickness = 40.0
sld = 4.5
[q]
min = 0.01
max = 0.2
points = 40
resolution_fwhm_percent = 5.0
[noise]
intensity = 1e6
seed = 3
)";

}  // namespace kelvane::test
