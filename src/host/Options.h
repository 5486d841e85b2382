#pragma once
// Reads a host's options record, of whichever version the host was built
// with, into this library's full record.

#include <string>
#include <vector>

#include "KelvaneMeasurement.h"
#include "KelvaneOptions.h"
#include "KelvaneSettings.h"
#include "refl/Measurements.h"

namespace kelvane {

// The size of the first published version: every host's record is at least this long.
constexpr uint32_t kFirstOptionsSize = 16;

// Null gives all zeros (the behaviour of Init). Fields the host's version
// lacks are 0. Empty when the record is usable, else why not (UTF-8).
std::string ReadOptions(const KelvaneOptions* given, KelvaneOptions& options);
// Empty when every field holds a value it allows, else why not.
std::string CheckOptions(const KelvaneOptions& options);

constexpr double kDefaultBackgroundLower = 1e-12;
constexpr double kDefaultBackgroundUpper = 1e-2;
constexpr int kDefaultBackgroundMovePercent = 5;
constexpr int kMaxReplicas = 64;
constexpr int kDefaultExchangeInterval = 50;
// Empty when the boxes' start, FilmSLD, lies within their SLD bounds.
std::string CheckBoxBounds(const KelvaneOptions& options, double filmSld);
// Empty when the substrate is held, or its start lies within its fitted bounds
// and those keep clear of 0.
std::string CheckSubstrateBounds(const KelvaneOptions& options, double substrateSld);
constexpr int kDefaultSubstrateMovePercent = 5;

// The bounds in force (the defaults for zeros) and the background a fit starts from.
double BackgroundLower(const KelvaneOptions& options);
double BackgroundUpper(const KelvaneOptions& options);
double StartBackground(const KelvaneOptions& options);

// Most measurements of one fit, the settings' own included.
constexpr int kMaxMeasurements = 64;
// The further measurements of a fit of `settings` (checked) as its sources;
// empty when every record is usable, else why not, naming the measurement.
std::string ReadMeasurements(const KelvaneMeasurement* records, int count, const FitSettings& settings,
                             std::vector<Measurements::Source>& out);

// Most known layers of one fit.
constexpr int kMaxLayers = 16;
// A layer record's value and bounds of each quantity, in the order of
// CParameterSet::Layer's, with the range a value may take.
struct LayerField {
    const char* name;
    double KelvaneLayer::*value;
    double KelvaneLayer::*lower;
    double KelvaneLayer::*upper;
    double least, most;
};
inline constexpr LayerField kLayerFields[CParameterSet::Layer::kQuantities] = {
    {"Thickness", &KelvaneLayer::Thickness, &KelvaneLayer::ThicknessLower, &KelvaneLayer::ThicknessUpper, 0.0, 10000.0},
    {"SLD", &KelvaneLayer::SLD, &KelvaneLayer::SLDLower, &KelvaneLayer::SLDUpper, -1e6, 1e6},
    {"Roughness", &KelvaneLayer::Roughness, &KelvaneLayer::RoughnessLower, &KelvaneLayer::RoughnessUpper, 0.0, 1000.0},
    {"Solvent", &KelvaneLayer::Solvent, &KelvaneLayer::SolventLower, &KelvaneLayer::SolventUpper, 0.0, 1.0}};
// The known layers of a fit of `settings` (checked) under `options`, in FilmSLD
// as the parameter set holds them; empty when every record is usable and the
// layers leave the boxes some of the window, else why not, naming the layer.
std::string ReadLayers(const KelvaneLayer* records, int count, const FitSettings& settings,
                       const KelvaneOptions& options, std::vector<CParameterSet::Layer>& out);
// Lengthens the grid of `settings` on each side that has layers by four of their
// roughest interface towards the medium, so that every interface lies on the grid.
void WidenGridForLayers(FitSettings& settings, const std::vector<CParameterSet::Layer>& layers);

}  // namespace kelvane
