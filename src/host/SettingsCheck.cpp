#include "host/SettingsCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <locale>
#include <sstream>

#include <unistd.h>

#include "common/Paths.h"
#include "profile/EDP.h"
#include "refl/FastScoring.h"

namespace kelvane {

namespace {

// Builds a message with numbers in the classic locale.
class Message {
public:
    Message() { m_text.imbue(std::locale::classic()); }
    template <typename T>
    Message& operator<<(const T& value)
    {
        m_text << value;
        return *this;
    }
    operator std::string() const { return m_text.str(); }

private:
    std::ostringstream m_text;
};

// Bytes of the machine's memory; 0 when it cannot be told.
double PhysicalMemory()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGE_SIZE);
    return pages > 0 && size > 0 ? static_cast<double>(pages) * static_cast<double>(size) : 0.0;
}

std::string GiB(double bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, bytes < 10 * 1073741824.0 ? "%.2g" : "%.0f", bytes / 1073741824.0);
    return text;
}

}  // namespace

std::string CheckSizes(const FitSettings& s)
{
    const FitSize size = EstimateFitSize(s);
    const double memory = PhysicalMemory();
    const bool tooBig = memory > 0 && size.bytes > memory;
    const bool tooSlow = size.steps > kMaxStepsPerIteration;
    if (!tooBig && !tooSlow)
        return {};
    Message m;
    m << "BoxCount " << s.BoxCount << " with a profile grid of " << size.gridPoints << " points (PointsPerLengthUnit "
      << s.PointsPerLengthUnit << " times a length of " << size.gridPoints / s.PointsPerLengthUnit
      << ") and a data window of " << size.windowPoints << " points would need about " << GiB(size.bytes)
      << " GiB of memory";
    if (memory > 0)
        m << " (this machine has " << GiB(memory) << " GiB)";
    m << " and " << size.steps << " slice steps per iteration (at most " << kMaxStepsPerIteration
      << ", about a minute on one thread); ";
    m << (tooBig ? "it does not fit in memory" : "an iteration would take too long");
    return m;
}

namespace {

std::string CheckData(const FitSettings& s)
{
    const int n = s.DataCount;
    for (int i = 0; i < n; ++i) {
        const double q = s.QValues[i];
        if (!std::isfinite(q))
            return Message() << "QValues[" << i << "] is not a finite number";
        if (q < 0.0)
            return Message() << "QValues[" << i << "] is negative (" << q << ")";
        if (i > 0 && q < s.QValues[i - 1])
            return Message() << "QValues decrease at point " << i << " (" << q << " after " << s.QValues[i - 1]
                             << "); Q must be ascending";
    }
    if (!(s.QValues[n - 1] > s.QValues[0]))
        return Message() << "QValues span no range (first and last are both " << s.QValues[0] << ")";

    // Only the window is fitted; cut points may hold anything.
    const bool logarithmic = s.ObjectiveFunction == 0 || s.ObjectiveFunction == 2;
    for (int i = s.LowQCut; i < n - s.HighQCut; ++i) {
        const double r = s.ReflValues[i], e = s.ReflErrors[i];
        if (!std::isfinite(r))
            return Message() << "ReflValues[" << i << "] is not a finite number";
        if (logarithmic && r <= 0.0)
            return Message() << "ReflValues[" << i << "] is " << r << "; ObjectiveFunction " << s.ObjectiveFunction
                             << " takes logarithms, so every fitted R must be greater than 0";
        if (!std::isfinite(e) || e <= 0.0)
            return Message() << "ReflErrors[" << i << "] is " << e << "; every fitted error must be greater than 0";
        if (s.QErrors != nullptr) {
            const double dq = s.QErrors[i];
            if (!std::isfinite(dq) || dq < 0.0)
                return Message() << "QErrors[" << i << "] is " << dq << "; dQ must be 0 or more";
        }
    }
    return {};
}

// One range rule of a whole-number field.
struct Choice {
    const char* name;
    int32_t value;
    int32_t low, high;
    const char* allowed;
};

}  // namespace

FitSize EstimateFitSize(const FitSettings& s)
{
    FitSize size;
    const double S = std::max(0.0, CEDP::GridPoints(s));
    const double N = std::max(0.0, static_cast<double>(s.DataCount) - s.LowQCut - s.HighQCut);
    const double B = std::max(0, s.BoxCount);
    const bool smearing = static_cast<float>(s.QSpreadPercent / 100.0) != 0.0f && s.QErrors != nullptr;
    // The output grid: about 170 regular points merged with the window's, at
    // most twice that.
    const double F = 2.0 * (170.0 + N);
    size.gridPoints = S;
    size.windowPoints = N;
    // Rounded up from the arrays the fit allocates: per grid point the two
    // profiles, the depths and the host's two arrays; per window point the
    // data, its sines, the kept curves and the 13 samples; per output point
    // the grid arrays and the host's curve; per box the parameter sets
    // (master, trial, kept, best and the resume's scratch copy) and the saved
    // file's text; and the runtime's share, measured at about 1.1 MiB.
    size.bytes = 2.0 * 1048576 + 72.0 * S + 400.0 * N + 64.0 * F + 256.0 * B;
    // An iteration builds the profile (every interface at every point) and
    // scores it at every angle; a refresh adds the output curve.
    const double angles = smearing ? 13.0 * N : N;
    const double curve = smearing ? 13.0 * N : F;
    size.steps = S * (B + 1.0 + angles + curve);
    // Fast scoring, when a host asks for it, keeps block products within
    // its budget, or one block of 256 bytes per angle beyond that, and two
    // profiles.
    size.bytes += std::max(static_cast<double>(FastScoring::kMemoryBudget), 256.0 * angles) + 32.0 * S;
    return size;
}

std::string CheckSettings(const FitSettings* p)
{
    if (p == nullptr)
        return "the settings record is null";
    const FitSettings& s = *p;
    if (s.Directory == nullptr)
        return "Directory is null";
    if (!WideToUtf8(s.Directory))
        return "Directory holds a character that is not valid Unicode";
    if (s.QValues == nullptr)
        return "QValues is null";
    if (s.ReflValues == nullptr)
        return "ReflValues is null";
    if (s.ReflErrors == nullptr)
        return "ReflErrors is null";
    if (s.LowQCut < 0)
        return Message() << "LowQCut is " << s.LowQCut << "; it must be 0 or more";
    if (s.HighQCut < 0)
        return Message() << "HighQCut is " << s.HighQCut << "; it must be 0 or more";
    const long window = static_cast<long>(s.DataCount) - s.LowQCut - s.HighQCut;
    if (window < 1)
        return Message() << "the data window is empty: DataCount " << s.DataCount << " less LowQCut " << s.LowQCut
                         << " and HighQCut " << s.HighQCut << " leaves " << window << " points";
    if (s.DataCount < 2)
        return Message() << "DataCount is " << s.DataCount << "; at least 2 points are needed";
    if (s.BoxCount < 1)
        return Message() << "BoxCount is " << s.BoxCount << "; at least 1 box is needed";
    if (s.PointsPerLengthUnit < 1)
        return Message() << "PointsPerLengthUnit is " << s.PointsPerLengthUnit << "; it must be at least 1";
    // (QSpreadPercent has a check of its own below.)
    for (const auto& [name, value] :
         {std::pair{"SubstrateSLD", s.SubstrateSLD}, std::pair{"FilmSLD", s.FilmSLD},
          std::pair{"SuperphaseSLD", s.SuperphaseSLD}, std::pair{"FilmAbsorption", s.FilmAbsorption},
          std::pair{"SubstrateAbsorption", s.SubstrateAbsorption},
          std::pair{"SuperphaseAbsorption", s.SuperphaseAbsorption}, std::pair{"Wavelength", s.Wavelength},
          std::pair{"LeftOffset", s.LeftOffset}, std::pair{"FixedRoughness", s.FixedRoughness},
          std::pair{"TotalLength", s.TotalLength}, std::pair{"FilmLength", s.FilmLength},
          std::pair{"StepScale", s.StepScale}, std::pair{"StartTemperature", s.StartTemperature},
          std::pair{"TempFactor", s.TempFactor}, std::pair{"Gamma", s.Gamma},
          std::pair{"TargetDecay", s.TargetDecay}})
        if (!std::isfinite(value))
            return Message() << name << " is " << value << "; it must be a finite number";
    if (s.FilmSLD == 0.0)
        return Message() << "FilmSLD is 0; every density is relative to it, so it must not be 0";
    if (s.Wavelength <= 0.0)
        return Message() << "Wavelength is " << s.Wavelength << "; it must be greater than 0";
    // Interface k lies at k (FilmLength + 7) / BoxCount: below -7 every box
    // would lie above the one before it, and the profile builder relies on
    // interface depths that never decrease.
    if (s.FilmLength < -7.0)
        return Message() << "FilmLength is " << s.FilmLength
                         << "; it must be at least -7, where every interface lies at depth 0";
    if (!std::isfinite(s.QSpreadPercent) || s.QSpreadPercent < 0.0)
        return Message() << "QSpreadPercent is " << s.QSpreadPercent
                         << "; the relative resolution must be 0 (no smearing) or more";
    // The box absorption is scaled by the box density over the substrate's.
    const float substrateDensity = static_cast<float>(s.SubstrateSLD / s.FilmSLD);
    if (s.UseAbsorption == 1 && !(substrateDensity > 0.0f))
        return Message() << "SubstrateSLD is " << s.SubstrateSLD << " (" << substrateDensity
                         << " of FilmSLD); with UseAbsorption 1 the absorption of every box is scaled by the "
                            "substrate's density, which must then be greater than 0";
    // A grid that starts below the first interface has no superphase on top.
    if (s.LeftOffset < 0.0)
        return Message() << "LeftOffset is " << s.LeftOffset << "; it must be 0 or more";

    const double points = CEDP::GridPoints(s);
    if (points < 2.0)
        return Message() << "the profile grid has " << (points > 0 ? points : 0.0)
                         << " points (PointsPerLengthUnit times the total length); at least 2 are needed";

    const bool metropolis = s.AcceptRule == 1;
    const bool tunnelling = s.AcceptRule == 2;
    const Choice choices[] = {
        {"ObjectiveFunction", s.ObjectiveFunction, 0, 3, "0, 1, 2 or 3 (the figure of merit)"},
        {"AcceptRule", s.AcceptRule, 0, 2, "0 (greedy), 1 (Metropolis) or 2 (stochastic tunnelling)"},
        {"FstunForm", tunnelling ? s.FstunForm : 0, 0, 2, "0 (exponential), 1 (sinh) or 2 (asinh)"},
        {"RoughnessMovePercent", s.RoughnessMovePercent, 0, 100, "from 0 to 100"},
        {"NormMovePercent", s.NormMovePercent, 0, 100, "from 0 to 100"},
        {"AbsorptionMovePercent", s.AbsorptionMovePercent, 0, 100, "from 0 to 100"},
    };
    for (const Choice& c : choices)
        if (c.value < c.low || c.value > c.high)
            return Message() << c.name << " is " << c.value << "; it must be " << c.allowed;
    const int shares = s.RoughnessMovePercent + s.NormMovePercent + s.AbsorptionMovePercent;
    if (shares > 100)
        return Message() << "RoughnessMovePercent, NormMovePercent and AbsorptionMovePercent sum to " << shares
                         << "; together they may be at most 100 (the rest are box moves)";
    if (!(s.StepScale > 0.0))
        return Message() << "StepScale is " << s.StepScale << "; it must be greater than 0";
    if (metropolis || tunnelling) {
        if (!(s.TempFactor > 0.0))
            return Message() << "TempFactor is " << s.TempFactor
                             << "; the chosen AcceptRule changes the temperature by it, so it must be greater than 0";
        if (s.StartTemperature < 0.0)
            return Message() << "StartTemperature is " << s.StartTemperature << "; it must be 0 or more";
    }
    if (tunnelling && !(s.Gamma > 0.0))
        return Message() << "Gamma is " << s.Gamma << "; the tunnelling transform needs a scale greater than 0";
    if ((metropolis || tunnelling) && s.CycleLength < 1)
        return Message() << "CycleLength is " << s.CycleLength << "; the chosen AcceptRule needs at least 1";
    if (tunnelling && s.AdaptiveTemp != 0) {
        if (s.TempCheckInterval < 1)
            return Message() << "TempCheckInterval is " << s.TempCheckInterval
                             << "; adaptive temperature control needs at least 1";
        if (s.TargetDecayInterval < 1)
            return Message() << "TargetDecayInterval is " << s.TargetDecayInterval
                             << "; adaptive temperature control needs at least 1";
    }
    // Before the data are read: a count beyond the machine is refused first.
    const std::string sizes = CheckSizes(s);
    if (!sizes.empty())
        return sizes;
    return CheckData(s);
}

}  // namespace kelvane
