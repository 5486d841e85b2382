// pop.dat and BestSASolution.txt: the state of a search in N + 3 lines.
//   roughness film-absorption temperature norm-factor target-fstun
//   superphase density, N box densities, substrate density
// Numbers in the default six-digit notation of a C++ stream, classic locale.

#include <locale>
#include <sstream>

#include "common/TextFiles.h"
#include "host/FitController.h"

namespace kelvane {

void CFitController::SaveParameters(const std::wstring& path)
{
    SaveState(path, *m_params, Annealer().InverseTemp(), Annealer().TargetFstun());
}

void CFitController::SaveState(const std::wstring& path, const CParameterSet& p, double inverseTemp, double target)
{
    // the effective box absorption, in the unit of FilmAbsorption
    const float absorption = static_cast<float>(m_edp.BoxAbsorption()) * p.GetAbsorptionFactor() /
                             static_cast<float>(m_edp.LambdaScale());
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << static_cast<double>(p.GetRoughness()) << ' ' << static_cast<double>(absorption) << ' '
         << 1.0 / inverseTemp << ' ' << static_cast<double>(p.GetNormFactor()) << ' ' << target << '\n';
    for (int i = 0; i < p.GetDensityCount(); ++i)
        text << static_cast<double>(p.GetDensity(i)) << '\n';
    // A failed write keeps the last good checkpoint; the run goes on.
    ReplaceFileAtomically(path, text.str());
}

void CFitController::LoadParameters(const std::wstring& name)
{
    LoadParameters(name.empty() ? m_popPath : name, false);
}

void CFitController::LoadParameters(const std::wstring& path, bool bestFile)
{
    std::string content;
    if (!ReadTextFile(path, content))
        return;
    std::istringstream in(content);
    in.imbue(std::locale::classic());

    CParameterSet scratch = *m_params;  // a rejected file leaves the master set as it is
    double roughness, absorption, temperature, normFactor, target;
    if (!(in >> roughness >> absorption >> temperature >> normFactor >> target))
        return;
    scratch.SetRoughness(static_cast<float>(roughness));
    const int count = scratch.GetDensityCount();
    for (int i = 0; i < count; ++i) {
        double d;
        if (!(in >> d))
            return;
        if (i == 0)
            scratch.SetSuperphaseDensity(static_cast<float>(d));
        else if (i == count - 1)
            scratch.SetSubstrateDensity(static_cast<float>(d));
        else
            scratch.SetValue(i - 1, static_cast<float>(d));
    }
    in >> std::ws;
    if (in.peek() != std::char_traits<char>::eof())
        return;  // more numbers, or anything else, after the last density

    *m_params = scratch;
    Annealer().SetInverseTemp(1.0 / temperature);
    // The saved absorption already holds the fitted factor, which keeps its built value.
    m_edp.SetBoxAbsorption(static_cast<double>(static_cast<float>(absorption)) * m_edp.LambdaScale());
    m_params->SetNormFactor(static_cast<float>(normFactor));
    Annealer().SetTargetFstun(target);

    if (!bestFile)
        LoadParameters(m_bestPath, true);
}

}  // namespace kelvane
