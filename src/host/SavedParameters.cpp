// pop.dat and BestSASolution.txt: the state of a search in N + 3 lines.
//   roughness film-absorption temperature norm-factor target-fstun
//   superphase density, N box densities, substrate density
// Numbers in the default six-digit notation of a C++ stream, classic locale.
// A fitted background is saved beside each file, in one of its own
// ("background" and the value to 17 digits), so the saved file's format stays
// as it is and a resumed fit continues with its background.

#include <cmath>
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
    SaveBackground(path, p);
}

std::wstring CFitController::BackgroundPath(const std::wstring& savedPath)
{
    const std::size_t slash = savedPath.find_last_of(L'/');
    const std::size_t dot = savedPath.find_last_of(L'.');
    const std::size_t cut = dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash)
                                ? dot
                                : savedPath.size();
    return savedPath.substr(0, cut) + L"-background" + savedPath.substr(cut);
}

void CFitController::SaveBackground(const std::wstring& savedPath, const CParameterSet& set)
{
    if (!set.BackgroundFitted())
        return;
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text.precision(17);
    text << "background " << set.GetBackground() << '\n';
    ReplaceFileAtomically(BackgroundPath(savedPath), text.str());
}

void CFitController::LoadBackground(const std::wstring& savedPath, CParameterSet& set)
{
    std::string content;
    if (!set.BackgroundFitted() || !ReadTextFile(BackgroundPath(savedPath), content))
        return;
    std::istringstream in(content);
    in.imbue(std::locale::classic());
    std::string key;
    double b;
    if (!(in >> key >> b) || key != "background" || !std::isfinite(b) || b <= 0)
        return;
    in >> std::ws;
    if (in.peek() == std::char_traits<char>::eof())
        set.SetBackground(b);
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

    LoadBackground(path, scratch);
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
