#pragma once
// The [[measurement]] tables of a settings file: several curves of one
// sample fitted together, each with its own data file (found relative to the
// settings file), media, resolution, scale and background.
//
//   ProfileModel = "solvent"
//   [[measurement]]
//   file = "d2o.dat"
//   SubstrateSLD = 6.36
//   [[measurement]]
//   file = "h2o.dat"
//   SubstrateSLD = -0.56
//   background = 2e-6
#include <optional>
#include <string>
#include <vector>

#include "DataFile.h"
#include "KelvaneDll.h"

namespace kelvane::fit {

struct MeasurementTable {
    std::string file;  // as the settings file gives it
    std::string path;  // where it is read: relative to the settings file's folder
    int line = 0;      // of the table in the settings file
    std::optional<double> superphase, substrate, solvent, resolution;
    std::optional<DqKind> dqKind;
    std::string background = "fit";  // fit, off or a value held fixed (its text)
    std::optional<double> scale;     // held at this; none: fitted
    int dataSet = -1;                // of a multi-set ORSO file
    bool film = true;                // false: the bare substrate, only the known layers
};

// The tables of `text` (the settings file `name`) in their order; none when
// it has no [[measurement]]. False with a message naming the line.
bool ReadMeasurementTables(const std::string& text, const std::string& name,
                           std::vector<MeasurementTable>& tables, std::string& error);

// The [[layer]] tables of `text`: known slabs beside the boxes, each value a
// number (held) or a [low, high] range (fitted from its middle).
//
//   [[layer]]
//   side = "superphase"     # or "substrate": the medium the layer lies on
//   thickness = [5, 25]
//   sld = [2.5, 4.2]
//   roughness = [1, 6]
//   solvent = 0             # the solvent-fraction model's; absorption too
//
// Records in the file's order (the library takes each side's in order of
// depth); false with a message naming the line.
bool ReadLayerTables(const std::string& text, const std::string& name, std::vector<KelvaneLayer>& layers,
                     std::string& error);

}  // namespace kelvane::fit
