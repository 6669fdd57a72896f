"""Property functions of a closed-shell SCF and the raw integral functions."""

import numpy as np
import pytest

import quelix
from conftest import WATER_COORDS, WATER_XYZ as WATER


# psi4 1.3.2 (Debian), geometry above in bohr (factor 1.8897261245650618), cc-pvdz,
# scf_type pk, symmetry c1, no_com, no_reorient, e_convergence 1e-11,
# d_convergence 1e-9; oeprop MULLIKEN_CHARGES / LOWDIN_CHARGES (wfn.atomic_point_charges()),
# ESP_AT_NUCLEI, GRID_ESP on the points below (bohr).
PSI4_MULLIKEN_O = -0.30605024089204136
PSI4_LOWDIN_O = -0.09497655235958824
PSI4_ESP_NUCLEI = [-22.34279123685866, -1.0033743824079702, -1.0033743824079755]
PSI4_GRID = [((0.0, 0.0, 5.0), -0.0324455971), ((1.0, 2.0, -3.0), 0.0571681687),
             ((-2.5, 0.3, 1.1), -0.0735505057)]


@pytest.fixture(scope="module")
def water():
    return quelix.Molecule.from_xyz_string(WATER)


@pytest.fixture(scope="module")
def dz():
    return quelix.BasisSet.bundled("cc-pvdz")


@pytest.fixture(scope="module")
def scf(water, dz):
    return quelix.run_rhf(water, dz, energy_conv=1e-11, density_conv=1e-9, guess="hcore")


def test_charges_and_potentials_match_psi4(water, dz, scf):
    mull = quelix.mulliken_charges(water, dz, scf)
    low = quelix.lowdin_charges(water, dz, scf)
    assert isinstance(mull, list) and len(mull) == 3
    assert mull[0] == pytest.approx(PSI4_MULLIKEN_O, abs=1e-8)
    assert low[0] == pytest.approx(PSI4_LOWDIN_O, abs=1e-8)
    esp = quelix.esp_at_atoms(water, dz, scf)
    assert esp == pytest.approx(PSI4_ESP_NUCLEI, abs=2e-6)
    pts = np.array([p for p, _ in PSI4_GRID])
    assert quelix.esp_at_points(water, dz, scf, pts) == pytest.approx(
        [v for _, v in PSI4_GRID], abs=1e-9)
    # Any strides are read: a transposed view gives the same values.
    assert quelix.esp_at_points(water, dz, scf, np.ascontiguousarray(pts.T).T) == \
        quelix.esp_at_points(water, dz, scf, pts)


def test_fitted_charges_sum_to_zero(water, dz, scf):
    chelpg = quelix.chelpg_charges(water, dz, scf)
    resp = quelix.resp_charges(water, dz, scf)
    for q in (chelpg, resp):
        assert sum(q) == pytest.approx(0.0, abs=1e-10)
        assert q[1] == pytest.approx(q[2], abs=1e-8)
    # The restraint pulls the oxygen towards zero.
    assert abs(resp[0]) < abs(chelpg[0])


def test_moments(water, dz, scf):
    centroids, spreads = quelix.orbital_moments(water, dz, scf)
    nmo = scf.mo_coefficients().shape[1]
    assert len(centroids) == nmo and len(spreads) == nmo
    assert all(len(c) == 3 for c in centroids)
    t = np.array(quelix.density_second_moment(water, dz, scf))
    assert t.shape == (3, 3)
    assert np.allclose(t, t.T, atol=1e-12)
    # sum_i n_i <r^2>_i over the doubly occupied orbitals = trace.
    r2 = sum(2 * (spreads[i] ** 2 + np.dot(centroids[i], centroids[i])) for i in range(5))
    assert np.trace(t) == pytest.approx(r2, rel=1e-8)


def test_ecp_cores_are_applied_to_the_molecule_copy():
    # def2-SVP replaces 28 core electrons of iodine: the charges count valence only.
    hi = quelix.Molecule.from_xyz_string("2\n\nH 0 0 0\nI 0 0 1.609\n")
    basis = quelix.BasisSet.bundled("def2-svp")
    r = quelix.run_rhf(hi, basis)
    for f in (quelix.mulliken_charges, quelix.lowdin_charges):
        assert sum(f(hi, basis, r)) == pytest.approx(0.0, abs=1e-8)


def test_argument_refusals(water, dz, scf):
    sto = quelix.BasisSet.bundled("sto-3g")
    uhf = quelix.run_uhf(water, sto)
    for bad in (uhf, scf.density()):
        with pytest.raises(TypeError, match="argument 'result': expected an RhfResult or DftResult"):
            quelix.mulliken_charges(water, sto, bad)
    assert quelix.esp_at_points(water, dz, scf, np.zeros((0, 3))) == []
    with pytest.raises(ValueError, match=r"points must have shape \(N, 3\); got \(_, 4\)"):
        quelix.esp_at_points(water, dz, scf, np.zeros((5, 4)))
    for bad in ([[0.0, 0.0, 1.0]], np.zeros((2, 3), dtype=np.float32), np.zeros(3)):
        with pytest.raises(TypeError, match="argument 'points'"):
            quelix.esp_at_points(water, dz, scf, bad)
    # A basis of another size: the driver's shape check.
    with pytest.raises(RuntimeError, match=r"General error: mulliken_charges: density \(24, 24\) != nbf 7"):
        quelix.mulliken_charges(water, sto, scf)


# psi4 1.3.2: MintsHelper(cc-pvdz).ao_eri(aux, zero, bs, bs) and ao_eri(aux, zero, aux, zero)
# with aux = cc-pvdz-ri (puream), geometry above; ao_erf_eri(0.4) for the erf metric.
# Sums of squares and traces do not depend on the order of functions within a shell.
PSI4_ERI3_SUMSQ = 3465.3897808768543
PSI4_ERI3_000 = 0.704912908286281
PSI4_METRIC_SUMSQ = 20172.388018514914
PSI4_METRIC_TRACE = 308.6566068821309
PSI4_ERF_METRIC_TRACE = 116.84195721566783
PSI4_ERF_METRIC_SUMSQ = 9471.903022430559


def test_raw_integrals_match_psi4(water, dz):
    ri = quelix.BasisSet.bundled("cc-pvdz-ri")
    t = quelix.compute_eri3(water, dz, ri)
    assert t.shape == (84, 24, 24) and t.dtype == np.float64 and t.flags["C_CONTIGUOUS"]
    assert np.sum(t ** 2) == pytest.approx(PSI4_ERI3_SUMSQ, rel=1e-10)
    assert t[0, 0, 0] == pytest.approx(PSI4_ERI3_000, abs=1e-12)
    assert np.array_equal(t, np.transpose(t, (0, 2, 1)))
    m = quelix.compute_metric_2c(water, dz, ri)
    assert m.shape == (84, 84)
    assert np.sum(m ** 2) == pytest.approx(PSI4_METRIC_SUMSQ, rel=1e-10)
    assert np.trace(m) == pytest.approx(PSI4_METRIC_TRACE, rel=1e-12)
    assert np.all(np.linalg.eigvalsh(m) > 0)
    e = quelix.compute_metric_2c(water, dz, ri, operator="erf", omega=0.4)
    assert np.trace(e) == pytest.approx(PSI4_ERF_METRIC_TRACE, rel=1e-10)
    assert np.sum(e ** 2) == pytest.approx(PSI4_ERF_METRIC_SUMSQ, rel=1e-10)
    # Coulomb ignores omega; erf + erfc is Coulomb.
    assert np.array_equal(quelix.compute_metric_2c(water, dz, ri, omega=0.3), m)
    c = quelix.compute_metric_2c(water, dz, ri, "erfc", 0.4)
    assert np.allclose(e + c, m, atol=1e-10)


def test_operator_keywords(water, dz):
    ri = quelix.BasisSet.bundled("cc-pvdz-ri")
    with pytest.raises(ValueError, match=r"operator 'erf' requires omega \(Bohr\^-1\)"):
        quelix.compute_metric_2c(water, dz, ri, operator="erf")
    with pytest.raises(ValueError, match=r"operator 'terfc' requires r0 \(Bohr\)"):
        quelix.compute_metric_2c(water, dz, ri, operator="terfc", omega=1.0)
    for name in ("ERF", " erf"):
        with pytest.raises(ValueError, match="unknown operator '" + name +
                           "'; expected coulomb|erf|erfc|terf|terfc"):
            quelix.compute_metric_2c(water, dz, ri, operator=name, omega=1.0)
    with pytest.raises(TypeError, match="argument 'operator'"):
        quelix.compute_metric_2c(water, dz, ri, operator=None)


def test_shell_info(water, dz):
    centers, offsets, counts = quelix.shell_info(water, dz)
    n = len(counts)
    assert centers.shape == (n, 3) and offsets.shape == (n + 1,)
    assert offsets.dtype == np.int64 and counts.dtype == np.int64
    assert offsets[0] == 0 and offsets[-1] == counts.sum() == 24
    assert np.array_equal(np.diff(offsets), counts)
    assert centers[0] == pytest.approx([c * 1.8897261245650618 for c in WATER_COORDS[0]])


def test_tune_omega_refusals(water):
    sto = quelix.BasisSet.bundled("sto-3g")
    with pytest.raises(RuntimeError, match=r"tune_omega: invalid bracket \[0.5, 0.5\]"):
        quelix.tune_omega(water, sto, "wb97x", omega_lo=0.5, omega_hi=0.5)
    with pytest.raises(RuntimeError, match=r"tune_omega: invalid bracket \[0, 1\]"):
        quelix.tune_omega(water, sto, "wb97x", omega_lo=0.0)
    oh = quelix.Molecule.from_xyz_string("2\n\nO 0 0 0\nH 0 0 0.97\n", multiplicity=2)
    with pytest.raises(RuntimeError, match=r"closed-shell \(even-electron\) neutral references only"):
        quelix.tune_omega(oh, sto, "wb97x")


@pytest.mark.parametrize("tol", [0.0, -1.0, float("nan")])
def test_tune_omega_with_a_tolerance_no_bracket_meets_runs_its_budget(water, tol):
    # No bracket is narrower than 0 or NaN: the search makes its evaluations and says it
    # did not converge.
    r = quelix.tune_omega(water, quelix.BasisSet.bundled("sto-3g"), "wb97x-v", omega_tol=tol,
                          max_evals=3)
    assert r["converged"] is False
    assert len(r["evals"]) == 3


def test_eri3_mo_is_the_transformed_eri3(water, dz, scf):
    ri = quelix.BasisSet.bundled("cc-pvdz-ri")
    c = scf.mo_coefficients()
    t = quelix.compute_eri3(water, dz, ri)
    ref = np.einsum("Pmn,mi,na->Pia", t, c[:, :5], c[:, 5:])
    for budget in (2.0, 0.0, float("nan")):
        mo = quelix.compute_eri3_mo(water, dz, ri, c[:, :5], c[:, 5:], memory_budget_gb=budget)
        assert mo.shape == (84, 5, 19)
        assert np.allclose(mo, ref, atol=1e-12)
    assert quelix.compute_eri3_mo(water, dz, ri, c[:, :0], c).shape == (84, 0, 24)
    with pytest.raises(ValueError, match=r"coefficient rows must equal n_bf=24 \(got c_left 3x2, c_right 24x1\)"):
        quelix.compute_eri3_mo(water, dz, ri, np.zeros((3, 2)), c[:, :1], operator="bad")
    with pytest.raises(TypeError, match="argument 'memory_budget_gb'"):
        quelix.compute_eri3_mo(water, dz, ri, c, c, memory_budget_gb=None)


def test_hirshfeld_charges_of_rhf_and_dft_results(water, dz, scf):
    q = quelix.hirshfeld_charges(water, dz, scf)
    assert sum(q) == pytest.approx(0.0, abs=1e-10)
    assert q[1] == pytest.approx(q[2], abs=1e-10)
    assert q[0] < -0.1
    # A DftResult is a density source as well.
    pbe = quelix.run_dft(water, dz, "PBE", energy_conv=1e-10, density_conv=1e-8)
    qd = quelix.hirshfeld_charges(water, dz, pbe)
    assert sum(qd) == pytest.approx(0.0, abs=1e-10)
    assert abs(qd[0]) < abs(q[0])  # PBE's density is less polar than Hartree-Fock's
    m = quelix.mulliken_charges(water, dz, pbe)
    assert sum(m) == pytest.approx(0.0, abs=1e-8)
    assert quelix.esp_at_atoms(water, dz, pbe)[0] < -22.0


def test_hirshfeld_charges_of_an_ecp_molecule_count_valence_electrons(capfd):
    hi = quelix.Molecule.from_xyz_string("2\n\nH 0 0 0\nI 0 0 1.609\n")
    basis = quelix.BasisSet.bundled("def2-svp")
    q = quelix.hirshfeld_charges(hi, basis, quelix.run_rhf(hi, basis))
    assert sum(q) == pytest.approx(0.0, abs=1e-8)
    # Iodine's proatom is its free atom's valence density (the ECP core left out), so no
    # atom falls back and the bond is nearly apolar: the one-Slater model of iodine
    # left hydrogen at +0.41. Reference q(H) = +0.0584: psi4 1.3.2 RHF density of this
    # molecule and UHF doublet free atoms (I 5p^5 ground state, E = -296.6496065) in
    # def2-SVP with pk integrals, integrated by hand on psi4's 150 x 590 grid with the
    # shell-averaged free-atom densities as proatoms; the 75 x 110 grid and fitted free
    # atoms here account for 3e-4.
    assert "[hirshfeld] WARNING" not in capfd.readouterr().err
    assert q[0] == pytest.approx(0.0584, abs=1e-3)


def test_hirshfeld_charges_name_every_atom_without_a_free_atom(water, dz, scf, capfd, monkeypatch,
                                                               tmp_path):
    with_free_atoms = quelix.hirshfeld_charges(water, dz, scf)
    assert "[hirshfeld] WARNING" not in capfd.readouterr().err
    # No fitted free-atom SCF fits in the budget and there is nowhere to spill to: every
    # atom takes the Slater model and is named.
    monkeypatch.setenv("QUELIX_MEM_BUDGET_GB", "1e-9")
    monkeypatch.setenv("TMPDIR", str(tmp_path / "missing"))
    q = quelix.hirshfeld_charges(water, dz, scf)
    warnings = [l for l in capfd.readouterr().err.splitlines() if l.startswith("[hirshfeld]")]
    assert len(warnings) == 1 and warnings[0].startswith(
        "[hirshfeld] WARNING: 3 of 3 atoms (indices [0, 1, 2]) had no free-atom SCF proatom "
        "density and fell back to a crude single-Slater model.")
    assert sum(q) == pytest.approx(0.0, abs=1e-10)
    assert abs(q[0] - with_free_atoms[0]) > 0.01


def test_tune_omega_finds_where_j_vanishes_for_lc_wpbe():
    h2 = quelix.Molecule.from_xyz_string("2\n\nH 0 0 0\nH 0 0 0.74\n")
    r = quelix.tune_omega(h2, quelix.BasisSet.bundled("6-31g"), "hyb_gga_xc_lc_wpbe",
                          omega_lo=0.5, omega_hi=1.0, omega_tol=0.01)
    assert r["converged"] is True
    # eps_HOMO + IP changes sign across the returned omega; J, its magnitude, nearly
    # vanishes there.
    below = [e[1] + e[2] for e in r["evals"] if e[0] < r["omega"] - 1e-9]
    above = [e[1] + e[2] for e in r["evals"] if e[0] > r["omega"] + 1e-9]
    assert below and above and max(below) > 0.0 and min(above) < 0.0
    assert 0.0 <= r["j"] < 2e-3
    assert all(e[3] == abs(e[1] + e[2]) for e in r["evals"])


def test_tune_omega_reports_a_non_negative_j():
    # Water in STO-3G with LRC-wPBE: the best of four evaluations has eps_HOMO + IP
    # below zero (-5.5e-4); J is its magnitude.
    water = quelix.Molecule.from_xyz_string(WATER)
    r = quelix.tune_omega(water, quelix.BasisSet.bundled("sto-3g"), "HYB_GGA_XC_LRC_WPBE",
                          max_evals=4)
    assert len(r["evals"]) == 4
    assert all(e[3] >= 0.0 for e in r["evals"])
    best = min(r["evals"], key=lambda e: e[3])
    assert r["j"] == best[3] and r["omega"] == best[0]
    assert 0.6 < r["omega"] < 0.9
    # The docstring says what is returned: the magnitude, not a signed value.
    assert "signed" not in quelix.tune_omega.__doc__
    assert "'j' (that smallest J = |eps_HOMO + IP|, never negative)" in quelix.tune_omega.__doc__


def test_tune_omega_ionisation_energy_fits_both_states_alike():
    # Water in cc-pVDZ with LRC-wPBE at omega = 0.3 (the first trial point of this
    # bracket). psi4 1.3.2, geometry in bohr (1.8897261245650618), lrc-wpbe, neutral RKS
    # and cation UKS, dft_radial_points 75, dft_spherical_points 110, TREUTLER radial and
    # nuclear schemes, e_convergence 1e-10, d_convergence 1e-9: IP = 0.4547256518 with
    # scf_type df and df_basis_scf def2-qzvpp-jkfit (the universal set), 0.4547226065
    # with scf_type pk. A cation with exact Coulomb beside the fitted neutral gave
    # 0.4547703, 4.5e-5 off; the rest is the grids' partitions and the loose default
    # convergence of the trials.
    phi = 0.6180339887498949
    lo = 0.1
    hi = (0.3 - phi * lo) / (1.0 - phi)
    water = quelix.Molecule.from_xyz_string(WATER)
    r = quelix.tune_omega(water, quelix.BasisSet.bundled("cc-pvdz"), "HYB_GGA_XC_LRC_WPBE",
                          omega_lo=lo, omega_hi=hi, max_evals=2)
    omega, _, ip, _ = r["evals"][0]
    assert omega == pytest.approx(0.3, abs=1e-12)
    assert ip == pytest.approx(0.4547256518, abs=2e-5)


# Every function that takes a finished SCF as its reference, with the arguments that
# follow the result.
RESULT_ENTRIES = [
    ("mulliken_charges", ()), ("lowdin_charges", ()), ("chelpg_charges", ()),
    ("resp_charges", ()), ("esp_at_atoms", ()), ("esp_at_points", (np.zeros((2, 3)),)),
    ("orbital_moments", ()), ("density_second_moment", ()), ("hirshfeld_charges", ()),
    ("hirshfeld_polarizability", ()),
]


@pytest.mark.parametrize("iterations", [0, 1])
@pytest.mark.parametrize("name,rest", RESULT_ENTRIES, ids=[e[0] for e in RESULT_ENTRIES])
def test_an_unconverged_reference_is_refused(water, name, rest, iterations):
    # max_iter = 0 leaves a result with no orbitals at all (it once ended the interpreter
    # in hirshfeld_polarizability); one iteration leaves orbitals that are not converged.
    sto = quelix.BasisSet.bundled("sto-3g")
    bad = quelix.run_rhf(water, sto, max_iter=iterations)
    assert not bad.converged
    lead = (water, sto, quelix.BasisSet.bundled("cc-pvdz-ri")) if name == "hirshfeld_polarizability" \
        else (water, sto)
    with pytest.raises(ValueError, match=rf"^{name}: the reference did not converge after "
                                         rf"{iterations} iterations \(run it with more "
                                         r"iterations or looser settings\)$"):
        getattr(quelix, name)(*lead, bad, *rest)


def other_molecules(water):
    # The water moved (one hydrogen 0.05 A further out), charged, and with a helium atom
    # beside it.
    moved = WATER.replace("0.757200 -0.469200", "0.807200 -0.469200")
    assert moved != WATER
    helium = WATER.replace("3\n", "4\n", 1) + "He 0.000000 0.000000 4.000000\n"
    return (quelix.Molecule.from_xyz_string(moved), quelix.Molecule.from_xyz_string(WATER, 2, 1),
            quelix.Molecule.from_xyz_string(helium))


NOT_OURS = "the result does not belong to this molecule"
ORBITALS = NOT_OURS + r" and basis set: its orbitals are not orthonormal in this basis on these atoms"


@pytest.mark.parametrize("name,rest", RESULT_ENTRIES, ids=[e[0] for e in RESULT_ENTRIES])
def test_a_result_of_another_molecule_or_basis_is_refused(water, dz, scf, name, rest):
    # The cc-pVDZ water result handed over with another geometry, charge, atom count or
    # basis set (def2-SVP has water's 24 functions too, STO-3G 7): each is refused
    # before any property is computed (unchecked, CHELPG would give charges of +-41786 e).
    moved, charged, bigger = other_molecules(water)
    ri = (quelix.BasisSet.bundled("cc-pvdz-ri"),) if name == "hirshfeld_polarizability" else ()
    f = getattr(quelix, name)
    cases = [
        (moved, dz, ValueError, ORBITALS),
        (water, quelix.BasisSet.bundled("def2-svp"), ValueError, ORBITALS),
        (charged, dz, ValueError,
         NOT_OURS + r": its density holds 10\.000000 electrons, the molecule \(charge 2\) 8;"),
        (bigger, dz, RuntimeError, r"General error: " + name + r": density \(24, 24\) != nbf 29"),
        (water, quelix.BasisSet.bundled("sto-3g"), RuntimeError,
         r"General error: " + name + r": density \(24, 24\) != nbf 7"),
    ]
    for mol, basis, kind, text in cases:
        with pytest.raises(kind, match="^" + (text if text.startswith("General") else name + ": " + text)):
            f(mol, basis, *ri, scf, *rest)
    # The result's own molecule and basis pass the check.
    if name != "hirshfeld_polarizability":
        f(water, dz, scf, *rest)
