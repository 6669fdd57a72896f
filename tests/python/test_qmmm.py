"""QM/MM from Python: the partition class, the force-field class, the embedded single
point and the optimiser entry, with their refusals."""

import re

import numpy as np
import pytest

import quelix
from conftest import WATER_COORDS as WATER

BOHR = 1.8897261245650618
SELECT = ("select the QM region with EITHER qm_indices OR qm_seeds + qm_radius_angstrom "
          "(+ optional residue_ids)")


def water_and_charge(**kw):
    # The charge -0.8 sits at (0, 0, 5) bohr.
    return quelix.QmmmSystem(["O", "H", "H", "X"], WATER + [[0.0, 0.0, 5.0 / BOHR]],
                             [0.0, 0.0, 0.0, -0.8], **kw)


@pytest.mark.parametrize("kw", [
    {},
    {"qm_indices": [0], "qm_seeds": [0]},
    {"qm_indices": [0], "residue_ids": [0, 0, 0, 1]},
    {"qm_seeds": [0]},
    {"qm_radius_angstrom": 1.0},
])
def test_a_region_must_be_selected_one_way(kw):
    with pytest.raises(ValueError) as err:
        water_and_charge(**kw)
    assert str(err.value) == SELECT


def test_the_constructor_has_a_signature():
    import inspect
    sig = inspect.signature(quelix.QmmmSystem)
    assert list(sig.parameters)[:3] == ["symbols", "coords_angstrom", "charges"]
    assert str(sig) == ("(symbols, coords_angstrom, charges, qm_indices=None, qm_seeds=None, "
                        "qm_radius_angstrom=None, residue_ids=None, charge=0, multiplicity=1, "
                        "widths_angstrom=None, polarizabilities_angstrom3=None)")
    assert quelix.QmmmSystem.__doc__.startswith("QmmmSystem(symbols, coords_angstrom")


def test_construction_checks_and_accessors():
    with pytest.raises(ValueError) as err:
        quelix.QmmmSystem(["O", "H"], WATER, [0.0, 0.0, 0.0], qm_indices=[0])
    assert str(err.value) == ("symbols (2), coords_angstrom (3) and charges (3) must have the "
                              "same length")
    with pytest.raises(ValueError) as err:
        water_and_charge(qm_indices=[3])
    assert str(err.value) == 'QM atom 3 has symbol "X", which is not an element'
    with pytest.raises(RuntimeError) as err:
        water_and_charge(qm_indices=[7])
    assert "QM index 7 out of range (structure has 4 atoms)" in str(err.value)
    s = water_and_charge(qm_indices=[2, 0, 1, 2])
    assert s.qm_indices() == [0, 1, 2] and s.mm_indices() == [3]
    assert repr(s) == 'QmmmSystem(n_qm=3, n_mm=1, n_link=0, scheme="keep")'
    assert s.point_charges() == [(-0.8, 0.0, 0.0, 5.0)]
    assert s.smeared_charges() == []
    assert s.min_link_to_charge_distance() is None
    assert s.atom_coords_angstrom()[1] == pytest.approx(tuple(WATER[1]), abs=1e-15)
    r = water_and_charge(qm_seeds=[0], qm_radius_angstrom=1.0)
    assert r.qm_indices() == [0, 1, 2]


def test_link_atoms_and_boundary_schemes_return_new_systems():
    coords = [[0.0, 0.0, 0.0], [1.53, 0.0, 0.0], [2.0, 1.4, 0.0], [2.0, -1.4, 0.0]]
    s = quelix.QmmmSystem(["C", "C", "C", "C"], coords, [0.0, -0.2, 0.1, 0.1], qm_indices=[0])
    bonds = [(0, 1), (1, 2), (1, 3)]
    linked = s.with_link_atoms(bonds)
    assert s.link_atom_positions() == []
    assert linked.link_atom_positions()[0] == pytest.approx((1.09, 0.0, 0.0), abs=1e-12)
    assert linked.qm_atom_count() == 1 and linked.qm_molecule().natoms() == 2
    rc = linked.with_boundary_charges(bonds, "rc")
    assert rc.boundary_scheme() == "rc" and len(rc.mm_charge_positions()) == 4
    with pytest.raises(ValueError) as err:
        s.with_boundary_charges(bonds, "RC")
    assert str(err.value) == ('General error: unknown boundary charge scheme "RC"; expected one '
                              'of "keep", "delete-host", "rc", "rcd"')
    with pytest.raises(TypeError):
        s.with_link_atoms([[0, 1]])


def test_water_in_one_point_charge():
    r = quelix.run_qmmm(water_and_charge(qm_indices=[0, 1, 2]), "cc-pvdz", energy_conv=1e-11,
                        density_conv=1e-9, guess="hcore")
    # psi4 1.3.2, RHF/cc-pVDZ scf_type pk, EXTERN charge -0.8 at (0, 0, 5) bohr, water of
    # the suite in bohr (c1, no_com, no_reorient); the force from central differences of
    # psi4 energies at z = 5 +- 1e-3 bohr.
    assert r.energy == pytest.approx(-76.00350053296935, abs=1e-8)
    assert r.mm_forces()[0, 2] == pytest.approx(0.008048613871, abs=1e-8)
    assert r.full_gradient().shape == (4, 3) and r.qm_gradient().shape == (3, 3)
    assert r.e_pol == 0.0 and r.induced_dipoles() is None
    assert list(r.mm_energy) == ["bond", "angle", "torsion", "lj", "coulomb", "total"]
    assert repr(r).startswith("QmmmResult(energy=-76.00350053") and "e_pol=0.000e0" in repr(r)


def test_method_refusals():
    # The docstring names every method the entry runs.
    assert "'rks' / 'uks' with the functional named by xc" in quelix.run_qmmm.__doc__
    s = water_and_charge(qm_indices=[0, 1, 2])
    with pytest.raises(ValueError) as err:
        quelix.run_qmmm(s, "sto-3g", method="rks")
    assert str(err.value) == 'run_qmmm: method="rks"/"uks" requires xc'
    with pytest.raises(ValueError) as err:
        quelix.run_qmmm(s, "sto-3g", method="RHF")
    assert str(err.value) == 'run_qmmm: method must be "rhf", "uhf", "rks" or "uks", got "RHF"'
    with pytest.raises(RuntimeError):
        quelix.run_qmmm(s, "no-such-basis", method="RHF")


@pytest.mark.parametrize("move, text", [
    ("None", 'unknown move_mm string "None"'),
    (["within", 3.0], "move_mm must be"),
    (("within", "far"), "needs a float radius"),
    (("shell", 1.0), 'unknown move_mm tag "shell"'),
])
def test_move_mm_grammar(move, text):
    s = water_and_charge(qm_indices=[0, 1, 2])
    with pytest.raises(ValueError) as err:
        quelix.run_optimize_qmmm(s, "sto-3g", move_mm=move)
    assert text in str(err.value)


def test_optimize_entry_and_topology():
    s = water_and_charge(qm_indices=[0, 1, 2])
    with pytest.raises(RuntimeError) as err:
        quelix.run_optimize_qmmm(s, "sto-3g", move_mm="all")
    assert "requires mm_topology" in str(err.value)
    r = quelix.run_optimize_qmmm(s, "sto-3g", max_steps=0)
    assert r.steps == 0 and len(r.energies()) == 1 and r.energy == r.energies()[0]
    assert r.system().natoms() == 4
    assert repr(r).startswith("QmmmOptimizeResult(energy=")
    t = quelix.MmTopology.from_amber_units([0.0] * 4, [1.0] * 4, [0.1] * 4,
                                           [(0, 1, 553.0, 0.9572), (0, 2, 553.0, 0.9572)],
                                           [(1, 0, 2, 100.0, 104.52)], [])
    assert repr(t) == "MmTopology(n_atoms=4, n_bonds=2, n_angles=1, n_torsions=0)"
    rt = quelix.run_qmmm(s, "sto-3g", mm_topology=t)
    assert rt.mm_energy["total"] != 0.0
    with pytest.raises(RuntimeError) as err:
        quelix.MmTopology.from_amber_units([0.0], [1.0], [0.1], [(0, 1, 1.0, 1.0)], [], [])
    assert "MmTopology::new: bond index 1 out of range (1 atoms)" in str(err.value)
    with pytest.raises(TypeError):
        quelix.MmTopology()


def test_polarisable_atoms_bring_induced_dipoles():
    s = quelix.QmmmSystem(["O", "H", "H", "O", "X"], WATER + [[2.8, 0.2, 0.1], [-2.6, 0.3, 0.5]],
                          [0.0, 0.0, 0.0, -0.5, 0.0], qm_indices=[0, 1, 2],
                          polarizabilities_angstrom3=[0.0, 0.0, 0.0, 1.2, 0.8])
    r = quelix.run_qmmm(s, "sto-3g")
    assert r.induced_dipoles().shape == (2, 3)
    assert r.e_pol < 0.0 and "e_pol=-" in repr(r)
    with pytest.raises(TypeError):
        quelix.QmmmSystem(["O"], [[0.0, 0.0, 0.0]], [0.0], qm_indices=[0], charge=None)
    with pytest.raises(TypeError):
        quelix.QmmmSystem("OH", [[0.0, 0.0, 0.0]], [0.0], qm_indices=[0])


def test_the_optimiser_keeps_the_polarisable_sites():
    # Its first evaluation is the single point of the same system, induced dipoles
    # included; without them the energy is another model's.
    s = quelix.QmmmSystem(["O", "H", "H", "O", "X"], WATER + [[2.8, 0.2, 0.1], [-2.6, 0.3, 0.5]],
                          [0.0, 0.0, 0.0, -0.5, 0.0], qm_indices=[0, 1, 2],
                          polarizabilities_angstrom3=[0.0, 0.0, 0.0, 1.2, 0.8])
    plain = quelix.QmmmSystem(["O", "H", "H", "O", "X"], WATER + [[2.8, 0.2, 0.1], [-2.6, 0.3, 0.5]],
                              [0.0, 0.0, 0.0, -0.5, 0.0], qm_indices=[0, 1, 2])
    for thole in (None, 0.0):
        single = quelix.run_qmmm(s, "sto-3g", thole_a=thole, energy_conv=1e-10, density_conv=1e-8)
        opt = quelix.run_optimize_qmmm(s, "sto-3g", max_steps=0, thole_a=thole)
        assert single.e_pol < -1e-4
        assert opt.energies()[0] == pytest.approx(single.energy, abs=1e-6)
    assert quelix.run_qmmm(plain, "sto-3g").energy - single.energy > 1e-4


def test_a_cut_bond_with_a_force_field_gives_the_1_4_lennard_jones_only():
    # Staggered ethane cut across C-C, the QM methyl capped by a link hydrogen, an
    # AMBER-like force field: the carbons and the 1-3 pairs across the cut are excluded,
    # the nine H-H pairs count at half weight; nothing else is a pair of this molecule.
    xyz = [[0.0, 0.0, 0.0], [1.53, 0.0, 0.0], [-0.363, 1.027, 0.0], [-0.363, -0.513, 0.889],
           [-0.363, -0.513, -0.889], [1.893, -1.027, 0.0], [1.893, 0.513, 0.889],
           [1.893, 0.513, -0.889]]
    bonds = [(0, 1), (0, 2), (0, 3), (0, 4), (1, 5), (1, 6), (1, 7)]
    s = quelix.QmmmSystem(["C", "C"] + ["H"] * 6, xyz, [0.0, -0.18, 0, 0, 0, 0.06, 0.06, 0.06],
                          qm_indices=[0, 2, 3, 4]).with_link_atoms(bonds)
    s = s.with_boundary_charges(bonds, "delete-host")
    t = quelix.MmTopology.from_amber_units(
        [0.0, -0.18, 0, 0, 0, 0.06, 0.06, 0.06], [3.40, 3.40] + [2.65] * 6,
        [0.086, 0.086] + [0.0157] * 6,
        [(i, j, 310.0 if (i, j) == (0, 1) else 340.0, 1.526 if (i, j) == (0, 1) else 1.09)
         for i, j in bonds],
        [(h, 0, 1, 50.0, 109.5) for h in (2, 3, 4)] + [(0, 1, h, 50.0, 109.5) for h in (5, 6, 7)],
        [(h, 0, 1, k, 3, 0.15, 0.0) for h in (2, 3, 4) for k in (5, 6, 7)])
    r = quelix.run_qmmm(s, "sto-3g", mm_topology=t, energy_conv=1e-10, density_conv=1e-8)
    x = np.array(xyz) * BOHR
    sigma, eps = 2.65 * BOHR, 0.0157 * 0.0015936014378007623
    lj = 0.0
    for i in (2, 3, 4):
        for j in (5, 6, 7):
            s6 = (sigma / np.linalg.norm(x[i] - x[j])) ** 6
            lj += 0.5 * 4.0 * eps * (s6 * s6 - s6)
    assert r.mm_energy["lj"] == pytest.approx(lj, abs=1e-14)
    assert abs(r.mm_energy["lj"]) < 1e-3 and np.abs(r.full_gradient()).max() < 0.5


def water_beside_water(charges):
    # A polarisable MM water 3 Angstrom along x from the QM water (alpha O 1.0, H 0.3 A^3).
    mm = [[x + 3.0, y, z] for x, y, z in WATER]
    return quelix.QmmmSystem(["O", "H", "H", "O", "H", "H"], WATER + mm, [0.0] * 3 + charges,
                             qm_indices=[0, 1, 2],
                             polarizabilities_angstrom3=[0.0, 0.0, 0.0, 1.0, 0.3, 0.3])


def relay_matrix(s, thole_a):
    # 1/alpha on the diagonal, minus the damped dipole field tensor between sites.
    pos = np.array(s.atom_coords_angstrom()[3:]) * BOHR
    alpha = np.array([1.0, 0.3, 0.3]) * BOHR ** 3
    n = len(alpha)
    a = np.zeros((3 * n, 3 * n))
    for i in range(n):
        a[3 * i:3 * i + 3, 3 * i:3 * i + 3] = np.eye(3) / alpha[i]
        for j in range(n):
            if i == j:
                continue
            d = pos[i] - pos[j]
            r = np.linalg.norm(d)
            u = thole_a * r ** 3 / np.sqrt(alpha[i] * alpha[j])
            l3, l5 = 1.0 - np.exp(-u), 1.0 - (1.0 + u) * np.exp(-u)
            t = (3.0 * l5 * np.outer(d, d) / r ** 2 - l3 * np.eye(3)) / r ** 3
            a[3 * i:3 * i + 3, 3 * j:3 * j + 3] = -t
    return a


@pytest.mark.parametrize("charges", [[-0.834, 0.417, 0.417], [0.0, 0.0, 0.0]])
def test_polarisation_catastrophe_is_refused_and_a_stable_one_lowers_the_energy(charges):
    s = water_beside_water(charges)
    # With the default damping the O-H pairs of the MM water over-polarise each other
    # (the relay matrix has a negative eigenvalue): no result, an error naming the pair.
    assert np.linalg.eigvalsh(relay_matrix(s, 2.1304)).min() < 0.0
    with pytest.raises(RuntimeError) as err:
        quelix.run_qmmm(s, "sto-3g")
    assert "polarisation catastrophe" in str(err.value)
    assert "closest coupled sites 0 and 1 are" in str(err.value)
    # Stronger damping makes the matrix positive definite; the polarisation energy is then
    # -1/2 mu.E0 = -1/2 mu^T A mu < 0, checked against the matrix built here.
    a = relay_matrix(s, 0.39)
    assert np.linalg.eigvalsh(a).min() > 0.0
    r = quelix.run_qmmm(s, "sto-3g", thole_a=0.39, energy_conv=1e-10, density_conv=1e-9)
    mu = r.induced_dipoles().reshape(-1)
    assert r.converged and r.e_pol < 0.0
    assert r.e_pol == pytest.approx(-0.5 * mu @ a @ mu, rel=1e-10)


@pytest.mark.parametrize("kw, text", [
    ({"level_shift": float("nan")}, "level_shift = NaN: must be a finite value >= 0"),
    ({"level_shift": -1.0}, "level_shift = -1: must be a finite value >= 0"),
    ({"energy_conv": -1e-6}, "energy_conv = -0.000001: must be a finite value >= 0"),
    ({"energy_conv": float("nan")}, "energy_conv = NaN: must be a finite value >= 0"),
    ({"density_conv": float("inf")}, "density_conv = inf: must be a finite value >= 0"),
])
def test_unusable_scf_thresholds_are_refused(kw, text):
    # The settings check every SCF entry shares; nothing is computed.
    with pytest.raises(ValueError) as err:
        quelix.run_qmmm(water_and_charge(qm_indices=[0, 1, 2]), "sto-3g", **kw)
    assert str(err.value) == text


def test_unconverged_scf_restricted_reports_unrestricted_raises():
    s = water_and_charge(qm_indices=[0, 1, 2])
    r = quelix.run_qmmm(s, "sto-3g", max_iter=2)
    assert not r.converged and r.full_gradient().shape == (4, 3)
    with pytest.raises(RuntimeError) as err:
        quelix.run_qmmm(s, "sto-3g", max_iter=2, method="uhf")
    # The count is that of every run the unrestricted entry made (each start runs up
    # to the cap).
    m = re.match(r"SCF did not converge after (\d+) iterations", str(err.value))
    assert m and int(m.group(1)) >= 2, str(err.value)
