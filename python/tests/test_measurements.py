"""Several measurements of one sample fitted together from Python: the
polymer film's D2O and H2O contrasts under the solvent-fraction model."""

import numpy as np
import pytest

import kelvane
from conftest import DATA


def contrast(name):
    return kelvane.load(DATA / "measured" / name)


def test_two_contrasts_are_fitted_together(tmp_path):
    d2o, h2o = contrast("e361r.txt"), contrast("polymer-3contrast/e366r.txt")
    further = kelvane.Measurement(h2o.q, h2o.r, h2o.dr, substrate_sld=-0.56, background=1.5e-5)
    with kelvane.Fit(d2o.q, d2o.r, d2o.dr, folder=tmp_path / "run", seed=2, measurements=[further],
                     profile_model="solvent") as fit:
        assert fit.default_iterations % 2 == 0  # twice one curve's
        fit.run(600, progress=False)
        # the first half on one shared profile, the second with the fractions (kelvane-fit's staging)
        assert fit.figures.iteration == 299 and fit._options.ProfileModel == 1
        parts = fit.measurements()
        material, solvent = fit.boxes()
    assert len(parts) == 2
    for part, data in zip(parts, (d2o, h2o)):
        assert np.isfinite(part["chi_square"]) and part["chi_square"] > 0
        assert len(part["depth"]) == len(part["sld"]) and len(part["q"]) == len(part["r_fit"])
        assert part["q"][0] <= data.q[0] * 1.0001
    # each measurement ends at its own backing: D2O's refined from its edge, H2O's held
    assert parts[0]["sld"][-1] > 5.5
    assert parts[1]["substrate_sld"] == pytest.approx(-0.56, abs=1e-6)
    assert parts[1]["background"] == pytest.approx(1.5e-5)
    assert np.all((solvent >= 0) & (solvent <= 1)) and len(material) == len(solvent)


def test_a_bare_substrate_sees_only_the_layers(tmp_path):
    folder = "popc-bilayer-2contrast/"
    bilayer, bare = contrast(folder + "Si_D2O_HEPES_20mM_POPC_1h.dat"), contrast(folder + "Si_D2O_HEPES_20mM.dat")
    oxide = kelvane.Layer("superphase", thickness=11.0, sld=3.47, roughness=3)
    with kelvane.Fit(bilayer.q, bilayer.r, bilayer.dr, folder=tmp_path / "run", seed=1, layers=[oxide],
                     measurements=[kelvane.Measurement(bare.q, bare.r, bare.dr, film=False)]) as fit:
        fit.run(400, progress=False)
        film, substrate = fit.measurements()
        roughness = fit.figures.roughness
    # below the oxide at the window's top, past its interface's roughness, the bare substrate is its water alone
    below = substrate["depth"] > 11.0 + 4 * roughness
    assert np.allclose(substrate["sld"][below], substrate["substrate_sld"], atol=1e-4)
    assert np.ptp(film["sld"][below]) > 1.0  # the bilayer's boxes


def test_wrong_measurements_are_refused(tmp_path):
    d2o = contrast("e361r.txt")
    cases = [("not a measurement", [(d2o.q, d2o.r, d2o.dr)], TypeError),
             ("lengths", [kelvane.Measurement(d2o.q, d2o.r[:-1], d2o.dr)], ValueError),
             ("dq without its kind", [kelvane.Measurement(d2o.q, d2o.r, d2o.dr, dq=0.05 * d2o.q)], ValueError),
             ("background", [kelvane.Measurement(d2o.q, d2o.r, d2o.dr, background="auto")], ValueError),
             ("film", [kelvane.Measurement(d2o.q, d2o.r, d2o.dr, film="no")], ValueError)]
    for what, more, error in cases:
        with pytest.raises(error):
            kelvane.Fit(d2o.q, d2o.r, d2o.dr, folder=tmp_path / "run", measurements=more)
    with pytest.raises(ValueError, match="profile_model"):
        kelvane.Fit(d2o.q, d2o.r, d2o.dr, folder=tmp_path / "run", profile_model="mixed")


def test_a_known_layer_is_fitted_beside_the_boxes(tmp_path):
    d2o = contrast("e361r.txt")
    oxide = kelvane.Layer("superphase", thickness=(4, 20), sld=(2.5, 4.5), roughness=3)
    with kelvane.Fit(d2o.q, d2o.r, d2o.dr, folder=tmp_path / "run", seed=2, layers=[oxide]) as fit:
        fit.run(600, progress=False)
        (layer,) = fit.layers()
        depth, _ = fit.profile()
        # the slab lies in the window; the grid reaches four of its roughness above it
        assert fit.grid_start == fit.settings["LeftOffset"] + 12
    assert depth[0] == pytest.approx(-fit.grid_start)
    assert layer["side"] == "superphase"
    assert layer["thickness_range"] == (4, 20) and 4 <= layer["thickness"] <= 20
    assert 2.5 <= layer["sld"] <= 4.5
    assert layer["roughness"] == 3 and layer["roughness_range"] is None
    for bad in ({"side": "top"}, {"thickness": (20, 4)}, {"sld": "3.47"}):
        with pytest.raises(ValueError, match="layer"):
            kelvane.Fit(d2o.q, d2o.r, d2o.dr, folder=tmp_path / "bad",
                        layers=[kelvane.Layer(**{"side": "substrate", "thickness": 10, "sld": 3.47, **bad})])
