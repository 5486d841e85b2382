#pragma once
// The profile builder: turns a parameter set into the sampled complex
// refractive-index decrement (delta, beta) on a uniform depth grid, each
// interface smoothed by an error function of the common roughness.
//
// Media are numbered from the top: 0 the superphase, 1..N the boxes, N+1 the
// substrate; interface k separates medium k from k+1. Depth z = 0 is
// interface 0. All buffers are allocated once in Setup; builds allocate
// nothing and are bit-for-bit the same for any thread count.

#include <cstdint>
#include <string>

#include "KelvaneSettings.h"
#include "common/AlignedArray.h"
#include "profile/ParameterSet.h"

namespace kelvane {

class CParameterSet;
struct ProfileSums;

struct ProfilePoint {
    double re;
    double im;
};
static_assert(sizeof(ProfilePoint) == 16);

class CEDP {
public:
    // False when the grid cannot be sized or a buffer cannot be allocated;
    // the builder is then empty (no points) and safe to build with.
    bool Setup(const FitSettings& settings);
    // Grid points the settings ask for (PointsPerLengthUnit times the whole
    // total length), before any check that they fit an int.
    static double GridPoints(const FitSettings& settings);

    void MakeTranparentEDP(const CParameterSet& params);
    void MakeEDP(const CParameterSet& params);
    // Builds with whichever builder the absorption switch selects.
    void Build(const CParameterSet& params)
    {
        if (m_absorbing != 0)
            MakeEDP(params);
        else
            MakeTranparentEDP(params);
    }

    // Writes the profile text file, real part over `unit` (the value at the
    // deepest point, or FilmSLD's where the substrate's is 0) and the
    // imaginary part of an absorbing model over its value at the deepest
    // point; always answers 0, an unwritable file is skipped.
    int WriteProfile(const std::wstring& path, double unit) const;

    void SetThreadCount(int threads) { m_threadCount = threads < 1 ? 1 : threads; }
    int ThreadCount() const { return m_threadCount; }

    const ProfilePoint* Profile() const { return m_profile.data(); }
    const ProfilePoint* KernelProfile() const { return m_kernelProfile.data(); }
    const float* ZGrid() const { return m_zGrid.data(); }
    const float* InterfacePositions() const { return m_interfacePositions.data(); }
    int PointCount() const { return m_pointCount; }
    int BoxCount() const { return m_boxCount; }
    double StepSize() const { return m_stepSize; }
    double DensityScale() const { return m_densityScale; }
    double LambdaScale() const { return m_lambdaScale; }
    bool Absorbing() const { return m_absorbing != 0; }
    double BoxAbsorption() const { return m_boxAbsorption; }
    double SuperphaseAbsorption() const { return m_superphaseAbsorption; }
    double SubstrateAbsorption() const { return m_substrateAbsorption; }
    // A saved run may carry its own box absorption.
    void SetBoxAbsorption(double value) { m_boxAbsorption = value; }

private:
    // The team of one build: as many of the builder's threads as its work pays for.
    int BuildTeam(int interfaces) const;
    // Where the known layers leave the boxes room: the layers of the
    // superphase side fill the window from its top down to `top`, those of
    // the substrate side from `bottom` to its end, and the boxes `first` ..
    // `last` show between (a box interface under a layer has no step).
    struct BoxEnds {
        bool layersAbove = false, layersBelow = false;
        double top = 0.0, bottom = 0.0;
        int first = 1, last = 1;
        bool Covered(int k) const { return (layersAbove && k < first) || (layersBelow && k >= last); }
    };
    BoxEnds Ends(const CParameterSet& params) const;
    // Half of delta (beta) in box j (0 the superphase, n + 1 the substrate),
    // rounded to single precision: the steps are differences of these, exact
    // in double, so that the sum of a point's full steps does not depend on
    // the boxes between.
    double HalfLevel(const CParameterSet& params, int j) const;
    double HalfBetaLevel(const CParameterSet& params, int j) const;
    // Half the jump of delta at box interface k (0 under a known layer).
    double RealStep(const CParameterSet& params, int k, const BoxEnds& ends) const;
    // The absorption (beta) of box j, proportional to its density relative to the substrate's.
    double BoxBeta(const CParameterSet& params, int j) const;
    // Adds the known layers' interfaces to the built profile.
    void AddLayers(const CParameterSet& params, const BoxEnds& ends);
    // Roughness floor and erf scale shared by both builders.
    float ErfScale(const CParameterSet& params) const;
    double LayerBeta(const CParameterSet::Layer& layer) const;
    // What the lane sums of a build read and write; no imaginary steps for
    // the transparent builder.
    ProfileSums Sums(int interfaces, float erfScale, float d0, const double* imagSteps, double imagStart);

    AlignedArray<float, 64> m_interfacePositions;
    AlignedArray<double, 64> m_realSteps;
    AlignedArray<double, 64> m_imagSteps;
    AlignedArray<float, 64> m_zGrid;
    double m_densityScale = 0.0;
    double m_wavelength = 0.0;
    double m_stepSize = 0.0;
    double m_boxAbsorption = 0.0;
    double m_superphaseAbsorption = 0.0;
    double m_substrateAbsorption = 0.0;
    double m_lambdaScale = 0.0;
    int32_t m_pointCount = 0;
    uint32_t m_absorbing = 0;
    AlignedArray<ProfilePoint, 64> m_profile;
    AlignedArray<ProfilePoint, 64> m_kernelProfile;
    int32_t m_boxCount = 0;
    int m_threadCount = 1;
};

}  // namespace kelvane
