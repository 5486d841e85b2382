#pragma once
// The model parameters of one fit as a value type: the normalised density of
// every medium, the fitted values with their search bounds, and the optional
// roughness, absorption factor and normalisation factor.
//
// Values are stored in double but every accessor passes them through single
// precision. Failures are answers: -1 from the int setters and float getters.

#include <cstdint>
#include <string>
#include <vector>

#include "KelvaneSettings.h"

namespace kelvane {

class CParameterSet {
public:
    CParameterSet() = default;  // empty; filled by assignment before use
    explicit CParameterSet(const FitSettings& settings);
    CParameterSet(const CParameterSet&) = default;
    // Member-wise; the annealer's per-iteration copy reuses the vectors'
    // storage, so it allocates nothing once the sizes match.
    CParameterSet& operator=(const CParameterSet&) = default;

    void SetDefaultBounds();
    // Every box between these densities (in FilmSLD) instead of the default -5 .. 5.
    void SetBoxBounds(double lower, double upper);

    float GetValue(int i) const;
    int SetValue(int i, float x);
    float GetLowerBound(int i) const;
    float GetUpperBound(int i) const;

    float GetRoughness() const;
    int SetRoughness(float x);
    float GetAbsorptionFactor() const;
    int SetAbsorptionFactor(float x);
    float GetNormFactor() const;
    int SetNormFactor(float x);

    float GetDensity(int i) const;
    int GetDensityCount() const;
    // True when the profile builders would build the same profile from both
    // sets: the same densities, roughness and absorption factor.
    bool SameProfile(const CParameterSet& other) const;
    void SetSuperphaseDensity(float x);
    void SetSubstrateDensity(float x);

    // The constant background b of the curve. It is not one of the indexed
    // values, so the saved file, the box moves and the indices keep their
    // layout; 0 and not fitted unless set up. A fitted b is held inside its
    // bounds; a b that is not fitted is set only by SetUpBackground.
    void SetUpBackground(bool fitted, double value, double lower, double upper);
    bool BackgroundFitted() const { return m_backgroundFitted; }
    double GetBackground() const { return m_background; }
    void SetBackground(double b);
    double BackgroundLowerBound() const { return m_backgroundLower; }
    double BackgroundUpperBound() const { return m_backgroundUpper; }
    // The substrate's density, fitted within bounds (in the unit of FilmSLD)
    // when set up so; held at its start otherwise. Like the background, it is
    // not an indexed value; the saved file holds it as every density.
    void SetUpSubstrate(bool fitted, double lower, double upper);
    bool SubstrateFitted() const { return m_substrateFitted; }
    // Moves a fitted substrate's density, held inside its bounds.
    void MoveSubstrate(double density);
    bool SubstrateInBounds(double density) const
    {
        return density >= m_substrateLower && density <= m_substrateUpper;
    }
    double SubstrateLowerBound() const { return m_substrateLower; }
    double SubstrateUpperBound() const { return m_substrateUpper; }
    // Sum over neighbouring boxes of their squared density difference, and of
    // their squared solvent-fraction difference where the boxes have one.
    double NeighbourDifferenceSquares() const;

    // Each box's solvent volume fraction in [0, 1] (the solvent-fraction
    // model), starting at 0; none unless set up.
    void SetUpSolvent();
    bool HasSolvent() const { return !m_solvent.empty(); }
    double GetSolvent(int i) const { return m_solvent[i]; }
    // Held inside [0, 1].
    void SetSolvent(int i, double phi);

    // The scale and background of each further measurement (0 .. count - 1),
    // each fitted within bounds or held. Not indexed values either.
    struct Term {
        bool scaleFitted = false;
        bool backgroundFitted = false;
        double scale = 1.0;
        double background = 0.0;
        double backgroundLower = 0.0;
        double backgroundUpper = 0.0;
        bool substrateFitted = false;  // the backing's density, in FilmSLD
        double substrate = 0.0;
        double substrateLower = 0.0;
        double substrateUpper = 0.0;
    };
    static constexpr double kScaleLower = 0.0, kScaleUpper = 10000.0;  // the norm factor's bounds
    void AddTerm(const Term& term) { m_terms.push_back(term); }
    int TermCount() const { return static_cast<int>(m_terms.size()); }
    // Fitted scales, backgrounds and backings over every further measurement,
    // and fitted layer values: what the term moves move.
    int FittedTermCount() const;
    const Term& GetTerm(int k) const { return m_terms[k]; }
    // Held inside the bounds; a held value does not move.
    void SetTermScale(int k, double scale);
    void SetTermBackground(int k, double background);
    void SetTermSubstrate(int k, double density);

    // A known slab beside the boxes: its thickness, density (in FilmSLD),
    // roughness and solvent fraction, each fitted within bounds or held, and
    // its absorption (in the unit of the media's). Its roughness is that of
    // its interface towards its medium; the one towards the boxes takes the
    // boxes' roughness. Superphase-side slabs lie above depth 0, substrate-side
    // ones below the last box, each side in order of depth.
    struct Layer {
        enum Quantity { kThickness, kDensity, kRoughness, kSolvent, kQuantities };
        bool superphaseSide = false;
        double value[kQuantities] = {};
        double lower[kQuantities] = {};
        double upper[kQuantities] = {};
        bool fitted[kQuantities] = {};
        double absorption = 0.0;
    };
    void AddLayer(const Layer& layer) { m_layers.push_back(layer); }
    int LayerCount() const { return static_cast<int>(m_layers.size()); }
    const Layer& GetLayer(int j) const { return m_layers[j]; }
    // Held inside the bounds; a held value does not move.
    void SetLayerValue(int j, int quantity, double x);
    // A measurement's view: layer j's density as given, without any bound.
    void SetViewLayerDensity(int j, double density) { m_layers[j].value[Layer::kDensity] = density; }
    // The views take the set's layers (the same count every time: no allocation).
    void CopyLayers(const CParameterSet& from) { m_layers = from.m_layers; }

    // The side values in one list, as the saved state keeps them: the solvent
    // fractions, then each further measurement's scale, background and backing,
    // then each layer's thickness, density, roughness and solvent fraction.
    void Sides(std::vector<double>& out) const;
    int SideCount() const
    {
        return static_cast<int>(m_solvent.size() + 3 * m_terms.size() + Layer::kQuantities * m_layers.size());
    }
    // Takes a saved list: the fitted values into their bounds, the held ones
    // kept; a list without solvent fractions (of one shared profile) leaves
    // them at their start. Why not when its length differs otherwise or a
    // value is not finite.
    std::string TakeSides(const std::vector<double>& sides);

    // A measurement's view of a set: the density of medium i (0 the
    // superphase, 1 .. n the boxes, n + 1 the substrate) stored as given, and
    // the profile terms and curve terms of the view, without any bound.
    void SetViewDensity(int i, double density) { m_densities[i] = static_cast<float>(density); }
    void SetViewTerms(float roughness, float absorptionFactor, float scale, double background);

    bool IsInitialised() const { return m_initialised; }
    int BoxCount() const { return m_boxCount; }
    int ParamCount() const { return m_paramCount; }
    int RoughnessIndex() const { return m_roughnessIndex; }
    int AbsorptionIndex() const { return m_absorptionIndex; }
    int NormIndex() const { return m_normIndex; }

private:
    bool ValidIndex(int i) const { return m_initialised && i >= 0 && i < m_paramCount; }
    // Stores x at index i when it lies strictly inside the bounds (double test).
    int SetStrictlyInside(int i, float x);

    std::vector<double> m_densities;
    std::vector<double> m_values;
    std::vector<double> m_upperBounds;
    std::vector<double> m_lowerBounds;
    int32_t m_boxCount = 0;
    bool m_initialised = false;
    bool m_roughnessFixed = false;
    bool m_hasAbsorptionFactor = false;
    bool m_hasNormFactor = false;
    int32_t m_paramCount = 0;
    int32_t m_roughnessIndex = -1;
    int32_t m_absorptionIndex = -1;
    int32_t m_normIndex = -1;
    float m_fixedRoughness = 0.0f;
    bool m_backgroundFitted = false;
    double m_background = 0.0;
    double m_backgroundLower = 0.0;
    double m_backgroundUpper = 0.0;
    bool m_substrateFitted = false;
    double m_substrateLower = 0.0;
    double m_substrateUpper = 0.0;
    std::vector<double> m_solvent;
    std::vector<Term> m_terms;
    std::vector<Layer> m_layers;
};

}  // namespace kelvane
