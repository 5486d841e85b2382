#pragma once
// The several measurements of one fit. Measurement 0 is the fit's own
// calculator and profile builder; each further one has its own, built from
// the fit's settings with that measurement's data, media, resolution and
// cuts. A trial is scored on every measurement from a view of the fit's set:
// that measurement's media, scale and background, and under the
// solvent-fraction model each box's and each known layer's SLD mixed with that measurement's
// solvent; in a measurement without the film, every box is its solvent. The score is the mean over every point of every measurement of the
// objective's figure: each measurement weighs with its count of points, so
// that the chi-square objective gives the total chi-square per point.
//
// Views and calculators are sized once; scoring allocates nothing.

#include <memory>
#include <vector>

#include "KelvaneSettings.h"
#include "profile/EDP.h"
#include "profile/ParameterSet.h"
#include "refl/ReflCalc.h"

namespace kelvane {

class Measurements {
public:
    struct Source {
        FitSettings settings;         // the fit's, with this measurement's data and media
        bool solventGiven = false;    // else the solvent is the backing
        double solventSld = 0.0;
        bool filmAbsent = false;      // the bare substrate: every box is the solvent
        CParameterSet::Term term;     // its scale and background (unused for measurement 0)
    };
    // `first` describes measurement 0 (the fit's settings with its solvent),
    // `more` the further ones. Throws std::runtime_error when a calculator or
    // builder cannot be set up. `threads`: each calculator's kernel team.
    Measurements(const Source& first, const std::vector<Source>& more, bool solvent, bool objectiveChiSquare,
                 int threads, bool fastScoring);

    int Count() const { return 1 + static_cast<int>(m_more.size()); }
    // Fitted points of every measurement.
    int PointCount(const ReflCalc& calc0) const;
    bool Solvent() const { return m_solvent; }
    // Measurement k's view of `set` (measurement 0's is `set` itself without
    // the solvent model). Valid until the next call for that k.
    const CParameterSet& View(const CParameterSet& set, int k);
    // Scores `set` on every measurement; -1 when a measurement refuses its
    // profile. `calc0`, `edp0`: measurement 0's.
    double Score(const CParameterSet& set, ReflCalc& calc0, CEDP& edp0);
    // The figures of the last Score, over every point.
    double ChiSquare() const { return m_chiSquare; }
    double FigureOfMerit() const { return m_figureOfMerit; }
    // Every further calculator keeps its last scored curve (fast scoring
    // commits its trial), as measurement 0's does.
    void KeepLastCurves();
    ReflCalc& Calc(int k) { return m_more[k - 1]->calc; }
    CEDP& Edp(int k) { return m_more[k - 1]->edp; }
    // The solvent's density, in FilmSLD, of measurement k's view of `set`.
    double SolventDensity(const CParameterSet& set, int k) const;

private:
    struct Further {
        ReflCalc calc;
        CEDP edp;
        CParameterSet view;
        Source source;
    };
    CParameterSet m_view0;
    Source m_first;
    std::vector<std::unique_ptr<Further>> m_more;
    bool m_solvent = false;
    double m_chiSquare = 0.0;
    double m_figureOfMerit = 0.0;
};

}  // namespace kelvane
