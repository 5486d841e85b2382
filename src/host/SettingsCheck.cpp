#include "host/SettingsCheck.h"

#include <cmath>
#include <locale>
#include <sstream>

#include "common/Paths.h"
#include "profile/EDP.h"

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

}  // namespace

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
    if (!std::isfinite(s.FilmSLD) || s.FilmSLD == 0.0)
        return Message() << "FilmSLD is " << s.FilmSLD << "; every density is relative to it, so it must not be 0";
    if (!std::isfinite(s.Wavelength) || s.Wavelength <= 0.0)
        return Message() << "Wavelength is " << s.Wavelength << "; it must be greater than 0";
    for (const auto& [name, value] : {std::pair{"SubstrateSLD", s.SubstrateSLD}, std::pair{"SuperphaseSLD", s.SuperphaseSLD},
                                      std::pair{"LeftOffset", s.LeftOffset}, std::pair{"FilmLength", s.FilmLength},
                                      std::pair{"TotalLength", s.TotalLength}})
        if (!std::isfinite(value))
            return Message() << name << " is not a finite number";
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
    if (s.SubstrateSLD == 0.0)
        return "SubstrateSLD is 0; the profile is handed out relative to the substrate's SLD, so it must not be 0";
    // A grid that starts below the first interface has no superphase on top.
    if (s.LeftOffset < 0.0)
        return Message() << "LeftOffset is " << s.LeftOffset << "; it must be 0 or more";
    if (!std::isfinite(s.StepScale) || s.StepScale <= 0.0)
        return Message() << "StepScale is " << s.StepScale << "; it must be greater than 0";
    for (const auto& [name, value] : {std::pair{"RoughnessMovePercent", s.RoughnessMovePercent},
                                      std::pair{"NormMovePercent", s.NormMovePercent},
                                      std::pair{"AbsorptionMovePercent", s.AbsorptionMovePercent}})
        if (value < 0 || value > 100)
            return Message() << name << " is " << value << "; it must be from 0 to 100";
    if (s.ObjectiveFunction < 0 || s.ObjectiveFunction > 3)
        return Message() << "ObjectiveFunction is " << s.ObjectiveFunction << "; it must be 0, 1, 2 or 3";
    if (s.AcceptRule < 0 || s.AcceptRule > 2)
        return Message() << "AcceptRule is " << s.AcceptRule
                         << "; it must be 0 (greedy), 1 (Metropolis) or 2 (stochastic tunnelling)";

    const double points = CEDP::GridPoints(s);
    if (points < 2.0)
        return Message() << "the profile grid has " << (points > 0 ? points : 0.0)
                         << " points (PointsPerLengthUnit times the total length); at least 2 are needed";
    if (points > 1e8)
        return Message() << "the profile grid would have " << points << " points; at most 1e8 are supported";

    const bool metropolis = s.AcceptRule == 1;
    const bool tunnelling = s.AcceptRule == 2;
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
    return CheckData(s);
}

}  // namespace kelvane
