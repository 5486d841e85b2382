#pragma once
// The reflectivity calculator: the fitted data window with its sin(theta)
// geometry, the 13 resolution samples per point, the fine output grid and the
// last fit figures.
//
// Angles enter only as sin(theta) = Q lambda / (4 pi) and its square. All
// arrays are allocated in Setup and reused; the kernels keep their per-slice
// values in registers, so scoring allocates nothing.

#include <cstdint>
#include <memory>
#include <string>

#include "KelvaneSettings.h"
#include "common/AlignedArray.h"
#include "profile/EDP.h"

namespace kelvane {

class CParameterSet;
class FastScoring;

class ReflCalc {
public:
    static constexpr int kSamplesPerPoint = 13;

    ReflCalc();
    ~ReflCalc();
    ReflCalc(const ReflCalc&) = delete;
    ReflCalc& operator=(const ReflCalc&) = delete;

    // False when the settings give no usable window, a resolution sample
    // falls below zero, or memory cannot be had; SetupError() then says why.
    bool Setup(const FitSettings& settings);
    const std::string& SetupError() const { return m_setupError; }

    // Parratt reflectivity of the builder's kernel profile at K angles given
    // by sin(theta) and its square; writes R[0..K-1].
    void MyRF(const double* s, const double* s2, int K, double* R, const CEDP& edp)
    {
        MyRF(s, s2, K, R, edp.KernelProfile(), edp.PointCount(), edp.StepSize());
    }
    void MyTransparentRF(const double* s, const double* s2, int K, double* R, const CEDP& edp)
    {
        MyTransparentRF(s, s2, K, R, edp.KernelProfile(), edp.PointCount(), edp.StepSize());
    }
    // MyRF for an absorbing builder, MyTransparentRF otherwise.
    void Kernel(const double* s, const double* s2, int K, double* R, const CEDP& edp)
    {
        ++m_kernelCalls;
        if (edp.Absorbing())
            MyRF(s, s2, K, R, edp);
        else
            MyTransparentRF(s, s2, K, R, edp);
    }
    // The same over any doubled profile (2 delta, 2 beta) of S slices dz
    // apart, slice 0 the superphase and slice S-1 the substrate.
    void MyRF(const double* s, const double* s2, int K, double* R, const ProfilePoint* profile, int S, double dz);
    void MyTransparentRF(const double* s, const double* s2, int K, double* R, const ProfilePoint* profile, int S,
                         double dz);

    // What scoring or serving `set` needs first: its profile built in `edp`,
    // its scale factor and background taken for the curve.
    void Prepare(const CParameterSet& set, CEDP& edp);

    // Reflectivity of the builder's profile over the window into m_calcRefl,
    // smeared when smearing is in force, before normalisation and scale.
    void WindowReflectivity(const CEDP& edp);
    // Scores the builder's current profile against the window; -1 when the
    // profile is refused (a negative density under imposed positivity).
    double Objective(const CEDP& edp);
    // Scores the kept curve (KeepLastCurve) again with the present scale:
    // the answer Objective gives for a profile that only the scale factor
    // changed, to the bit, without a profile build or a kernel call.
    double RescoreKeptCurve();
    // The curve of the last scoring, before normalisation and scale, is kept
    // for RescoreKeptCurve (the search calls it for the state it accepts).
    void KeepLastCurve();
    bool HasKeptCurve() const { return m_kept != Kept::None; }

    // Objective then scores the window from kept block products in double
    // precision (refl/FastScoring.h) instead of the kernels, for profiles of
    // the builder's slice count. False when its memory cannot be had; the
    // kernels then stay in use.
    bool EnableFastScoring(const CEDP& edp);
    bool FastScoringEnabled() const { return m_fast != nullptr; }
    const FastScoring* Fast() const { return m_fast.get(); }
    // The angles Objective computes the reflectivity at: the resolution
    // samples with smearing in force, otherwise the window points.
    int ObjectiveAngleCount() const { return SmearingActive() ? kSamplesPerPoint * m_dataCount : m_dataCount; }
    const double* ObjectiveSin() const { return SmearingActive() ? m_sampleSin.data() : m_dataSin.data(); }
    const double* ObjectiveSin2() const { return SmearingActive() ? m_sampleSin2.data() : m_dataSin2.data(); }
    // Scores reflectivities R at those angles as Objective scores the
    // kernels' (smearing, normalisation, scale, figures), without the
    // positivity check.
    double ScoreReflectivity(const double* R);
    // The figures of the builder's profile from the kernels, whatever
    // Objective uses; leaves what the search keeps untouched.
    void KernelFigures(const CEDP& edp);

    // The curve shown for the builder's profile: with smearing in force the
    // data window with the smeared reflectivity, otherwise the output grid;
    // normalised at the first window point and scaled, as the objective does.
    void ComputeOutputCurve(const CEDP& edp);
    // Computes the output curve and writes it to `path` as lines of Q and R.
    void WriteReflectivity(const CEDP& edp, const std::wstring& path);
    int OutputCount() const { return SmearingActive() ? m_dataCount : m_fineCount; }
    const double* OutputQ() const { return SmearingActive() ? m_dataQ.data() : m_fineQ.data(); }
    const double* OutputRefl() const { return SmearingActive() ? m_calcRefl.data() : m_fineRefl.data(); }

    // Smearing is in force only with a relative resolution and per-point dQ.
    bool SmearingActive() const { return m_qSpreadFraction != 0.0f && m_dataQErr.size() != 0; }

    // The figure of merit becomes the chi-square per point, whatever the
    // settings' selector.
    void UseChiSquareObjective(bool on) { m_chiSquareObjective = on; }

    // Kernel team size.
    void SetThreadCount(int threads);
    int ThreadCount() const { return m_threadCount; }

    // Kernel calls through Kernel(), for tests and benchmarks.
    int64_t KernelCalls() const { return m_kernelCalls; }

    int DataCount() const { return m_dataCount; }
    int FineCount() const { return m_fineCount; }
    const double* DataQ() const { return m_dataQ.data(); }
    const double* DataRefl() const { return m_dataRefl.data(); }
    const double* DataReflErr() const { return m_dataReflErr.data(); }
    const double* DataQErr() const { return m_dataQErr.size() ? m_dataQErr.data() : nullptr; }
    const double* DataSin() const { return m_dataSin.data(); }
    const double* DataSin2() const { return m_dataSin2.data(); }
    const double* SampleSin() const { return m_sampleSin.data(); }
    const double* SampleSin2() const { return m_sampleSin2.data(); }
    const double* SampleRefl() const { return m_sampleRefl.data(); }
    const double* CalcRefl() const { return m_calcRefl.data(); }
    const double* FineQ() const { return m_fineQ.data(); }
    const double* FineSin() const { return m_fineSin.data(); }
    const double* FineSin2() const { return m_fineSin2.data(); }
    const double* FineRefl() const { return m_fineRefl.data(); }
    double WaveNumber() const { return m_waveNumber; }
    float QSpreadFraction() const { return m_qSpreadFraction; }

    float m_normFactor = 1.0f;   // written by the search's normalisation moves
    double m_background = 0.0;   // added after normalisation and scale; the scored set's
    double m_chiSquare = 0.0;    // chi-square per point of the last scoring
    double m_figureOfMerit = 0.0;

private:
    bool QSpread(const FitSettings& settings);
    // The kernels' common preparation; false when the profile cannot be
    // computed (then R is filled with NaN).
    bool PrepareKernel(int K, double* R, int S);
    // The 13-sample weighted average of every window point into m_calcRefl.
    void CombineSamples();
    // Divides by `first` when normalising to the first point (the curve's
    // own first value, or the window's), applies the fitted factor, then
    // adds the background.
    void NormaliseAndScale(double* refl, int count, double first) const;
    // Normalises and scales m_calcRefl and forms the figures from it.
    double ScoreWindow();
    // WindowReflectivity from the kept block products; false when they
    // cannot answer.
    bool FastWindowReflectivity(const CEDP& edp);

    // Which curve the last scoring left in m_lastCurve, and what is kept.
    enum class Kept { None, Refused, Curve };
    Kept m_last = Kept::None;
    Kept m_kept = Kept::None;
    bool m_lastWasRescore = false;
    bool m_lastWasFast = false;
    std::unique_ptr<FastScoring> m_fast;
    AlignedArray<double, 16> m_lastCurve;
    AlignedArray<double, 16> m_keptCurve;

    double m_wavelength = 0.0;
    double m_waveNumber = 0.0;
    int32_t m_normalizeToFirstPoint = 0;
    int32_t m_fitNormFactor = 0;
    int32_t m_threadCount = 1;
    AlignedArray<double, 16> m_fineSin2;
    AlignedArray<double, 16> m_dataSin2;
    AlignedArray<double, 16> m_sampleSin2;
    AlignedArray<double, 16> m_sampleRefl;
    AlignedArray<double, 16> m_sampleSin;
    bool m_imposePositivity = false;
    float m_qSpreadFraction = 0.0f;
    AlignedArray<double, 16> m_dataQ;
    AlignedArray<double, 16> m_dataRefl;
    AlignedArray<double, 16> m_dataReflErr;
    AlignedArray<double, 16> m_dataQErr;
    AlignedArray<double, 16> m_dataSin;
    AlignedArray<double, 16> m_calcRefl;
    AlignedArray<double, 16> m_fineRefl;
    AlignedArray<double, 16> m_fineSin;
    AlignedArray<double, 16> m_fineQ;
    int32_t m_dataCount = 0;
    int32_t m_fineCount = 0;
    int32_t m_objectiveFunction = 0;
    bool m_chiSquareObjective = false;
    int64_t m_kernelCalls = 0;

    std::string m_setupError;
};

}  // namespace kelvane
