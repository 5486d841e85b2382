/*
 * Turns the settings that define a fit into plain "key value" lines, and compares two such texts
 * to find the first setting that changed. ModelText writes numbers so that equal doubles give
 * equal strings, which lets ModelDifference compare strings without parsing them back. The saved
 * text is loaded into a map while the new one is read in order, so the writing order decides which
 * change is reported first. Nothing is kept between calls.
 */
#include "host/ModelRecord.h"

#include <cstdio>
#include <locale>
#include <map>
#include <sstream>

namespace kelvane {

namespace {

// Splits on whitespace, so keys and values must hold no blanks. A repeated key keeps its last
// value, and a key at the end with no value after it is dropped because the second extraction
// fails.
std::map<std::string, std::string> Values(const std::string& text)
{
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    for (std::string key, value; in >> key >> value;)
        values[key] = value;
    return values;
}

}  // namespace

// The base settings get bare keys, further measurements the prefix "Measurement1." and up, layers
// "Layer0." and up. A start value that is fitted within bounds is left out, so a continuation may
// begin elsewhere in the same range.
std::string ModelText(const FitSettings& s, const KelvaneOptions& o, const std::vector<Measurements::Source>& more,
                      const std::vector<CParameterSet::Layer>& layers)
{
    // the media, the boxes and their grid, the data window and resolution,
    // the objective, the scale, the background's kind and the boxes' range;
    // the search's own settings (moves, temperatures, smoothness) may change
    // between continuations
    const std::pair<const char*, double> model[] = {
        {"SubstrateSLD", s.SubstrateSLD},
        {"FilmSLD", s.FilmSLD},
        {"SuperphaseSLD", s.SuperphaseSLD},
        {"BoxCount", s.BoxCount},
        {"FilmAbsorption", s.FilmAbsorption},
        {"SubstrateAbsorption", s.SubstrateAbsorption},
        {"SuperphaseAbsorption", s.SuperphaseAbsorption},
        {"Wavelength", s.Wavelength},
        {"UseAbsorption", s.UseAbsorption},
        {"LeftOffset", s.LeftOffset},
        {"QSpreadPercent", s.QSpreadPercent},
        {"NormalizeToFirstPoint", s.NormalizeToFirstPoint},
        {"FixedRoughness", s.FixedRoughness},
        {"ImposePositivity", s.ImposePositivity},
        {"PointsPerLengthUnit", s.PointsPerLengthUnit},
        {"TotalLength", s.TotalLength},
        {"FilmLength", s.FilmLength},
        {"FitNormFactor", s.FitNormFactor},
        {"ObjectiveFunction", s.ObjectiveFunction},
        {"Objective", o.Objective},
        {"LowQCut", s.LowQCut},
        {"HighQCut", s.HighQCut},
        {"BackgroundMode", o.BackgroundMode},
        {"FixedBackground", o.BackgroundMode == 2 ? o.Background : 0.0},
        {"BoxSldLower", o.BoxSldLower},
        {"BoxSldUpper", o.BoxSldUpper},
        {"SubstrateMode", o.SubstrateMode},
        {"ProfileModel", o.ProfileModel},
        {"Measurements", 1.0 + static_cast<double>(more.size())},
    };
    std::string text;
    // 17 significant digits bring a double back exactly, so two different finite values never
    // share a text. Whole numbers come out bare, such as "1", which ModelDifference relies on for
    // ProfileModel. The longest result, about 24 characters, fits the buffer.
    auto add = [&](const std::string& key, double value) {
        char number[40];
        std::snprintf(number, sizeof number, "%.17g", value);
        text += key + " " + number + "\n";
    };
    for (const auto& [key, value] : model)
        add(key, value);
    for (std::size_t k = 0; k < more.size(); ++k) {
        const FitSettings& m = more[k].settings;
        const CParameterSet::Term& t = more[k].term;
        const std::string at = "Measurement" + std::to_string(k + 1) + ".";
        // The casts give all pairs one type, without which the braced list could not be deduced.
        for (const auto& [key, value] : {std::pair{"SuperphaseSLD", m.SuperphaseSLD},
                                         std::pair{"SubstrateSLD", m.SubstrateSLD},
                                         std::pair{"QSpreadPercent", m.QSpreadPercent},
                                         std::pair{"LowQCut", static_cast<double>(m.LowQCut)},
                                         std::pair{"HighQCut", static_cast<double>(m.HighQCut)},
                                         std::pair{"DataCount", static_cast<double>(m.DataCount)},
                                         std::pair{"ScaleFitted", t.scaleFitted ? 1.0 : 0.0},
                                         std::pair{"BackgroundFitted", t.backgroundFitted ? 1.0 : 0.0},
                                         std::pair{"SubstrateFitted", t.substrateFitted ? 1.0 : 0.0}})
            add(at + key, value);
        if (more[k].filmAbsent)  // absent from older folders, whose measurements all had the film
            add(at + "FilmAbsent", 1.0);
    }
    // Written even for 0, so a fit saved without layers and continued with two shows up as
    // "Layers: 0 in the saved fit, 2 now".
    add("Layers", static_cast<double>(layers.size()));
    if (!layers.empty())  // they lie in the window; a folder of layers above it is another model
        add("LayersInWindow", 1.0);
    static constexpr const char* kQuantity[CParameterSet::Layer::kQuantities] = {"Thickness", "Density",
                                                                                "Roughness", "Solvent"};
    for (std::size_t j = 0; j < layers.size(); ++j) {
        const CParameterSet::Layer& l = layers[j];
        const std::string at = "Layer" + std::to_string(j) + ".";
        add(at + "Side", l.superphaseSide ? 1.0 : 0.0);
        add(at + "Absorption", l.absorption);
        // a held value is the model; a range's bounds are (a solvent range also
        // under one shared profile, which a solvent fit continues)
        for (int q = 0; q < CParameterSet::Layer::kQuantities; ++q) {
            // ReadLayers leaves both bounds at 0 for a held quantity, so the test is false and the
            // value stands in both lines: held at 20 gives Lower 20 and Upper 20. A range of 10 to
            // 30 gives 10 and 30, whatever its start.
            const bool range = l.lower[q] < l.upper[q];
            add(at + kQuantity[q] + "Lower", range ? l.lower[q] : l.value[q]);
            add(at + kQuantity[q] + "Upper", range ? l.upper[q] : l.value[q]);
        }
    }
    return text;
}

// Walks the new text in its own order and stops at the first changed key; an empty result lets the
// caller go on.
std::string ModelDifference(const std::string& saved, const std::string& now)
{
    const auto before = Values(saved);
    std::istringstream in(now);
    for (std::string key, value; in >> key >> value;) {
        const auto it = before.find(key);
        // the solvent model holds one shared profile (every fraction 0): it continues one
        const bool holdsSaved = key == "ProfileModel" && it != before.end() && it->second == "0" && value == "1";
        // The exception works one way only: ProfileModel going from 0 to 1 passes, from 1 to 0 is
        // reported.
        if (it != before.end() && it->second != value && !holdsSaved)
            return key + ": " + it->second + " in the saved fit, " + value + " now";
    }
    return {};
}

}  // namespace kelvane
