"""Conformer ensembles from Python: construction from coordinates and multi-frame XYZ
files, Boltzmann weights (analytic values), diagnostics, weighted statistics, their
text forms and the refusals."""

import math

import numpy as np
import pytest

quelix = pytest.importorskip("quelix")
from conftest import WATER_COORDS as WATER_A, WATER_XYZ, water_xyz

KT = 3.166811563455608e-6 * 298.15
WATER_B = [[0.0, 0.0, 0.12], [0.0, 0.76, -0.47], [0.0, -0.76, -0.47]]


def two_waters(**kw):
    return quelix.ConformerEnsemble.from_coordinates([WATER_A, WATER_B], ["O", 1, "h"], **kw)


def test_from_coordinates_and_accessors():
    ens = two_waters(energies=[-76.0, -76.0 + KT])
    assert (ens.n_conformers(), len(ens), ens.n_atoms()) == (2, 2, 3)
    assert ens.elements() == ["O", "H", "h"]
    assert ens.atomic_numbers() == [8, 1, 1]
    assert ens.is_ghost() == [False, False, False]
    assert repr(ens) == "ConformerEnsemble(n_conformers=2, n_atoms=3)"
    xyz = ens.coordinates()
    assert isinstance(xyz[0], np.ndarray) and xyz[0].shape == (3, 3)
    assert np.allclose(xyz[1], WATER_B, atol=1e-14)
    assert np.allclose(ens.coordinates_bohr()[0], np.array(WATER_A) * 1.8897261245650618, atol=1e-14)
    # The same positions the XYZ reader stores for the same numbers.
    mol = quelix.Molecule.from_xyz_string(WATER_XYZ)
    assert ens.molecule(0).coords_bohr() == mol.coords_bohr()
    assert len(ens.molecules()) == 2
    assert ens.energies() == [-76.0, -76.0 + KT]
    # NumPy input serves too.
    again = quelix.ConformerEnsemble.from_coordinates(np.array([WATER_A]), np.array([8, 1, 1]).tolist())
    assert again.n_conformers() == 1


def test_weights_of_energies_zero_and_kt_are_analytic():
    w = quelix.boltzmann_weights([0.0, KT])
    e = math.exp(-1.0)
    assert w.weights[0] == pytest.approx(1 / (1 + e), rel=1e-14)
    assert w.weights[1] == pytest.approx(e / (1 + e), rel=1e-14)
    assert w.partition_function == pytest.approx(1 + e, rel=1e-14)
    assert (w.min_index, w.temperature_k, len(w)) == (0, 298.15, 2)
    assert w.kt_hartree == pytest.approx(KT, rel=1e-15)
    assert repr(w) == f"BoltzmannWeights(n=2, T=298.15 K, max_weight={1 / (1 + e):.6f})"
    d = w.diagnostics()
    assert (d.n_within_kt, d.n_within_2kt, d.n_within_5kt) == (2, 2, 2)


def test_single_and_equal_energy_ensembles():
    one = quelix.ConformerEnsemble.from_coordinates([WATER_A], ["O", "H", "H"], energies=[-76.0])
    w = one.boltzmann_weights()
    assert (w.weights, w.partition_function, w.relative_energies) == ([1.0], 1.0, [0.0])
    d = one.diagnostics()
    assert (d.max_weight, d.effective_n_conformers) == (1.0, 1.0)
    assert d.verdict == "single conformer supplied: this is a single-point result, not an ensemble average"
    assert quelix.weighted_stats([3.5], [1.0]).std_dev == 0.0

    d2 = two_waters().diagnostics(energies=[-1.0, -1.0])
    assert (d2.max_weight, d2.max_weight_index, d2.effective_n_conformers) == (0.5, 1, 2.0)
    assert d2.verdict.startswith("one conformer dominates (>=50%)")
    assert d2.is_single_conformer_dominated(0.5) and not d2.is_single_conformer_dominated()
    assert not d2.is_single_conformer_dominated(float("nan"))
    assert str(d2).splitlines() == [
        "Conformer ensemble diagnostics (T = 298.15 K):",
        "  conformers:                2",
        "  within  kT of minimum:     2",
        "  within 2kT of minimum:     2",
        "  within 5kT of minimum:     2",
        "  max weight:                0.500000 (conformer 1)",
        "  effective # conformers:    2.000",
        "  verdict: " + d2.verdict,
    ]
    assert repr(d2) == ("EnsembleDiagnostics(n_conformers=2, max_weight=0.500000, "
                        "effective_n_conformers=2.000, T=298.15 K)")


def test_set_energy_and_stored_energy_refusals():
    ens = two_waters()
    with pytest.raises(ValueError, match="conformer 0 has a non-finite energy"):
        ens.energies()
    ens.set_energy(0, -76.0)
    ens.set_energy(1, -76.001)
    assert ens.boltzmann_weights().min_index == 1
    with pytest.raises(ValueError, match="conformer 1 has a non-finite energy"):
        ens.set_energy(1, float("nan"))
    assert ens.energies() == [-76.0, -76.001]
    with pytest.raises(ValueError) as e:
        ens.set_energy(2, -1.0)
    assert str(e.value) == ("property vector has 3 entries but the ensemble has 2 conformers "
                            "(or the per-conformer property shapes disagree)")
    with pytest.raises(ValueError, match="got 1 energies for 2 conformers"):
        ens.boltzmann_weights(energies=[1.0])
    with pytest.raises(ValueError, match="temperature 0 K is not a positive finite number"):
        ens.boltzmann_weights(temperature_k=0.0)
    with pytest.raises(IndexError, match=r"conformer index 2 out of range \(ensemble has 2\)"):
        ens.molecule(2)


def test_weighted_statistics_and_their_text():
    s = quelix.weighted_stats([1.0, 3.0], [0.25, 0.75])
    assert (s.mean, s.min, s.max) == (2.5, 1.0, 3.0)
    assert s.std_dev == pytest.approx(math.sqrt(0.25 * 2.25 + 0.75 * 0.25), rel=1e-15)
    assert repr(quelix.weighted_stats([1.5], [1.0])) == (
        "WeightedStats(mean=1.5000000000e0, std_dev=0.0000000000e0, min=1.5000000000e0, "
        "max=1.5000000000e0)")
    v = quelix.weighted_stats_vector([[1.0, 2.0], [3.0, 4.0]], [0.5, 0.5])
    assert [x.mean for x in v] == [2.0, 3.0]
    t = quelix.weighted_stats_tensor([[[1.0], [2.0]], [[3.0], [6.0]]], [0.5, 0.5])
    assert [[x.mean for x in row] for row in t] == [[2.0], [4.0]]
    with pytest.raises(ValueError, match="property vector has 1 entries but the ensemble has 2"):
        quelix.weighted_stats([1.0], [0.5, 0.5])
    with pytest.raises(ValueError, match="property vector has 1 entries but the ensemble has 2"):
        quelix.weighted_stats_vector([[1.0, 2.0], [3.0]], [0.5, 0.5])
    with pytest.raises(ValueError, match=r"conformer ensemble is empty \(need at least one conformer\)"):
        quelix.boltzmann_weights([])


@pytest.mark.parametrize("coords, elements, exc, text", [
    ([], ["O"], ValueError, "conformer ensemble is empty (need at least one conformer); "
                            "did EmbedMultipleConfs return zero conformers?"),
    ([WATER_A], "OHH", TypeError, "elements must be a sequence of element symbols"),
    ([WATER_A], [], ValueError, "elements list is empty (need one entry per atom)"),
    ([WATER_A], ["O", True, "H"], TypeError, "element 1 is a bool, not an element symbol or atomic number"),
    ([WATER_A], ["O", 1, 200], ValueError, "element 2: atomic number 200 is not a known element"),
    ([WATER_A], ["O", 1, 1.0], TypeError, "element 2: expected an element symbol (str) or atomic number (int), got float"),
    ([WATER_A], ["O", "H"], ValueError, "conformer 0: got 3 coordinate rows but 2 element symbols"),
    ([[[0, 0, 0], [0, 0]]], ["H", "H"], ValueError, "conformer 0, atom 1: expected 3 Cartesian coordinates, got 2"),
    ([[[0, 0, 0], [0, float("nan"), 1]]], ["H", "H"], ValueError,
     "conformer 0, atom 1: non-finite coordinate [0, NaN, 1]"),
    ([WATER_A], ["O", "H", "Xx"], ValueError, "conformer 0: XYZ parse error"),
])
def test_from_coordinates_refusals(coords, elements, exc, text):
    with pytest.raises(exc) as e:
        quelix.ConformerEnsemble.from_coordinates(coords, elements)
    assert str(e.value).startswith(text)


def test_multi_frame_xyz(tmp_path):
    frame = water_xyz("frame")
    path = tmp_path / "water.xyz"
    path.write_text(frame + frame.replace(f"{WATER_A[0][2]:.6f}", "0.120000"))
    ens = quelix.ConformerEnsemble.from_multi_xyz(str(path), energies=[-1.0, -1.0])
    assert ens.n_conformers() == 2 and ens.coordinates()[1][0, 2] == pytest.approx(0.12)
    with pytest.raises(ValueError) as e:
        quelix.ConformerEnsemble.from_multi_xyz(str(path), energies=[-1.0])
    assert str(e.value) == f'got 1 energies for 2 frames in "{path}"'
    with pytest.raises(ValueError, match="cannot read multi-frame xyz file"):
        quelix.ConformerEnsemble.from_multi_xyz(str(tmp_path / "missing.xyz"))
    other = tmp_path / "mixed.xyz"
    other.write_text(frame + "2\n\nH 0 0 0\nH 0 0 0.74\n")
    with pytest.raises(ValueError):
        quelix.ConformerEnsemble.from_multi_xyz(str(other))
