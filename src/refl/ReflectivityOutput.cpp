#include <fstream>

#include "common/TextFiles.h"
#include "refl/ReflCalc.h"

namespace kelvane {

void ReflCalc::ComputeOutputCurve(const CEDP& edp)
{
    // With smearing the shown curve is the one the objective compares with
    // the data; the output grid is not computed then, so nothing stale shows.
    if (SmearingActive()) {
        WindowReflectivity(edp);
        NormaliseAndScale(m_calcRefl.data(), m_dataCount, m_calcRefl[0]);
        return;
    }
    Kernel(m_fineSin.data(), m_fineSin2.data(), m_fineCount, m_fineRefl.data(), edp);
    // The output grid starts at the first data point, before any cut: it is
    // normalised where the objective normalises, at the first window point,
    // from the same kernel call over the window.
    double first = 1.0;
    if (m_normalizeToFirstPoint == 1) {
        WindowReflectivity(edp);
        first = m_calcRefl[0];
        NormaliseAndScale(m_calcRefl.data(), m_dataCount, first);
    }
    NormaliseAndScale(m_fineRefl.data(), m_fineCount, first);
}

void ReflCalc::WriteReflectivity(const CEDP& edp, const std::wstring& path)
{
    std::ofstream out;
    OpenTextOutput(out, path);
    ComputeOutputCurve(edp);
    if (!out.is_open())
        return;
    const int count = OutputCount();
    const double* q = OutputQ();
    const double* r = OutputRefl();
    for (int i = 0; i < count; ++i)
        out << q[i] << ' ' << r[i] << '\n';
}

}  // namespace kelvane
