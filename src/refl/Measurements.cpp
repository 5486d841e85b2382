/*
 * Scores one parameter set against several measurements and merges the results into one figure.
 * For each measurement a view of the set is made, handed to that measurement's calculator and
 * profile builder, and scored; the figures are then averaged by point count. Measurement 0 borrows
 * the caller's calculator and builder, while further ones own theirs, so measurement k is entry k
 * - 1 of the vector.
 */
#include "refl/Measurements.h"

#include <stdexcept>
#include <string>

#include "common/Threads.h"

namespace kelvane {

Measurements::Measurements(const Source& first, const std::vector<Source>& more, bool solvent,
                           bool objectiveChiSquare, int threads, bool fastScoring)
    : m_view0(first.settings), m_first(first), m_solvent(solvent)
{
    for (std::size_t k = 0; k < more.size(); ++k) {
        auto m = std::make_unique<Further>();
        m->source = more[k];
        const std::string which = "measurement " + std::to_string(k + 1) + ": ";
        if (!m->calc.Setup(m->source.settings))
            throw std::runtime_error(which + m->calc.SetupError());
        m->calc.UseChiSquareObjective(objectiveChiSquare);
        if (!m->edp.Setup(m->source.settings))
            throw std::runtime_error(which + "the profile grid cannot be allocated");
        // The team size follows the work of one evaluation, profile points times angles. The
        // builder then takes the count the calculator reports, so both run with the same team.
        m->calc.SetThreadCount(TeamForWork(
            static_cast<double>(m->edp.PointCount()) * m->calc.ObjectiveAngleCount(), threads));
        m->edp.SetThreadCount(m->calc.ThreadCount());
        // without the memory for its products a measurement scores with the kernels
        if (fastScoring)
            m->calc.EnableFastScoring(m->edp);
        m->view = CParameterSet(m->source.settings);
        m_more.push_back(std::move(m));
    }
}

int Measurements::PointCount(const ReflCalc& calc0) const
{
    int n = calc0.DataCount();
    for (const auto& m : m_more)
        n += m->calc.DataCount();
    return n;
}

double Measurements::SolventDensity(const CParameterSet& set, int k) const
{
    // Short-circuiting matters here: k - 1 is no valid index for measurement 0.
    const Source& s = k == 0 ? m_first : m_more[k - 1]->source;
    // Densities in a set are relative to FilmSLD, so a given solvent SLD is divided by it: 3.0
    // with a FilmSLD of 6.0 becomes 0.5.
    if (s.solventGiven)
        return s.solventSld / s.settings.FilmSLD;
    if (k == 0)
        return set.GetDensity(set.GetDensityCount() - 1);  // the fitted backing, where it is
    return set.GetTerm(k - 1).substrate;
}

const CParameterSet& Measurements::View(const CParameterSet& set, int k)
{
    if (k == 0 && !m_solvent)
        return set;
    const int n = set.BoxCount();
    CParameterSet* view;
    if (k == 0) {
        // The copy is taken afresh on each call because the mixing below overwrites the view's
        // densities, while it must start from the unmixed values in `set`.
        m_view0 = set;  // the same sizes every time: no allocation
        view = &m_view0;
    } else {
        view = &m_more[k - 1]->view;
        const CParameterSet::Term& t = set.GetTerm(k - 1);
        view->SetViewTerms(set.GetRoughness(), set.GetAbsorptionFactor(), static_cast<float>(t.scale),
                           t.background);
        // Densities 1 to n belong to the boxes, so n + 1 is the backing.
        view->SetViewDensity(n + 1, t.substrate);
        view->CopyLayers(set);
    }
    const bool filmAbsent = k > 0 && m_more[k - 1]->source.filmAbsent;
    const double solvent = m_solvent || filmAbsent ? SolventDensity(set, k) : 0.0;
    if (m_solvent || filmAbsent) {
        for (int i = 0; i < n; ++i) {
            // An absent film counts as all solvent, so phi = 1 leaves only the solvent term.
            // Otherwise a box of density 1.0 with phi 0.25 in solvent 0.6 becomes 0.75 + 0.15 =
            // 0.90.
            const double phi = filmAbsent ? 1.0 : set.GetSolvent(i);
            view->SetViewDensity(i + 1, (1.0 - phi) * set.GetDensity(i + 1) + phi * solvent);
        }
    } else {
        for (int i = 1; i <= n; ++i)
            view->SetViewDensity(i, set.GetDensity(i));
    }
    if (m_solvent) {
        using L = CParameterSet::Layer;
        for (int j = 0; j < set.LayerCount(); ++j) {
            const L& l = set.GetLayer(j);
            const double phi = l.value[L::kSolvent];
            view->SetViewLayerDensity(j, (1.0 - phi) * l.value[L::kDensity] + phi * solvent);
        }
    }
    return *view;
}

double Measurements::Score(const CParameterSet& set, ReflCalc& calc0, CEDP& edp0)
{
    double figure = 0.0, chi = 0.0, points = 0.0;
    for (int k = 0; k < Count(); ++k) {
        ReflCalc& calc = k == 0 ? calc0 : Calc(k);
        CEDP& edp = k == 0 ? edp0 : Edp(k);
        calc.Prepare(View(set, k), edp);
        const double f = calc.Objective(edp);
        // One refusal ends the scoring before the members are written, so ChiSquare() and
        // FigureOfMerit() still hold the values of the last complete score.
        if (f == -1.0)
            return -1.0;
        const double n = calc.DataCount();
        // Each figure is a per-point value, so it is multiplied back by its points: 2 over 100
        // points and 5 over 50 give 450 / 150 = 3.
        figure += f * n;
        chi += calc.m_chiSquare * n;
        points += n;
    }
    m_figureOfMerit = figure / points;
    m_chiSquare = chi / points;
    return m_figureOfMerit;
}

void Measurements::KeepLastCurves()
{
    for (auto& m : m_more)
        m->calc.KeepLastCurve();
}

}  // namespace kelvane
