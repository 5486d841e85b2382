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
    const char* help;  // why the default, or what the values mean
};

// Every FitSettings field a settings file may set (the data arrays and the
// run folder come from the data file and --out).
const std::vector<Field>& SettableFields();

// The library's defaults (KelvaneDefaultSettings) for data with or without
// a dQ column; the data arrays are left null.
FitSettings DefaultSettings(bool dataHaveDq);
constexpr int kDefaultIterations = 20000;

// Applies a TOML settings file (text given, `name` for messages). Besides
// the field names it takes "Iterations". Answers false with a message for
// unknown keys and wrong types; the values' ranges are the library's to
// judge (Init's LastError).
bool ApplySettingsText(const std::string& text, const std::string& name, FitSettings& settings, int& iterations,
                       std::string& error);
bool ApplySettingsFile(const std::string& path, FitSettings& settings, int& iterations, std::string& error);

// The known word closest to `word` when one is close enough to be a
// likely misspelling, else empty.
std::string Suggestion(const std::string& word, const std::vector<std::string>& known);

double GetNumber(const FitSettings& s, const Field& f);

}  // namespace kelvane::fit
