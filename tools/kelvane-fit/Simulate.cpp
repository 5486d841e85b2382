/*
 * Turns a TOML model of a layered film into a synthetic reflectivity data file. ReadModel fills a
 * Model from the settings, and Simulate cuts its layers into equal boxes, writes them as a pop.dat
 * in a temporary folder and has the library build the curve from that folder. The curve's values
 * at the requested Q points then get Poisson counting noise, or none at intensity 0, and go out as
 * four columns. Each failing step puts its reason in the error string and returns false.
 */
#include "Simulate.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <locale>
#include <optional>
#include <random>
#include <type_traits>
#include <sstream>
#include <vector>

#include <toml++/toml.h>

#include "DataFile.h"
#include "KelvaneDll.h"

namespace kelvane::fit {

namespace {

// The values here are the defaults: a key absent from the model file leaves its field as it
// stands. Only the layers have no default, so ReadModel demands at least one.
struct Model {
    double superphase = 0.0, substrate = 2.07, roughness = 3.0, box = 1.0, wavelength = 5.0;
    std::vector<std::pair<double, double>> layers;  // thickness, SLD
    double qMin = 0.01, qMax = 0.25;
    int points = 100;
    bool logSpacing = true;
    // The width is a share of each point's own Q: 5 percent at Q = 0.05 gives a FWHM of 0.0025.
    double resolutionFwhmPercent = 5.0;
    double intensity = 1e5;  // counts at R = 1 at the lowest Q; 0 for no noise
    double fluxExponent = 2.0;  // the counting time or slits grow as (Q / Q min) to this power
    unsigned seed = 1;
};

// An absent key counts as success and leaves value untouched, so callers load the default first.
// False means the key is there with the wrong type, and only then is error set.
template <typename T>
bool Take(const toml::table& t, const char* key, T& value, const std::string& where, std::string& error)
{
    const toml::node* node = t.get(key);
    if (node == nullptr)
        return true;
    std::optional<T> v;
    if constexpr (std::is_same_v<T, int64_t>) {
        if (const auto* integer = node->as_integer())  // no conversion of floats of any size
            v = integer->get();
    } else {
        v = node->value<T>();
    }
    if (!v) {
        error = where + ": '" + key + "' has the wrong type";
        return false;
    }
    value = *v;
    return true;
}

// Fills m over its defaults. On false, m may be partly filled and error says why.
bool ReadModel(const std::string& path, Model& m, std::string& error)
{
    toml::table t;
    try {
        t = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        error = path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
        return false;
    }
    // A misspelt top-level key is refused, since it would otherwise leave the default silently in
    // force.
    static const char* known[] = {"superphase_sld", "substrate_sld", "roughness", "box", "wavelength", "layer", "q",
                                  "noise"};
    for (const auto& [key, node] : t) {
        bool ok = false;
        for (const char* k : known)
            ok = ok || key.str() == k;
        if (!ok) {
            error = path + ": unknown key '" + std::string(key.str()) + "'";
            return false;
        }
    }
    if (!Take(t, "superphase_sld", m.superphase, path, error) || !Take(t, "substrate_sld", m.substrate, path, error) ||
        !Take(t, "roughness", m.roughness, path, error) || !Take(t, "box", m.box, path, error) ||
        !Take(t, "wavelength", m.wavelength, path, error))
        return false;
    if (const toml::array* layers = t["layer"].as_array()) {
        for (const toml::node& n : *layers) {
            const toml::table* layer = n.as_table();
            // Take accepts a missing thickness, so the -1 stays and fails the check below; a
            // missing sld means 0.
            double thickness = -1, sld = 0;
            if (layer == nullptr || !Take(*layer, "thickness", thickness, path, error) ||
                !Take(*layer, "sld", sld, path, error)) {
                // Take has already named a wrong type; error is still empty only when the entry is
                // not a table.
                if (error.empty())
                    error = path + ": every [[layer]] needs thickness and sld";
                return false;
            }
            if (!(thickness > 0)) {
                error = path + ": a layer thickness must be greater than 0";
                return false;
            }
            m.layers.emplace_back(thickness, sld);
        }
    }
    if (const toml::table* q = t["q"].as_table()) {
        // A 64-bit copy, because Take's strict integer branch applies to int64_t alone: points =
        // 50.0 is an error, not 50.
        int64_t points = m.points;
        std::string spacing = m.logSpacing ? "log" : "linear";
        if (!Take(*q, "min", m.qMin, path, error) || !Take(*q, "max", m.qMax, path, error) ||
            !Take(*q, "points", points, path, error) || !Take(*q, "spacing", spacing, path, error) ||
            !Take(*q, "resolution_fwhm_percent", m.resolutionFwhmPercent, path, error))
            return false;
        m.points = static_cast<int>(points);
        m.logSpacing = spacing == "log";
        if (spacing != "log" && spacing != "linear") {
            error = path + ": q.spacing is \"log\" or \"linear\"";
            return false;
        }
    }
    if (const toml::table* noise = t["noise"].as_table()) {
        int64_t seed = m.seed;
        if (!Take(*noise, "intensity", m.intensity, path, error) || !Take(*noise, "seed", seed, path, error) ||
            !Take(*noise, "flux_exponent", m.fluxExponent, path, error))
            return false;
        m.seed = static_cast<unsigned>(seed);
    }
    if (m.layers.empty()) {
        error = path + ": the model needs at least one [[layer]]";
        return false;
    }
    // Written as the negation of what must hold, so that a NaN, which TOML allows, fails its
    // comparison and is refused too. At least 2 points are needed because Simulate divides by
    // points - 1.
    if (!(m.qMin > 0 && m.qMax > m.qMin && m.points >= 2 && m.box > 0 && m.wavelength > 0 && m.roughness >= 0 &&
          m.resolutionFwhmPercent >= 0 && m.intensity >= 0)) {
        error = path + ": need 0 < q.min < q.max, q.points >= 2, box > 0, wavelength > 0, roughness >= 0, "
                       "resolution and intensity >= 0";
        return false;
    }
    return true;
}

}  // namespace

bool Simulate(const std::string& modelPath, const std::string& outPath, std::string& error)
{
    Model m;
    if (!ReadModel(modelPath, m, error))
        return false;

    // layers as boxes of one width, each SLD relative to a reference of 1
    std::vector<double> boxes;
    for (const auto& [thickness, sld] : m.layers) {
        // With boxes of 0.5, a layer of 30 becomes 60 boxes, while 30.2 rounds to 60 boxes and is
        // refused for being 0.2 off. The tolerance is relative, to absorb rounding in decimal box
        // widths.
        const long n = std::lround(thickness / m.box);
        if (n < 1 || std::abs(n * m.box - thickness) > 1e-6 * thickness) {
            error = modelPath + ": a layer of " + std::to_string(thickness) + " is not a whole number of boxes of " +
                    std::to_string(m.box);
            return false;
        }
        boxes.insert(boxes.end(), n, sld);
    }

    // The R and dR given to the library are constant fillers; the R written at the end comes from
    // its curve.
    std::vector<double> q(m.points), r(m.points, 1.0), dr(m.points, 0.1), fwhm(m.points), dqLib;
    for (int i = 0; i < m.points; ++i) {
        // t runs from 0 to 1 inclusive. For 3 points from 0.01 to 0.25 the middle one is 0.05 with
        // log spacing and 0.13 with linear.
        const double t = static_cast<double>(i) / (m.points - 1);
        q[i] = m.logSpacing ? m.qMin * std::pow(m.qMax / m.qMin, t) : m.qMin + t * (m.qMax - m.qMin);
        fwhm[i] = m.resolutionFwhmPercent / 100.0 * q[i];
    }
    dqLib = LibraryDq(fwhm, DqKind::Fwhm);

    // mkdtemp writes the final name into this array, so it can't be a const string.
    char folderTemplate[] = "/tmp/kelvane-simulate-XXXXXX";
    if (mkdtemp(folderTemplate) == nullptr) {
        error = "no temporary folder for the simulation";
        return false;
    }
    const std::filesystem::path folder(folderTemplate);
    {
        // The block closes the stream, so the file is complete on disk before Init is called.
        std::ofstream pop(folder / "pop.dat");
        pop.imbue(std::locale::classic());
        pop.precision(17);  // the reader takes any precision; the model should not lose any
        // The roughness has the same floor of 1e-6 as FixedRoughness below; change both together.
        pop << std::max(m.roughness, 1e-6) << " 0 1 1 1\n" << m.superphase << '\n';
        for (double b : boxes)
            pop << b << '\n';
        pop << m.substrate << '\n';
    }
    // The settings hold bare pointers, so this string and the vectors have to outlive the library
    // calls.
    const std::wstring wfolder = folder.wstring();
    FitSettings s{};
    s.Directory = wfolder.c_str();
    s.QValues = q.data();
    s.ReflValues = r.data();
    s.ReflErrors = dr.data();
    s.QErrors = m.resolutionFwhmPercent > 0 ? dqLib.data() : nullptr;
    s.DataCount = m.points;
    s.QSpreadPercent = m.resolutionFwhmPercent;
    s.FilmSLD = 1.0;
    s.SubstrateSLD = m.substrate;
    s.SuperphaseSLD = m.superphase;
    s.BoxCount = static_cast<int>(boxes.size());
    s.Wavelength = m.wavelength;
    s.LeftOffset = 20.0;
    s.FixedRoughness = std::max(m.roughness, 1e-6);
    // Gives at least four points per box: 4 per unit for a box of 1 or wider, 8 for 0.5, 14 for
    // 0.3.
    s.PointsPerLengthUnit = std::max(1, static_cast<int>(std::ceil(4.0 / std::min(m.box, 1.0))));
    s.FilmLength = boxes.size() * m.box - 7.0;
    s.AcceptRule = 0;
    s.StepScale = 0.1;

    std::vector<double> curveQ, curveR;
    const bool built = Init(&s) != nullptr;
    if (built) {
        int profileLength = 0, curveLength = 0;
        // The sizes are known only after Init, and the buffers must have them before GetData fills
        // them.
        ArraySizes(&profileLength, &curveLength);
        curveQ.resize(curveLength);
        curveR.resize(curveLength);
        GetData(nullptr, nullptr, curveQ.data(), curveR.data(), nullptr, nullptr, nullptr, nullptr);
        Cancel();
    } else {
        error = std::string("the library refused the model: ") + LastError();
    }
    std::error_code ignored;
    // Runs whether or not Init succeeded. The error_code overload keeps a failed removal from
    // throwing and hiding the result.
    std::filesystem::remove_all(folder, ignored);
    if (!built)
        return false;

    // Without smearing the library's curve is its output grid, which holds
    // every data point; pick those.
    std::vector<double> clean(m.points);
    // One forward walk over both lists: j never goes back, so the curve must be in ascending Q
    // like q. The match is exact, with no tolerance.
    std::size_t j = 0;
    for (int i = 0; i < m.points; ++i) {
        while (j < curveQ.size() && curveQ[j] != q[i])
            ++j;
        if (j == curveQ.size()) {
            error = "the library's curve misses Q = " + std::to_string(q[i]);
            return false;
        }
        clean[i] = curveR[j];
    }

    // A fixed seed makes the noise repeatable for the same model and standard library.
    std::mt19937_64 gen(m.seed);
    // Opened only now, so a refused model leaves an existing output file untouched.
    std::ofstream out(outPath);
    if (!out) {
        error = outPath + ": cannot be written";
        return false;
    }
    out.imbue(std::locale::classic());
    out.precision(8);
    out << "# kelvane-fit simulate " << modelPath << "\n";
    out << "# columns: Q (1/A), R, dR (1 sigma), dQ (FWHM, 1/A)\n";
    if (m.intensity > 0)
        out << "# counting noise: " << m.intensity << " counts at R = 1 at the lowest Q, growing as Q^"
            << m.fluxExponent << ", seed " << m.seed << "\n";
    else
        out << "# no noise; dR = 1 % of R\n";
    int dropped = 0;
    for (int i = 0; i < m.points; ++i) {
        double value = clean[i], error1 = 0.01 * clean[i];
        if (m.intensity > 0) {
            // At the default intensity of 1e5 and exponent 2, a Q of ten times Q min has a flux of
            // 1e7. An R of 1e-6 then expects 10 counts; drawing 9 gives R = 9e-7 and dR = 3e-7.
            const double flux = m.intensity * std::pow(q[i] / m.qMin, m.fluxExponent);
            std::poisson_distribution<long long> counts(clean[i] * flux);
            const long long n = counts(gen);
            // Zero counts would also give dR = 0, which no weighting by 1/dR could use.
            if (n == 0) {
                ++dropped;  // no count: no point, rather than a made-up value
                continue;
            }
            value = n / flux;
            error1 = std::sqrt(static_cast<double>(n)) / flux;
        }
        out << q[i] << ' ' << value << ' ' << error1 << ' ' << fwhm[i] << '\n';
    }
    if (dropped > 0)
        out << "# " << dropped << " points had no count and were left out\n";
    if (!out) {
        error = outPath + ": cannot be written";
        return false;
    }
    return true;
}

}  // namespace kelvane::fit
