#pragma once
// The settings of a fit as kelvane-fit builds them: documented defaults,
// then a TOML file whose keys are the FitSettings field names, then the
// command line.

#include <string>
#include <vector>

#include "KelvaneDll.h"

namespace kelvane::fit {

struct Field {
    const char* name;
    bool integer;
    std::size_t offset;
    const char* help;  // what the default is and why
};

// Every FitSettings field a settings file may set (the data arrays and the
// run folder come from the data file and --out).
const std::vector<Field>& SettableFields();

// Defaults that give a sound free-form fit of typical neutron or X-ray
// data: see the help texts of SettableFields.
FitSettings DefaultSettings();
constexpr int kDefaultIterations = 20000;

// Applies a TOML settings file (text given, `name` for messages). Besides
// the field names it takes "Iterations". Answers false with a message for
// unknown keys, wrong types and values out of range.
bool ApplySettingsText(const std::string& text, const std::string& name, FitSettings& settings, int& iterations,
                       std::string& error);
bool ApplySettingsFile(const std::string& path, FitSettings& settings, int& iterations, std::string& error);

// Checks ranges the library would otherwise refuse with less context.
bool CheckRanges(const FitSettings& settings, int iterations, std::string& error);

double GetNumber(const FitSettings& s, const Field& f);

}  // namespace kelvane::fit
