/*
 * Turns the [[measurement]] and [[layer]] tables of a TOML settings text into plain records,
 * stopping at the first mistake with a message that gives the place. Both readers get their list
 * from TablesOf, which parses the whole text anew on each call, then walk each table key by key
 * and check the required keys once the walk is done. The output list is cleared first and gains a
 * record only after its table has passed, so after a failure it may hold the tables before the bad
 * one and the caller must go by the return value.
 */
#include "MeasurementTables.h"

#include <cmath>
#include <filesystem>
#include <locale>
#include <sstream>

#include <toml++/toml.h>

#include "FitOptions.h"

namespace kelvane::fit {

namespace {
// Serves only the spelling suggestion; what is accepted is decided by the if chain in
// ReadMeasurementTables. A new key therefore goes into that chain, this list and the closing
// message there.
const std::vector<std::string> kKeys = {"file", "SuperphaseSLD", "SubstrateSLD", "SolventSLD", "dq_kind",
                                        "resolution", "background", "scale", "dataset", "film"};

// A finite number (an integer or a float) of the file into `into`.
bool FiniteNumber(const toml::node& n, double& into)
{
    const auto v = n.value<double>();
    // TOML has inf and nan as floats, so the type test alone is not enough and isfinite turns them
    // away. On failure `into` stays as it was.
    if (!(n.is_floating_point() || n.is_integer()) || !v || !std::isfinite(*v))
        return false;
    into = *v;
    return true;
}

// The [[key]] tables of the settings file `name` into `list` (null when it has
// none); `root` holds them. False with a message naming the line.
bool TablesOf(const std::string& text, const std::string& name, const std::string& key, toml::table& root,
              const toml::array*& list, std::string& error)
{
    try {
        // The array that `list` will point to lives inside `root`, so the caller keeps `root`
        // alive for as long as it uses the list.
        root = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        error = name + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
        return false;
    }
    list = nullptr;
    const toml::node* node = root.get(key);
    if (node == nullptr)
        return true;
    list = node->as_array();
    // A single [measurement] table or `measurement = 3` ends here, since neither is an array.
    // Passing this test is also what lets the readers dereference as_table() unchecked.
    if (list == nullptr || !list->is_array_of_tables()) {
        error = name + ":" + std::to_string(node->source().begin.line) + ": " + key +
                " must be a list of tables, each under its own [[" + key + "]] line";
        return false;
    }
    return true;
}
}

bool ReadMeasurementTables(const std::string& text, const std::string& name,
                           std::vector<MeasurementTable>& tables, std::string& error)
{
    tables.clear();
    toml::table root;
    const toml::array* list = nullptr;
    if (!TablesOf(text, name, "measurement", root, list, error))
        return false;
    if (list == nullptr)
        return true;
    const std::filesystem::path folder = std::filesystem::path(name).parent_path();
    for (const toml::node& entry : *list) {
        const toml::table& t = *entry.as_table();
        MeasurementTable m;
        m.line = static_cast<int>(t.source().begin.line);
        const std::string where = name + ":" + std::to_string(m.line) + ": [[measurement]] " +
                                  std::to_string(tables.size() + 1) + ": ";
        for (const auto& [key, value] : t) {
            const std::string k(key.str());
            auto number = [&](std::optional<double>& into, bool atLeastZero) {
                double v = 0;
                if (!FiniteNumber(value, v) || (atLeastZero && v < 0)) {
                    error = where + k + " must be a finite number" + (atLeastZero ? " of at least 0" : "");
                    return false;
                }
                into = v;
                return true;
            };
            if (k == "file") {
                if (!value.is_string() || value.value<std::string>()->empty()) {
                    error = where + "file must be the data file's name, as a string";
                    return false;
                }
                m.file = *value.value<std::string>();
            } else if (k == "SuperphaseSLD" || k == "SubstrateSLD" || k == "SolventSLD") {
                // An SLD may be negative, such as -0.56, so these keys take no lower limit.
                if (!number(k == "SuperphaseSLD" ? m.superphase : k == "SubstrateSLD" ? m.substrate : m.solvent,
                            false))
                    return false;
            } else if (k == "resolution") {
                if (!number(m.resolution, true))
                    return false;
            } else if (k == "dq_kind") {
                const auto v = value.value<std::string>();
                if (!value.is_string() || (*v != "sigma" && *v != "fwhm")) {
                    error = where + "dq_kind must be \"sigma\" or \"fwhm\"";
                    return false;
                }
                m.dqKind = *v == "sigma" ? DqKind::Sigma : DqKind::Fwhm;
            } else if (k == "background" || k == "scale") {
                const bool background = k == "background";
                if (value.is_string()) {
                    const std::string v = *value.value<std::string>();
                    // "off" exists for the background alone. A scale of "fit" stores nothing,
                    // because an empty m.scale already means fitted.
                    if (v != "fit" && (!background || v != "off")) {
                        error = where + k + (background ? " must be \"fit\", \"off\" or a number of at least 0"
                                                        : " must be \"fit\" or a number above 0");
                        return false;
                    }
                    if (background)
                        m.background = v;
                } else {
                    std::optional<double> v;
                    if (!number(v, true))
                        return false;
                    if (background) {
                        // The number is kept as text, in the same field as "fit" and "off".
                        // Seventeen digits bring back the same double when the text is read again,
                        // and the classic locale keeps the decimal point a point whatever the
                        // global locale is.
                        std::ostringstream held;
                        held.imbue(std::locale::classic());
                        held.precision(17);
                        held << *v;
                        m.background = held.str();
                    } else if (*v > 0) {
                        m.scale = *v;
                    } else {
                        // Zero passes number() but ends here: a background may be held at 0, a
                        // scale may not.
                        error = where + "scale must be \"fit\" or a number above 0";
                        return false;
                    }
                }
            } else if (k == "film") {
                if (!value.is_boolean()) {
                    error = where + "film must be true (the film is on the substrate) or false (the bare substrate)";
                    return false;
                }
                m.film = *value.value<bool>();
            } else if (k == "dataset") {
                // as_integer() does not convert, so 2.0 is refused as well as "2"; the upper limit
                // keeps the cast to int in range.
                const toml::value<int64_t>* i = value.as_integer();
                if (i == nullptr || i->get() < 0 || i->get() > 1000000) {
                    error = where + "dataset must be a whole number of at least 0 (the ORSO file's data set)";
                    return false;
                }
                m.dataSet = static_cast<int>(i->get());
            } else {
                const std::string close = Suggestion(k, kKeys);
                error = where + "unknown key '" + k + "'" + (close.empty() ? "" : "; did you mean '" + close + "'?") +
                        " (a measurement takes file, SuperphaseSLD, SubstrateSLD, SolventSLD, dq_kind, resolution, "
                        "background, scale, dataset and film)";
                return false;
            }
        }
        if (m.file.empty()) {
            error = where + "it has no file";
            return false;
        }
        const std::filesystem::path given(m.file);
        // With the settings in runs/fit.toml, d2o.dat becomes runs/d2o.dat; an absolute name, or
        // settings named without a folder, leaves it as given.
        m.path = (given.is_absolute() || folder.empty() ? given : folder / given).string();
        tables.push_back(m);
    }
    return true;
}

bool ReadLayerTables(const std::string& text, const std::string& name, std::vector<KelvaneLayer>& layers,
                     std::string& error)
{
    layers.clear();
    toml::table root;
    const toml::array* list = nullptr;
    if (!TablesOf(text, name, "layer", root, list, error))
        return false;
    if (list == nullptr)
        return true;
    // For the suggestion only, like kKeys: keep it in step with the chain below.
    const std::vector<std::string> keys = {"side", "thickness", "sld", "roughness", "solvent", "absorption"};
    for (const toml::node& entry : *list) {
        const toml::table& t = *entry.as_table();
        KelvaneLayer l{};
        l.Size = sizeof l;
        // -1 marks a side not yet given, which the check after the walk looks for; 0 is the
        // substrate and 1 the superphase.
        l.Side = -1;
        const std::string where = name + ":" + std::to_string(t.source().begin.line) + ": [[layer]] " +
                                  std::to_string(layers.size() + 1) + ": ";
        // A thickness or SLD of 0 is accepted as an entry, so the value cannot show whether the
        // key was there.
        bool thicknessGiven = false, sldGiven = false;
        for (const auto& [key, value] : t) {
            const std::string k(key.str());
            // a number, held; or [low, high], fitted from the middle
            auto valueOrRange = [&](double& v, double* lower, double* upper) {
                // A plain number leaves the bounds as KelvaneLayer{} set them; only a range writes
                // them.
                if (FiniteNumber(value, v))
                    return true;
                const toml::array* range = value.as_array();
                double lo = 0, hi = 0;
                // The order matters: a null `lower` means that the key takes no range, and the
                // size is checked before the two elements are dereferenced. Equal ends such as [3,
                // 3] are refused too.
                if (lower == nullptr || range == nullptr || range->size() != 2 || !FiniteNumber(*range->get(0), lo) ||
                    !FiniteNumber(*range->get(1), hi) || !(lo < hi)) {
                    error = where + k + " must be a number" + (lower ? " or a range [low, high] with low < high" : "");
                    return false;
                }
                *lower = lo;
                *upper = hi;
                // The range [5, 25] gives a start value of 15.
                v = 0.5 * (lo + hi);
                return true;
            };
            if (k == "side") {
                const auto v = value.value<std::string>();
                if (!value.is_string() || (*v != "substrate" && *v != "superphase")) {
                    error = where + "side must be \"substrate\" or \"superphase\" (the medium the layer lies on)";
                    return false;
                }
                l.Side = *v == "superphase" ? 1 : 0;
            } else if (k == "thickness") {
                if (!valueOrRange(l.Thickness, &l.ThicknessLower, &l.ThicknessUpper))
                    return false;
                thicknessGiven = true;
            } else if (k == "sld") {
                if (!valueOrRange(l.SLD, &l.SLDLower, &l.SLDUpper))
                    return false;
                sldGiven = true;
            } else if (k == "roughness") {
                if (!valueOrRange(l.Roughness, &l.RoughnessLower, &l.RoughnessUpper))
                    return false;
            } else if (k == "solvent") {
                if (!valueOrRange(l.Solvent, &l.SolventLower, &l.SolventUpper))
                    return false;
            } else if (k == "absorption") {
                if (!valueOrRange(l.Absorption, nullptr, nullptr))
                    return false;
            } else {
                const std::string close = Suggestion(k, keys);
                error = where + "unknown key '" + k + "'" + (close.empty() ? "" : "; did you mean '" + close + "'?") +
                        " (a layer takes side, thickness, sld, roughness, solvent and absorption)";
                return false;
            }
        }
        // Roughness, solvent and absorption may be left out and then keep the values of
        // KelvaneLayer{}.
        if (l.Side < 0 || !thicknessGiven || !sldGiven) {
            error = where + "it needs side, thickness and sld";
            return false;
        }
        layers.push_back(l);
    }
    return true;
}

}  // namespace kelvane::fit
