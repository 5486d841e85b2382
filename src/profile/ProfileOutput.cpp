#include <fstream>

#include "common/TextFiles.h"
#include "profile/EDP.h"

namespace kelvane {

int CEDP::WriteProfile(const std::wstring& path, double unit) const
{
    std::ofstream out;
    OpenTextOutput(out, path);
    if (!out.is_open() || m_pointCount == 0)
        return 0;
    // Normalised to the deepest point, so the substrate reads 1 (unless its SLD is 0).
    const ProfilePoint last = m_profile[m_pointCount - 1];
    double z = 0.0;
    for (int i = 0; i < m_pointCount; ++i) {
        out << z << ' ' << m_profile[i].re / unit << ' ';
        if (m_absorbing == 1)
            out << m_profile[i].im / last.im;
        out << '\n';
        out.flush();
        z += m_stepSize;
    }
    return 0;
}

}  // namespace kelvane
