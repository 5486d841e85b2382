// The accumulation of one block of grid points, in lanes. Included once by
// each per-instruction-set file, after common/simd/Lanes.h. Per point, the
// operations are those of the scalar sum: a = (z - x_k) s in single
// precision; above 6 the full step (exact in double), above -6 the erf share
// (its products in single precision, widened; a share of 2 is the full step),
// added in double, interface by interface.

namespace kelvane::KELVANE_SIMD_NS {
namespace {

constexpr float kErfCut = 6.0f;

void ProfileBlock(const ProfileSums& in, int first, int count)
{
    NF z;
    for (int i = 0; i < kLanes; ++i)
        z[i] = in.z[first + (i < count ? i : count - 1)];  // spare lanes repeat the last point
    const bool absorbing = in.imagSteps != nullptr;
    const NF scale = Set1F(in.erfScale), one = Set1F(1.0f);
    const D upper = Splat(kErfCut), lower = Splat(-kErfCut), zero = Splat(0.0);
    D re = Splat(static_cast<double>(in.d0));
    D im = Splat(in.imagStart);
    for (int k = 0; k < in.interfaces; ++k) {
        const NF a = (z - Set1F(in.x[k])) * scale;
        const D wide = Widen(a);  // exact, so the cuts compare as in single precision
        const M reached = wide > lower;
        // Interface depths never decrease with k (FilmLength >= -7, which the
        // settings check demands), so a never grows with k: once no point of the
        // block reaches this interface, none reaches a later one.
        if (!Any(reached))
            break;
        const M full = wide > upper;
        const double stepRe = in.realSteps[k];
        const double stepIm = absorbing ? in.imagSteps[k] : 0.0;
        D addRe = Splat(2.0 * stepRe);
        D addIm = absorbing ? Splat(2.0 * stepIm) : zero;
        if (Any(reached & ~full)) {
            const NF share = ErfF(a) + one;
            // a share of exactly 2 is the full step: the exact one, so that
            // it telescopes with its neighbours' as beyond the cut
            const D wideShare = Widen(share);
            const M whole = full | (wideShare == Splat(2.0));
            addRe = Select(whole, addRe, Widen(share * Set1F(static_cast<float>(stepRe))));
            if (absorbing)
                addIm = Select(whole, addIm, Widen(share * Set1F(static_cast<float>(stepIm))));
        }
        re = Select(reached, re + addRe, re);
        if (absorbing)
            im = Select(reached, im + addIm, im);
    }
    for (int i = 0; i < count; ++i) {
        double* p = in.profile + 2 * (first + i);
        double* kp = in.kernel + 2 * (first + i);
        p[0] = Lane(re, i);
        kp[0] = 2.0 * Lane(re, i);
        if (absorbing) {
            p[1] = Lane(im, i);
            kp[1] = 2.0 * Lane(im, i);
        } else {
            kp[1] = 0.0;
        }
    }
}

}  // namespace

const ProfileLanes kProfileLanes = {kLanes, &ProfileBlock};

}  // namespace kelvane::KELVANE_SIMD_NS
