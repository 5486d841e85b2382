/*
 * Checks the records a caller hands in and turns them into the forms the fit works with. Each
 * reader returns an empty string on success or a message naming the first broken rule, so its
 * output may be used only when the message is empty. Sizes are checked before fields, and fields
 * before anything is derived from them. Further measurements reuse the option checks for their
 * background, and densities are rescaled to units of the film's SLD. A last step lengthens the
 * depth grid to make room for rough layers.
 */
#include "host/Options.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <locale>
#include <sstream>

#include "host/SettingsCheck.h"

namespace kelvane {

namespace {

// An empty range counts as all zero.
bool AllZero(const unsigned char* bytes, std::size_t count)
{
    return std::all_of(bytes, bytes + count, [](unsigned char b) { return b == 0; });
}

// Why a record that begins with its Size cannot be read by this version, or
// empty: too short, or longer with a tail that is not all zeros.
template <typename Record>
std::string RecordSizeProblem(const Record& given)
{
    // The size this library was built with is the yardstick. A shorter record is refused here,
    // unlike in ReadOptions, which accepts older and shorter ones.
    constexpr std::size_t known = sizeof(Record);
    if (given.Size < known)
        return "Size is " + std::to_string(given.Size) + ", less than the record's " + std::to_string(known) +
               " bytes";
    // The first condition guards the second: the tail's length is worked out only once Size is
    // known to exceed the record, so the subtraction cannot wrap round.
    if (given.Size > known && !AllZero(reinterpret_cast<const unsigned char*>(&given) + known, given.Size - known))
        return "a record of a newer version (" + std::to_string(given.Size) +
               " bytes) sets fields this library does not have";
    return {};
}

}  // namespace

// A null pointer means the defaults. Messages about the size leave the output at its defaults, but
// when CheckOptions refuses the values they have already been copied, so a caller must look at the
// message before using them.
std::string ReadOptions(const KelvaneOptions* given, KelvaneOptions& options)
{
    // Resetting first matters for older, shorter records: the copy below covers only the bytes
    // they have, and later fields keep the defaults set here.
    options = KelvaneOptions{};
    if (given == nullptr)
        return {};
    const auto* bytes = reinterpret_cast<const unsigned char*>(given);
    const uint32_t size = given->Size;
    // A zeroed record is taken as "all defaults", though its Size was never set. If a field within
    // the first version's bytes is set, the caller forgot Size, and guessing how much to read
    // could miss options, hence the message. The record must be at least kFirstOptionsSize bytes
    // long even here.
    if (size == 0) {
        if (AllZero(bytes, kFirstOptionsSize))
            return {};
        return "KelvaneOptions.Size is 0: set it to sizeof(KelvaneOptions) (" + std::to_string(sizeof(KelvaneOptions)) +
               " bytes in this version)";
    }
    if (size < kFirstOptionsSize)
        return "KelvaneOptions.Size is " + std::to_string(size) + ", less than any version of the record (at least " +
               std::to_string(kFirstOptionsSize) + " bytes)";
    // A longer record is accepted as long as the fields unknown here are zero, since then nothing
    // the caller asked for is lost.
    if (size > sizeof(KelvaneOptions) && !AllZero(bytes + sizeof(KelvaneOptions), size - sizeof(KelvaneOptions)))
        return "KelvaneOptions of a newer version (" + std::to_string(size) + " bytes) sets options this library (" +
               std::to_string(sizeof(KelvaneOptions)) + " bytes) does not have";
    // The smaller of the two sizes keeps the copy inside both records: a shorter one is not read
    // past its end, a longer one does not overrun the output.
    std::memcpy(&options, given, std::min<std::size_t>(size, sizeof(KelvaneOptions)));
    // The copy brought in the caller's Size, which may be that of another version; the record now
    // has this version's layout.
    options.Size = sizeof(KelvaneOptions);
    return CheckOptions(options);
}

// Looks only at the options record. Rules that also need the fit's SLDs are in
// CheckSubstrateBounds and CheckBoxBounds.
std::string CheckOptions(const KelvaneOptions& o)
{
    std::ostringstream why;
    // The classic locale keeps a decimal point and no digit grouping in messages, whatever the
    // program's global locale is.
    why.imbue(std::locale::classic());
    // NaN makes every ordered comparison false, so a test such as x < 0 alone would let it
    // through. Range tests therefore ask for a finite number first, or are written as the negation
    // of the wanted order.
    auto number = [](double x) { return std::isfinite(x); };
    // One chain, so the first broken rule is the only one reported, and later tests may build on
    // earlier ones: a fitted background's start is compared with its bounds only after these are
    // known to be in order. Bounds of 0 and 0 mean the defaults, while 0 and 1e-5 are refused
    // because a background's lower bound must be positive. The three move percentages are added in
    // 64 bits, so huge values cannot overflow into a small sum; 50, 40 and 20 make 110 and fail.
    if (o.FastScoring != 0 && o.FastScoring != 1)
        why << "KelvaneOptions.FastScoring is " << o.FastScoring << ": it must be 0 or 1";
    else if (o.Spare != 0)
        why << "KelvaneOptions.Spare must be 0";
    else if (o.Spare2 != 0)
        why << "KelvaneOptions.Spare2 must be 0";
    else if (o.Sample != 0 && o.Sample != 1)
        why << "KelvaneOptions.Sample is " << o.Sample << ": it must be 0 or 1";
    else if (o.Sample == 1 && o.Objective != 1)
        why << "KelvaneOptions.Sample 1 needs Objective 1: the likelihood it samples is that of the plain chi-square";
    else if (o.KeepModel != 0 && o.KeepModel != 1)
        why << "KelvaneOptions.KeepModel is " << o.KeepModel << ": it must be 0 or 1";
    else if (o.BackgroundMode < 0 || o.BackgroundMode > 2)
        why << "KelvaneOptions.BackgroundMode is " << o.BackgroundMode << "; it must be 0 (none), 1 (fitted) or 2 (fixed)";
    else if (!number(o.Background) || o.Background < 0)
        why << "KelvaneOptions.Background is " << o.Background << "; it must be a finite number of at least 0";
    else if (!number(o.BackgroundLower) || !number(o.BackgroundUpper) || o.BackgroundLower < 0 ||
             o.BackgroundUpper < 0 || ((o.BackgroundLower != 0 || o.BackgroundUpper != 0) &&
                                       !(o.BackgroundLower > 0 && o.BackgroundLower < o.BackgroundUpper)))
        why << "KelvaneOptions.BackgroundLower and BackgroundUpper are " << o.BackgroundLower << " and "
            << o.BackgroundUpper << "; give both as 0 (the defaults) or as 0 < lower < upper";
    else if (o.BackgroundMode == 1 && o.Background != 0 &&
             !(o.Background >= BackgroundLower(o) && o.Background <= BackgroundUpper(o)))
        why << "KelvaneOptions.Background " << o.Background << " lies outside its bounds " << BackgroundLower(o)
            << " .. " << BackgroundUpper(o);
    else if (!number(o.Smoothness) || o.Smoothness < 0)
        why << "KelvaneOptions.Smoothness is " << o.Smoothness << "; it must be a finite number of at least 0";
    else if (o.BackgroundMovePercent < 0 || o.BackgroundMovePercent > 100)
        why << "KelvaneOptions.BackgroundMovePercent is " << o.BackgroundMovePercent << "; it must be 0 .. 100";
    else if (!number(o.BoxSldLower) || !number(o.BoxSldUpper) ||
             ((o.BoxSldLower != 0 || o.BoxSldUpper != 0) && !(o.BoxSldLower < o.BoxSldUpper)))
        why << "KelvaneOptions.BoxSldLower and BoxSldUpper are " << o.BoxSldLower << " and " << o.BoxSldUpper
            << "; give both as 0 (the defaults) or as finite numbers with lower < upper";
    else if (o.Objective != 0 && o.Objective != 1)
        why << "KelvaneOptions.Objective is " << o.Objective << "; it must be 0 (the settings' selector) or 1 (chi-square)";
    else if (o.Replicas < 0 || o.Replicas > kMaxReplicas)
        why << "KelvaneOptions.Replicas is " << o.Replicas << "; it must be 0 .. " << kMaxReplicas;
    else if (o.RunMovePercent < 0 || o.LevelMovePercent < 0 || o.GradientMovePercent < 0 ||
             int64_t{o.RunMovePercent} + o.LevelMovePercent + o.GradientMovePercent > 100)
        why << "KelvaneOptions.RunMovePercent, LevelMovePercent and GradientMovePercent are " << o.RunMovePercent
            << ", " << o.LevelMovePercent << " and " << o.GradientMovePercent
            << "; each must be at least 0 and together at most 100";
    else if (o.ExchangeInterval < 0)
        why << "KelvaneOptions.ExchangeInterval is " << o.ExchangeInterval << "; it must be at least 0 (0: "
            << kDefaultExchangeInterval << ")";
    else if (o.SubstrateMode != 0 && o.SubstrateMode != 1)
        why << "KelvaneOptions.SubstrateMode is " << o.SubstrateMode << "; it must be 0 (held) or 1 (fitted)";
    else if (o.SubstrateMovePercent < 0 || o.SubstrateMovePercent > 100)
        why << "KelvaneOptions.SubstrateMovePercent is " << o.SubstrateMovePercent << "; it must be 0 .. 100";
    else if (o.SubstrateMode == 0 && (o.SubstrateLower != 0 || o.SubstrateUpper != 0 || o.SubstrateMovePercent != 0))
        why << "KelvaneOptions.SubstrateLower, SubstrateUpper and SubstrateMovePercent are for a fitted substrate; "
               "with SubstrateMode 0 they must be 0";
    else if (o.SubstrateMode == 1 && !(number(o.SubstrateLower) && number(o.SubstrateUpper) &&
                                       o.SubstrateLower < o.SubstrateUpper && o.SubstrateLower != 0 &&
                                       o.SubstrateUpper != 0))
        why << "KelvaneOptions.SubstrateLower and SubstrateUpper are " << o.SubstrateLower << " and "
            << o.SubstrateUpper << "; a fitted substrate needs finite bounds, neither 0, with lower < upper";
    else if (o.ProfileModel != 0 && o.ProfileModel != 1)
        why << "KelvaneOptions.ProfileModel is " << o.ProfileModel
            << "; it must be 0 (one SLD profile) or 1 (material SLD and solvent fraction)";
    else if (o.SolventMovePercent < 0 || o.SolventMovePercent > 100)
        why << "KelvaneOptions.SolventMovePercent is " << o.SolventMovePercent << "; it must be 0 .. 100";
    else if (o.SolventGiven != 0 && o.SolventGiven != 1)
        why << "KelvaneOptions.SolventGiven is " << o.SolventGiven << "; it must be 0 (the backing's SLD) or 1";
    else if (o.MeasurementMovePercent < 0 || o.MeasurementMovePercent > 100)
        why << "KelvaneOptions.MeasurementMovePercent is " << o.MeasurementMovePercent << "; it must be 0 .. 100";
    else if (!number(o.SolventSLD) || (o.SolventGiven == 0 && o.SolventSLD != 0))
        why << "KelvaneOptions.SolventSLD is " << o.SolventSLD
            << "; it must be finite, and 0 unless SolventGiven is 1";
    else if (o.ProfileModel == 0 && (o.SolventMovePercent != 0 || o.SolventGiven != 0))
        why << "KelvaneOptions.SolventMovePercent and SolventGiven are for ProfileModel 1; with 0 they must be 0";
    // Still empty when no branch was taken, which is how success is told.
    return why.str();
}

// Needs the settings' SLD beside the options, so it cannot be part of CheckOptions. A held
// substrate passes at once.
std::string CheckSubstrateBounds(const KelvaneOptions& o, double substrateSld)
{
    // Bounds of 1.5 .. 2.5 accept 2.07 but not 1.5 itself, and -1 .. 3 fail for any SLD because 0
    // lies between them. A NaN SLD fails the comparisons and is refused too.
    if (o.SubstrateMode == 0 || (substrateSld > o.SubstrateLower && substrateSld < o.SubstrateUpper &&
                                 (o.SubstrateLower > 0 || o.SubstrateUpper < 0)))
        return {};
    std::ostringstream why;
    why.imbue(std::locale::classic());
    why << "SubstrateSLD " << substrateSld << " must lie strictly inside the fitted substrate's bounds "
        << "KelvaneOptions.SubstrateLower " << o.SubstrateLower << " .. SubstrateUpper " << o.SubstrateUpper
        << ", which must not take in 0 (the profile is handed out relative to the substrate)";
    return why.str();
}

// Both bounds 0 stand for the defaults and are not compared with the film here. One bound of 0 is
// a real bound: with 0 .. 5, a film of 5 is refused because the start must lie strictly inside.
std::string CheckBoxBounds(const KelvaneOptions& o, double filmSld)
{
    if ((o.BoxSldLower == 0 && o.BoxSldUpper == 0) || (filmSld > o.BoxSldLower && filmSld < o.BoxSldUpper))
        return {};
    std::ostringstream why;
    why.imbue(std::locale::classic());
    why << "FilmSLD " << filmSld << ", where every box starts, lies outside the boxes' bounds KelvaneOptions.BoxSldLower "
        << o.BoxSldLower << " .. BoxSldUpper " << o.BoxSldUpper;
    return why.str();
}

// Returns the bound in force, with 0 read as "not given". CheckOptions admits the two bounds only
// as both 0 or both positive, so a given bound is not paired with a default one in checked
// options.
double BackgroundLower(const KelvaneOptions& o)
{
    return o.BackgroundLower != 0 ? o.BackgroundLower : kDefaultBackgroundLower;
}

double BackgroundUpper(const KelvaneOptions& o)
{
    return o.BackgroundUpper != 0 ? o.BackgroundUpper : kDefaultBackgroundUpper;
}

// Expects options that have passed CheckOptions, since the square root needs bounds whose product
// is not negative.
double StartBackground(const KelvaneOptions& o)
{
    if (o.BackgroundMode == 0)
        return 0.0;
    // A fixed background is taken as it stands, even 0. For a fitted one 0 means that no start was
    // given.
    if (o.BackgroundMode == 2 || o.Background != 0)
        return o.Background;
    // The geometric mean is the middle on a logarithmic scale: bounds 1e-10 and 1e-6 start at
    // 1e-8, where the plain average would start near the upper one, at about 5e-7.
    return std::sqrt(BackgroundLower(o) * BackgroundUpper(o));
}

// Builds one source for each record, in array order. If a record is refused, those before it are
// already in the output, so that list is not usable after a message. FilmSLD must not be 0, as
// SLDs are divided by it.
std::string ReadMeasurements(const KelvaneMeasurement* records, int count, const FitSettings& settings,
                             std::vector<Measurements::Source>& out)
{
    out.clear();
    if (count == 0)
        return {};
    // The limit is one below kMaxMeasurements because the fit's own settings already make one
    // measurement. A null array is fine for a count of 0, which has returned above.
    if (count < 0 || count > kMaxMeasurements - 1 || records == nullptr)
        return "KelvaneInitMeasurements takes 0 .. " + std::to_string(kMaxMeasurements - 1) +
               " further measurements in a non-null array; it was given " + std::to_string(count) +
               (records == nullptr ? " and a null array" : "");
    for (int k = 0; k < count; ++k) {
        // The message gives both countings: the first record is "measurement 1", matching the
        // "Measurement1." keys of ModelText, and element 0 of the array.
        const std::string which = "measurement " + std::to_string(k + 1) + " (KelvaneMeasurement " +
                                  std::to_string(k) + " of the array): ";
        const KelvaneMeasurement& m = records[k];
        if (const std::string problem = RecordSizeProblem(m); !problem.empty())
            return which + problem;
        std::ostringstream why;
        why.imbue(std::locale::classic());
        // As in CheckOptions, the first broken rule ends the chain. The backing's bounds are
        // checked together with its SLD here, because this record holds both.
        if (m.Spare != 0)
            why << "Spare must be 0";
        else if (m.FitNormFactor != 0 && m.FitNormFactor != 1)
            why << "FitNormFactor is " << m.FitNormFactor << "; it must be 0 (held) or 1 (fitted)";
        else if (!std::isfinite(m.Scale) || m.Scale < 0 || m.Scale > CParameterSet::kScaleUpper)
            why << "Scale is " << m.Scale << "; it must be 0 (meaning 1) .. " << CParameterSet::kScaleUpper;
        else if (m.SolventGiven != 0 && m.SolventGiven != 1)
            why << "SolventGiven is " << m.SolventGiven << "; it must be 0 (the backing's SLD) or 1";
        else if (!std::isfinite(m.SolventSLD) || (m.SolventGiven == 0 && m.SolventSLD != 0))
            why << "SolventSLD is " << m.SolventSLD << "; it must be finite, and 0 unless SolventGiven is 1";
        else if (m.FilmAbsent != 0 && m.FilmAbsent != 1)
            why << "FilmAbsent is " << m.FilmAbsent << "; it must be 0 (the film is there) or 1";
        else if (m.SubstrateMode != 0 && m.SubstrateMode != 1)
            why << "SubstrateMode is " << m.SubstrateMode << "; it must be 0 (held) or 1 (fitted)";
        else if (m.SubstrateMode == 0 && (m.SubstrateLower != 0 || m.SubstrateUpper != 0))
            why << "SubstrateLower and SubstrateUpper are for a fitted backing; with SubstrateMode 0 they must be 0";
        else if (m.SubstrateMode == 1 &&
                 !(std::isfinite(m.SubstrateLower) && std::isfinite(m.SubstrateUpper) &&
                   m.SubstrateLower < m.SubstrateSLD && m.SubstrateSLD < m.SubstrateUpper &&
                   (m.SubstrateLower > 0 || m.SubstrateUpper < 0)))
            why << "SubstrateLower and SubstrateUpper are " << m.SubstrateLower << " and " << m.SubstrateUpper
                << "; a fitted backing needs finite bounds with SubstrateSLD " << m.SubstrateSLD
                << " strictly inside them, clear of 0";
        if (const std::string problem = why.str(); !problem.empty())
            return which + problem;
        // the background as the options record has it, checked by the same rules
        KelvaneOptions background{};
        background.BackgroundMode = m.BackgroundMode;
        background.Background = m.Background;
        background.BackgroundLower = m.BackgroundLower;
        background.BackgroundUpper = m.BackgroundUpper;
        // CheckOptions words its messages for the options record. Cutting out the prefix turns
        // "KelvaneOptions.Background is -1" into "Background is -1", which is the field's name in
        // this record too. Each pass shortens the text, so the loop ends.
        if (std::string problem = CheckOptions(background); !problem.empty()) {
            const std::string prefix = "KelvaneOptions.";
            for (std::size_t at; (at = problem.find(prefix)) != std::string::npos;)
                problem.erase(at, prefix.size());
            return which + problem;
        }
        Measurements::Source source;
        FitSettings& s = source.settings;
        // The base settings are copied first and then overwritten with what belongs to this
        // measurement. Whatever is not assigned below, such as FilmSLD and FilmLength, stays
        // common to all measurements; copying later would wipe out the measurement's own values.
        s = settings;
        s.QValues = m.QValues;
        s.ReflValues = m.ReflValues;
        s.ReflErrors = m.ReflErrors;
        s.QErrors = m.QErrors;
        s.DataCount = m.DataCount;
        s.SuperphaseSLD = m.SuperphaseSLD;
        s.SubstrateSLD = m.SubstrateSLD;
        s.SuperphaseAbsorption = m.SuperphaseAbsorption;
        s.SubstrateAbsorption = m.SubstrateAbsorption;
        s.QSpreadPercent = m.QSpreadPercent;
        s.LowQCut = m.LowQCut;
        s.HighQCut = m.HighQCut;
        s.FitNormFactor = 1;  // the view carries the scale, fitted or held
        // Runs on the merged settings, so the measurement's data and media are checked together
        // with the film they are used with.
        if (std::string problem = CheckSettings(&s); !problem.empty())
            return which + problem;
        // The flag travels with the value because 0 is a possible SLD and cannot by itself mean
        // "not given".
        source.solventGiven = m.SolventGiven == 1;
        source.solventSld = m.SolventSLD;
        source.filmAbsent = m.FilmAbsent == 1;
        CParameterSet::Term& t = source.term;
        t.scaleFitted = m.FitNormFactor == 1;
        // A zeroed record would otherwise multiply the curve by 0, so 0 is read as a scale of 1.
        t.scale = m.Scale != 0 ? m.Scale : 1.0;
        t.backgroundFitted = m.BackgroundMode == 1;
        // The bounds and the start come from the same helpers as those of the options, so zeros
        // take the same defaults. They are filled in even when the background is not fitted.
        t.backgroundLower = BackgroundLower(background);
        t.backgroundUpper = BackgroundUpper(background);
        t.background = StartBackground(background);
        // SLDs in a term are in units of the film's: a backing of 2 with a film of 4 becomes 0.5.
        t.substrate = m.SubstrateSLD / settings.FilmSLD;
        t.substrateFitted = m.SubstrateMode == 1;
        if (t.substrateFitted) {
            // Dividing by a negative FilmSLD reverses the order: bounds 1 .. 3 with a film of -2
            // become -0.5 and -1.5, and min and max make them -1.5 .. -0.5 again.
            const double a = m.SubstrateLower / settings.FilmSLD, b = m.SubstrateUpper / settings.FilmSLD;
            t.substrateLower = std::min(a, b);
            t.substrateUpper = std::max(a, b);
        }
        out.push_back(source);
    }
    return {};
}

// Turns each record into a layer in array order, then checks the stack as a whole. After a message
// the output may hold some or all of the layers and must not be used. FilmSLD must not be 0, as
// densities are divided by it.
std::string ReadLayers(const KelvaneLayer* records, int count, const FitSettings& settings,
                       const KelvaneOptions& options, std::vector<CParameterSet::Layer>& out)
{
    using L = CParameterSet::Layer;
    out.clear();
    if (count == 0)
        return {};
    // Layers have no counterpart in the base settings, so the full kMaxLayers may be given here.
    if (count < 0 || count > kMaxLayers || records == nullptr)
        return "KelvaneInitModel takes 0 .. " + std::to_string(kMaxLayers) +
               " known layers in a non-null array; it was given " + std::to_string(count) +
               (records == nullptr ? " and a null array" : "");
    for (int j = 0; j < count; ++j) {
        const std::string which = "layer " + std::to_string(j) + " (KelvaneLayer " + std::to_string(j) +
                                  " of the array): ";
        const KelvaneLayer& given = records[j];
        if (const std::string problem = RecordSizeProblem(given); !problem.empty())
            return which + problem;
        if (given.Side != 0 && given.Side != 1)
            return which + "Side is " + std::to_string(given.Side) + "; it must be 0 (substrate) or 1 (superphase)";
        if (!std::isfinite(given.Absorption) || given.Absorption < 0)
            return which + "Absorption must be a finite number >= 0";
        L layer;
        layer.superphaseSide = given.Side == 1;
        layer.absorption = given.Absorption;
        // The four quantities share one set of rules. The table gives the name, the three members
        // and the permitted range for each, and its order must match the indices of the layer's
        // arrays.
        for (int q = 0; q < L::kQuantities; ++q) {
            const LayerField& f = kLayerFields[q];
            const double value = given.*f.value, lower = given.*f.lower, upper = given.*f.upper;
            std::ostringstream why;
            why.imbue(std::locale::classic());
            // Only both bounds at 0 mean held. A thickness with bounds 0 and 30 is a fitted one,
            // provided 0 is within the permitted range.
            const bool held = lower == 0 && upper == 0;
            // The value is checked first, held or fitted. For a range, the start may sit on a
            // bound: 10 with bounds 10 .. 30 passes, but equal bounds do not, as lower must be
            // below upper.
            if (!std::isfinite(value) || value < f.least || value > f.most)
                why << f.name << " is " << value << "; it must be " << f.least << " .. " << f.most;
            else if (!held && !(std::isfinite(lower) && std::isfinite(upper) && lower < upper && lower <= value &&
                                value <= upper && lower >= f.least && upper <= f.most))
                why << f.name << "Lower and " << f.name << "Upper are " << lower << " and " << upper << "; a fitted "
                    << f.name << " needs lower < upper within " << f.least << " .. " << f.most << " with " << f.name
                    << " " << value << " between them (both 0: held at " << f.name << ")";
            if (const std::string problem = why.str(); !problem.empty())
                return which + problem;
            // densities as the boxes': in FilmSLD, whose sign may turn the bounds round
            const double unit = q == L::kDensity ? settings.FilmSLD : 1.0;
            // The limits above apply to the caller's numbers, so the division has to come after
            // them. A density of 3 with a FilmSLD of 2 is stored as 1.5; the other quantities are
            // divided by 1.
            layer.value[q] = value / unit;
            // A held quantity keeps two bounds of 0, which ModelText recognises by lower not being
            // below upper.
            layer.lower[q] = std::min(lower / unit, upper / unit);
            layer.upper[q] = std::max(lower / unit, upper / unit);
            // under one shared profile a solvent fraction means nothing
            layer.fitted[q] = !held && (q != L::kSolvent || options.ProfileModel == 1);
        }
        out.push_back(layer);
    }
    // the layers lie inside the window, and the boxes need some of it
    double thickest = 0.0;
    // Takes the worst case, because the fit may move a thickness up to its upper bound: a layer
    // held at 20 and one fitted in 10 .. 30 count as 50.
    for (const CParameterSet::Layer& l : out)
        thickest += l.fitted[L::kThickness] ? l.upper[L::kThickness] : l.value[L::kThickness];
    // Written as a negation so that a sum equal to FilmLength, which leaves the boxes nothing, is
    // refused, and so is a NaN.
    if (!(thickest < settings.FilmLength)) {
        std::ostringstream why;
        why.imbue(std::locale::classic());
        why << "the known layers at their thickest span " << thickest << " of the window FilmLength "
            << settings.FilmLength << ": the layers lie in the window beside the boxes, which need some of it";
        return why.str();
    }
    return {};
}

// Changes the settings in place and adds to what is there, so a second call would widen the grid
// again. ModelText records both LeftOffset and TotalLength, so texts to be compared must be made
// at the same stage, before or after this step.
void WidenGridForLayers(FitSettings& s, const std::vector<CParameterSet::Layer>& layers)
{
    using L = CParameterSet::Layer;
    // Index 0 is the substrate side and 1 the superphase side, as in the records' Side.
    double roughest[2] = {0.0, 0.0};
    bool side[2] = {false, false};
    for (const L& l : layers) {
        const int k = l.superphaseSide ? 1 : 0;
        side[k] = true;
        // A fitted roughness counts with its upper bound, so the grid still has room when the fit
        // reaches it.
        roughest[k] = std::max(roughest[k], l.fitted[L::kRoughness] ? l.upper[L::kRoughness] : l.value[L::kRoughness]);
    }
    // the layers lie in the window; an interface towards a medium reaches its
    // full step within four of its roughness
    const double below = side[0] ? std::ceil(4.0 * roughest[0]) : 0.0;
    // Rounded up to whole units: a roughness of 3.3 needs 13.2 and gets 14. A side without layers
    // adds nothing.
    const double above = side[1] ? std::ceil(4.0 * roughest[1]) : 0.0;
    // Leaves the settings untouched, and TotalLength unrounded, when there are no layers or their
    // roughness is 0.
    if (below == 0.0 && above == 0.0)
        return;
    // A TotalLength of 0 or less means it was not given, so the length is put together from its
    // parts. This must happen before LeftOffset grows, or the superphase side's room would be
    // counted twice.
    const double length = s.TotalLength > 0.0 ? s.TotalLength : KELVANE_GRID_MARGIN + s.LeftOffset + s.FilmLength;
    s.LeftOffset += above;
    // With 8 above and 14 below, a length of 150.7 becomes 150 + 8 + 14 = 172, while a LeftOffset
    // of 20 becomes 28. Only the superphase side's share shifts the offset; the substrate side's
    // lengthens the far end.
    s.TotalLength = std::trunc(length) + above + below;
}

}  // namespace kelvane
