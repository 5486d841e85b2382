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
        NormaliseAndScale(m_calcRefl.data(), m_dataCount);
    } else {
        Kernel(m_fineSin.data(), m_fineSin2.data(), m_fineCount, m_fineRefl.data(), edp);
        NormaliseAndScale(m_fineRefl.data(), m_fineCount);
    }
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
