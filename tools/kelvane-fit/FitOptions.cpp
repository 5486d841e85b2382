#include "FitOptions.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

#include "DataFile.h"

namespace kelvane::fit {

#define KF_INT(field, help) Field{#field, true, offsetof(FitSettings, field), help}
#define KF_REAL(field, help) Field{#field, false, offsetof(FitSettings, field), help}

const std::vector<Field>& SettableFields()
{
    static const std::vector<Field> fields = {
        KF_REAL(SubstrateSLD, "2.07 (silicon), 1e-6 per A^2"),
        KF_REAL(FilmSLD, "2.07: the reference density; every box starts at 1.0 of it, so the fit starts from a film "
                         "like the substrate"),
        KF_REAL(SuperphaseSLD, "0 (air)"),
        KF_INT(BoxCount, "40 boxes over FilmLength + 7: 2.7 A each at the default length"),
        KF_REAL(FilmAbsorption, "0"),
        KF_REAL(SubstrateAbsorption, "0"),
        KF_REAL(SuperphaseAbsorption, "0"),
        KF_REAL(Wavelength, "5 A (a neutron instrument; Q and the SLDs make the curve, the wavelength hardly enters)"),
        KF_INT(UseAbsorption, "0: a transparent model, as for most neutron data"),
        KF_REAL(LeftOffset, "20 A of superphase above the film"),
        KF_REAL(QSpreadPercent, "5 when the data carry dQ (which then smears point by point), else 0"),
        KF_INT(NormalizeToFirstPoint, "0"),
        KF_REAL(FixedRoughness, "0: the common roughness is fitted"),
        KF_INT(DebugLogs, "0"),
        KF_INT(ImposePositivity, "0: neutron SLDs may be negative"),
        KF_INT(PointsPerLengthUnit, "1 grid point per A, enough below a roughness of about 1 A"),
        KF_REAL(TotalLength, "0: 47 + LeftOffset + FilmLength"),
        KF_REAL(FilmLength, "100 A over which the boxes may depart from the reference density"),
        KF_INT(FitNormFactor, "1: measured curves need a scale factor"),
        KF_INT(ObjectiveFunction, "0: squared log residuals, even over the decades of a curve"),
        KF_REAL(StepScale, "0.1: boxes move by up to 0.1 of the reference density"),
        KF_INT(RoughnessMovePercent, "5"),
        KF_INT(NormMovePercent, "5"),
        KF_INT(AbsorptionMovePercent, "0"),
        KF_INT(AcceptRule, "0 (greedy): the fastest descent on a free-form model; 1 Metropolis, 2 tunnelling"),
        KF_REAL(StartTemperature, "0.05"),
        KF_INT(CycleLength, "200"),
        KF_REAL(TempFactor, "0.4"),
        KF_REAL(Gamma, "10"),
        KF_INT(FstunForm, "0"),
        KF_INT(AdaptiveTemp, "1"),
        KF_INT(TempCheckInterval, "100"),
        KF_INT(TargetDecayInterval, "2000"),
        KF_REAL(TargetDecay, "0.9"),
        KF_INT(LowQCut, "0"),
        KF_INT(HighQCut, "0"),
    };
    return fields;
}

#undef KF_INT
#undef KF_REAL

namespace {

void SetNumber(FitSettings& s, const Field& f, double v)
{
    char* base = reinterpret_cast<char*>(&s);
    if (f.integer) {
        const auto i = static_cast<int32_t>(v);
        std::memcpy(base + f.offset, &i, sizeof i);
    } else {
        std::memcpy(base + f.offset, &v, sizeof v);
    }
}

}  // namespace

double GetNumber(const FitSettings& s, const Field& f)
{
    const char* base = reinterpret_cast<const char*>(&s);
    if (f.integer) {
        int32_t i;
        std::memcpy(&i, base + f.offset, sizeof i);
        return i;
    }
    double v;
    std::memcpy(&v, base + f.offset, sizeof v);
    return v;
}

FitSettings DefaultSettings()
{
    FitSettings s{};
    s.SubstrateSLD = 2.07;
    s.FilmSLD = 2.07;
    s.SuperphaseSLD = 0.0;
    s.BoxCount = 40;
    s.Wavelength = 5.0;
    s.LeftOffset = 20.0;
    s.QSpreadPercent = 0.0;  // set to 5 by the tool when the data carry dQ
    s.PointsPerLengthUnit = 1;
    s.FilmLength = 100.0;
    s.FitNormFactor = 1;
    s.ObjectiveFunction = 0;
    s.StepScale = 0.1;
    s.RoughnessMovePercent = 5;
    s.NormMovePercent = 5;
    s.AcceptRule = 0;
    s.StartTemperature = 0.05;
    s.CycleLength = 200;
    s.TempFactor = 0.4;
    s.Gamma = 10.0;
    s.FstunForm = 0;
    s.AdaptiveTemp = 1;
    s.TempCheckInterval = 100;
    s.TargetDecayInterval = 2000;
    s.TargetDecay = 0.9;
    return s;
}

bool ApplySettingsText(const std::string& text, const std::string& name, FitSettings& settings, int& iterations,
                       std::string& error)
{
    toml::table table;
    try {
        table = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        std::ostringstream msg;
        msg << name << ":" << e.source().begin.line << ": " << e.description();
        error = msg.str();
        return false;
    }
    for (const auto& [key, node] : table) {
        const std::string k(key.str());
        const int line = static_cast<int>(node.source().begin.line);
        const std::string where = name + ":" + std::to_string(line) + ": ";
        const Field* field = nullptr;
        for (const Field& f : SettableFields())
            if (k == f.name)
                field = &f;
        // integers are read only from integer nodes: toml++ would convert a
        // float of any size into one
        const toml::value<int64_t>* integer = node.as_integer();
        if (k == "Iterations") {
            if (integer == nullptr || integer->get() < 1 || integer->get() > 2000000000) {
                error = where + "Iterations must be a whole number from 1 to 2000000000";
                return false;
            }
            iterations = static_cast<int>(integer->get());
            continue;
        }
        if (field == nullptr) {
            error = where + "unknown key '" + k + "' (the keys are the FitSettings field names; see --help)";
            return false;
        }
        if (field->integer) {
            if (integer == nullptr || integer->get() < INT32_MIN || integer->get() > INT32_MAX) {
                error = where + k + " must be a whole number";
                return false;
            }
            SetNumber(settings, *field, static_cast<double>(integer->get()));
        } else {
            const auto v = node.value<double>();
            if (!(node.is_floating_point() || node.is_integer()) || !v || !std::isfinite(*v)) {
                error = where + k + " must be a finite number";
                return false;
            }
            SetNumber(settings, *field, *v);
        }
    }
    return true;
}

bool ApplySettingsFile(const std::string& path, FitSettings& settings, int& iterations, std::string& error)
{
    std::string text;
    return ReadWholeFile(path, text, error) && ApplySettingsText(text, path, settings, iterations, error);
}

bool CheckRanges(const FitSettings& s, int iterations, std::string& error)
{
    struct Rule {
        const char* name;
        bool ok;
        const char* want;
    } const rules[] = {
        {"BoxCount", s.BoxCount >= 1, "at least 1"},
        {"PointsPerLengthUnit", s.PointsPerLengthUnit >= 1, "at least 1"},
        {"Wavelength", s.Wavelength > 0.0, "greater than 0"},
        {"FilmSLD", s.FilmSLD != 0.0, "not 0 (every density is relative to it)"},
        {"FilmLength", s.FilmLength >= 0.0, "0 or more"},
        {"LeftOffset", s.LeftOffset >= 0.0, "0 or more"},
        {"QSpreadPercent", s.QSpreadPercent >= 0.0, "0 or more"},
        {"StepScale", s.StepScale > 0.0, "greater than 0"},
        {"RoughnessMovePercent", s.RoughnessMovePercent >= 0 && s.RoughnessMovePercent <= 100, "from 0 to 100"},
        {"NormMovePercent", s.NormMovePercent >= 0 && s.NormMovePercent <= 100, "from 0 to 100"},
        {"AbsorptionMovePercent", s.AbsorptionMovePercent >= 0 && s.AbsorptionMovePercent <= 100, "from 0 to 100"},
        {"ObjectiveFunction", s.ObjectiveFunction >= 0 && s.ObjectiveFunction <= 3, "0, 1, 2 or 3"},
        {"CycleLength", s.CycleLength >= 1, "at least 1"},
        {"TempCheckInterval", s.TempCheckInterval >= 1, "at least 1"},
        {"TargetDecayInterval", s.TargetDecayInterval >= 1, "at least 1"},
        {"LowQCut", s.LowQCut >= 0, "0 or more"},
        {"HighQCut", s.HighQCut >= 0, "0 or more"},
        {"Iterations", iterations >= 1, "at least 1"},
    };
    for (const Rule& r : rules)
        if (!r.ok) {
            error = std::string(r.name) + " must be " + r.want;
            return false;
        }
    return true;
}

}  // namespace kelvane::fit
