/*
 * Lets settings be read and written by name, through one table that gives each field's key, type,
 * help text and byte offset in FitSettings or KelvaneOptions. ApplySettingsText parses TOML, looks
 * each key up in that table, checks the value and stores it with SetNumber; GetNumber reads a
 * field back the same way. DefaultSettings and DefaultOptions give the values to start from, and a
 * settings text changes only the keys it names. Values are stored one by one, so a refused text
 * may already have changed some.
 */
#include "FitOptions.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

#include "DataFile.h"

namespace kelvane::fit {

// The key is the member's own name turned into a string, so the two cannot drift apart. The choice
// between INT and REAL must match the member's type, int32_t or double, because SetNumber and
// GetNumber copy exactly that many bytes and the compiler does not check it.
#define KF_INT(field, help) Field{#field, true, offsetof(FitSettings, field), help}
#define KF_REAL(field, help) Field{#field, false, offsetof(FitSettings, field), help}
// The last `true` marks the offset as one into KelvaneOptions; with the wrong macro family the
// same offset would be applied to the other struct.
#define KF_OPTION_INT(field, help) Field{#field, true, offsetof(KelvaneOptions, field), help, true}
#define KF_OPTION_REAL(field, help) Field{#field, false, offsetof(KelvaneOptions, field), help, true}

const std::vector<Field>& SettableFields()
{
    // Built once, at the first call, and never changed, so pointers to its entries stay valid. A
    // row added here is at once accepted in settings files and offered as a suggestion for a
    // mistyped key. Iterations and ProfileModel have no row, since ApplySettingsText handles them
    // by name.
    static const std::vector<Field> fields = {
        KF_REAL(SubstrateSLD, "silicon; in 1e-6/Å²"),
        KF_REAL(FilmSLD, "the reference density: every box starts at 1.0 of it, so the fit starts from a "
                         "film like the substrate; not 0"),
        KF_REAL(SuperphaseSLD, "air"),
        KF_INT(BoxCount, "boxes over FilmLength + 7 Å: 2.7 Å each at the default length"),
        KF_REAL(FilmAbsorption, "used only with UseAbsorption = 1"),
        KF_REAL(SubstrateAbsorption, "used only with UseAbsorption = 1"),
        KF_REAL(SuperphaseAbsorption, "used only with UseAbsorption = 1"),
        KF_REAL(Wavelength, "Å; a neutron instrument (Q and the SLDs make the curve, the wavelength hardly "
                            "enters)"),
        KF_INT(UseAbsorption, "a transparent model, as for most neutron data"),
        KF_REAL(LeftOffset, "Å of superphase above the film"),
        KF_REAL(QSpreadPercent, "when the data carry dQ (which then smears point by point), else 0"),
        KF_INT(NormalizeToFirstPoint, "1: the calculated curve is divided by its first value"),
        KF_REAL(FixedRoughness, "Å; 0: the common roughness is fitted"),
        KF_INT(DebugLogs, "1: write debug.txt and rejfile.txt"),
        KF_INT(ImposePositivity, "neutron SLDs may be negative"),
        KF_INT(PointsPerLengthUnit, "grid points per Å, enough down to a roughness of about 1 Å"),
        KF_REAL(TotalLength, "0: 47 Å + LeftOffset + FilmLength"),
        KF_REAL(FilmLength, "Å over which the boxes may depart from the reference density"),
        KF_INT(FitNormFactor, "measured curves need a scale factor"),
        KF_INT(ObjectiveFunction, "(R/dR)² (1 - ratio)², nearest to chi-square and the lowest chi2/N on measured "
                                  "curves; 0 squared log residuals, 1 ratios, 2 log residuals over |ln dR|"),
        KF_REAL(StepScale, "boxes move by up to this share of the reference density"),
        KF_INT(RoughnessMovePercent, "0 to 100"),
        KF_INT(NormMovePercent, "0 to 100"),
        KF_INT(AbsorptionMovePercent, "0 to 100"),
        KF_INT(AcceptRule, "greedy, the fastest descent on a free-form model; 1 Metropolis, 2 tunnelling"),
        KF_REAL(StartTemperature, ""),
        KF_INT(CycleLength, ""),
        KF_REAL(TempFactor, ""),
        KF_REAL(Gamma, "scale of the tunnelling transform"),
        KF_INT(FstunForm, "0 exponential, 1 sinh, other asinh"),
        KF_INT(AdaptiveTemp, ""),
        KF_INT(TempCheckInterval, ""),
        KF_INT(TargetDecayInterval, ""),
        KF_REAL(TargetDecay, ""),
        KF_INT(LowQCut, "points left out at the start of the data; see also --q-min"),
        KF_INT(HighQCut, "points left out at the end of the data; see also --q-max"),
        KF_OPTION_INT(BackgroundMovePercent, "share of the moves that change a fitted background, 0 to 100"),
        KF_OPTION_REAL(BackgroundLower, "lowest fitted background"),
        KF_OPTION_REAL(BackgroundUpper, "highest fitted background, far below the total reflection"),
        KF_OPTION_REAL(BoxSldLower, "lowest SLD of a box; with BoxSldUpper 0 as well: -5 FilmSLD (the set-up "
                                    "from the data gives the range of the probe's materials)"),
        KF_OPTION_REAL(BoxSldUpper, "highest SLD of a box; see BoxSldLower"),
        KF_OPTION_INT(Objective, "0 the ObjectiveFunction above, 1 chi-square per point (the set-up's; see "
                                 "--objective)"),
        KF_OPTION_INT(RunMovePercent, "share of the moves that shift a run of neighbouring boxes (the set-up's: 10)"),
        KF_OPTION_INT(LevelMovePercent, "share of the moves that shift every box (the set-up's: 5)"),
        KF_OPTION_INT(GradientMovePercent, "share of the moves that add a ramp over a run of boxes (the set-up's: 5)"),
        KF_OPTION_INT(Replicas, "chains of parallel tempering, one a thread; 0 or 1: one chain (see --replicas)"),
        KF_OPTION_INT(ExchangeInterval, "iterations between the replicas' exchanges; 0: 50"),
        KF_OPTION_INT(SubstrateMode, "1: the substrate's SLD is fitted within SubstrateLower .. SubstrateUpper (the "
                                     "set-up fits a liquid backing seen at its edge unless SubstrateSLD is given)"),
        KF_OPTION_INT(SubstrateMovePercent, "share of the moves that change a fitted substrate, 0 to 100; 0: 5"),
        KF_OPTION_REAL(SubstrateLower, "lowest SLD of a fitted substrate, in 1e-6/Å²; with SubstrateMode 1"),
        KF_OPTION_REAL(SubstrateUpper, "highest SLD of a fitted substrate; see SubstrateLower"),
        KF_OPTION_INT(SolventMovePercent, "with ProfileModel = \"solvent\": share of the box moves that move a solvent "
                                          "fraction; 0: 50"),
        KF_OPTION_INT(MeasurementMovePercent, "with [[measurement]] tables: share of the moves that change a "
                                              "further measurement's fitted scale or background; 0: 5 each, at "
                                              "most 40"),
    };
    return fields;
}

#undef KF_INT
#undef KF_REAL
#undef KF_OPTION_INT
#undef KF_OPTION_REAL

namespace {

void SetNumber(FitSettings& s, KelvaneOptions& o, const Field& f, double v)
{
    char* base = f.option ? reinterpret_cast<char*>(&o) : reinterpret_cast<char*>(&s);
    if (f.integer) {
        // The value must already be whole and within int32_t, which ApplySettingsText checks;
        // converting a double outside that range is undefined.
        const auto i = static_cast<int32_t>(v);
        // Copying bytes avoids reading the struct through a pointer of another type. For an
        // integer only four bytes are written, so the member after it is not touched.
        std::memcpy(base + f.offset, &i, sizeof i);
    } else {
        std::memcpy(base + f.offset, &v, sizeof v);
    }
}

}  // namespace

double GetNumber(const FitSettings& s, const KelvaneOptions& o, const Field& f)
{
    const char* base = f.option ? reinterpret_cast<const char*>(&o) : reinterpret_cast<const char*>(&s);
    if (f.integer) {
        int32_t i;
        std::memcpy(&i, base + f.offset, sizeof i);
        // A double holds every int32_t exactly, so a value set and read back is unchanged.
        return i;
    }
    double v;
    std::memcpy(&v, base + f.offset, sizeof v);
    return v;
}

FitSettings DefaultSettings(bool dataHaveDq)
{
    static const double someDq = 0.0;
    FitSettings s{};
    // QErrors is set before the call and cleared after it, so the defaults are asked for as with
    // or without a dQ column, while the result never points at this single number. The caller gets
    // a null QErrors either way.
    s.QErrors = dataHaveDq ? &someDq : nullptr;
    KelvaneDefaultSettings(&s);
    s.QErrors = nullptr;
    return s;
}

KelvaneOptions DefaultOptions()
{
    // Everything not set below is 0, which for several fields has a meaning of its own in the help
    // texts, such as 50 for ExchangeInterval.
    KelvaneOptions o{};
    // Records the size of the struct as this program was compiled with it.
    o.Size = sizeof o;
    o.BackgroundLower = kBackgroundBounds[0];
    o.BackgroundUpper = kBackgroundBounds[1];
    o.BackgroundMovePercent = kBackgroundMovePercent;
    return o;
}

std::string Suggestion(const std::string& word, const std::vector<std::string>& known)
{
    // edit distance, letters compared without case
    auto distance = [](const std::string& a, const std::string& b) {
        // One row of the edit-distance table is enough: after step i, row[j] is the distance
        // between the first i letters of a and the first j of b. It starts with i = 0, where j
        // letters have to be inserted.
        std::vector<std::size_t> row(b.size() + 1);
        for (std::size_t j = 0; j <= b.size(); ++j)
            row[j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i) {
            // Holds the previous row's value one column to the left, which the loop is about to
            // overwrite.
            std::size_t diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= b.size(); ++j) {
                const std::size_t above = row[j];
                // std::tolower is undefined for negative values, which a plain char may have for
                // letters outside ASCII, hence the casts.
                const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                                  std::tolower(static_cast<unsigned char>(b[j - 1]));
                // The cheapest of dropping a letter, inserting one, or replacing one, which is
                // free when the letters match. "Gama" and "Gamma" are 1 apart.
                row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
                diagonal = above;
            }
        }
        return row[b.size()];
    };
    std::string best;
    // One more than the largest distance accepted, as the test below is strict. "FilmLenght" has
    // 10 letters, so up to 3 edits pass, and FilmLength at 2 is suggested; short words are allowed
    // 2. Among equally close names the first wins, and with none close enough the answer is empty.
    std::size_t bestDistance = std::max<std::size_t>(2, word.size() / 3) + 1;
    for (const std::string& k : known) {
        const std::size_t d = distance(word, k);
        if (d < bestDistance) {
            best = k;
            bestDistance = d;
        }
    }
    return best;
}

bool ApplySettingsText(const std::string& text, const std::string& name, FitSettings& settings,
                       KelvaneOptions& options, int& iterations, std::string& error, std::vector<std::string>* keys)
{
    toml::table table;
    try {
        // TOML forbids defining a key twice, so duplicates fail here and the loop below meets each
        // key once.
        table = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        std::ostringstream msg;
        msg << name << ":" << e.source().begin.line << ": " << e.description();
        error = msg.str();
        return false;
    }
    // The table iterates in sorted key order, not the file's, so with several wrong keys the one
    // reported need not be the first in the file.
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
        // Keys are appended before they are checked, so the list also holds those read elsewhere
        // and, after a failure, the one refused. It is not cleared first.
        if (keys != nullptr)
            keys->push_back(k);
        // the tables of several measurements and of known layers are read apart
        if (k == "measurement" || k == "layer")
            continue;
        if (k == "ProfileModel") {
            const auto text = node.value<std::string>();
            // The type is tested before the text is used, so a number or a table here gets the
            // message and the empty optional is not dereferenced.
            if (!node.is_string() || (*text != "shared" && *text != "solvent")) {
                error = where + "ProfileModel must be \"shared\" (one SLD profile in every measurement) or "
                                "\"solvent\" (each box's material SLD and solvent fraction)";
                return false;
            }
            options.ProfileModel = *text == "solvent" ? 1 : 0;
            continue;
        }
        if (k == "Iterations") {
            // TOML reads 1e6 as a float, so it is refused; it has to be written 1000000. The upper
            // limit fits an int, which makes the cast below lossless.
            if (integer == nullptr || integer->get() < 1 || integer->get() > 2000000000) {
                error = where + "Iterations must be a whole number from 1 to 2000000000";
                return false;
            }
            iterations = static_cast<int>(integer->get());
            continue;
        }
        // The keys handled by name have moved on by now, so a null field means a key that nothing
        // here knows.
        if (field == nullptr) {
            // Keys without a row in SettableFields have to be added by hand to be suggested.
            std::vector<std::string> known{"Iterations", "ProfileModel", "measurement"};
            for (const Field& f : SettableFields())
                known.emplace_back(f.name);
            const std::string close = Suggestion(k, known);
            error = where + "unknown key '" + k + "'" + (close.empty() ? "" : "; did you mean '" + close + "'?") +
                    " (the keys are listed by --help-settings)";
            return false;
        }
        if (field->integer) {
            // The range test is made on the 64-bit value, before it is narrowed, so a number too
            // large is refused and does not wrap.
            if (integer == nullptr || integer->get() < INT32_MIN || integer->get() > INT32_MAX) {
                error = where + k + " must be a whole number" +
                        (node.is_floating_point() ? " (it counts or switches; write it without a decimal point)" : "");
                return false;
            }
            SetNumber(settings, options, *field, static_cast<double>(integer->get()));
        } else {
            // A real field also takes a whole number, so FilmSLD = 2 works. Strings and booleans
            // fail the type test, and TOML's inf and nan fail the finite one.
            const auto v = node.value<double>();
            if (!(node.is_floating_point() || node.is_integer()) || !v || !std::isfinite(*v)) {
                error = where + k + " must be a finite number";
                return false;
            }
            SetNumber(settings, options, *field, *v);
        }
    }
    // Fields not named keep their values, so several texts can be applied in turn and the later
    // one wins.
    return true;
}

bool ApplySettingsFile(const std::string& path, FitSettings& settings, KelvaneOptions& options, int& iterations,
                       std::string& error, std::vector<std::string>* keys)
{
    std::string text;
    // The path serves as the name in messages, and a file that cannot be read leaves the settings,
    // options and iterations untouched.
    return ReadWholeFile(path, text, error) &&
           ApplySettingsText(text, path, settings, options, iterations, error, keys);
}

}  // namespace kelvane::fit
