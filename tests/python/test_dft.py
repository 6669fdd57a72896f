"""run_dft, run_ksdft and DftResult."""

import numpy as np
import pytest

import quelix
from conftest import WATER_ATOMS, WATER_XYZ as WATER, water_xyz

# psi4 1.3.2: geometry above in bohr (factor 1.8897261245650618), basis cc-pvdz,
# energy('pbe'), scf_type df with df_basis_scf def2-qzvpp-jkfit, dft_radial_scheme
# TREUTLER, dft_radial_points 75, dft_spherical_points 110, dft_nuclear_scheme
# TREUTLER, dft_basis_tolerance 1e-14, e_convergence 1e-10, d_convergence 1e-9,
# symmetry c1, no_com, no_reorient. The two programs orient their 110-point spheres
# differently, which moves the energy by 5.6e-5 here (on 302-point spheres they agree
# within 1e-5, tests/scf/test_rks.cpp).
WATER_PBE = -76.33341549814602


@pytest.fixture(scope="module")
def water():
    return quelix.Molecule.from_xyz_string(WATER)


@pytest.fixture(scope="module")
def ccpvdz():
    return quelix.BasisSet.bundled("cc-pvdz")


@pytest.fixture(scope="module")
def pbe(water, ccpvdz):
    return quelix.run_dft(water, ccpvdz, "PBE", energy_conv=1e-10, density_conv=1e-8)


def test_pbe_energy_matches_psi4(pbe):
    assert abs(pbe.total_energy - WATER_PBE) < 1e-4
    assert pbe.converged is True
    assert pbe.exit_reason == "Converged"
    assert pbe.iterations > 0
    assert str(pbe).startswith("KS-DFT Energy: -76.33")
    assert str(pbe).endswith(" Ha (converged: true)")
    assert repr(pbe) == f"DftResult(total_energy={pbe.total_energy:.10f}, converged=true)"


def test_arrays_are_copies_and_vxc_is_the_potential(pbe):
    d = pbe.density()
    v = pbe.vxc()
    assert d.shape == (24, 24) and v.shape == (24, 24)
    assert np.allclose(v, v.T, atol=0.0)
    # The exchange-correlation potential of a bound density is attractive.
    assert np.trace(v @ d) < -5.0
    d[0, 0] = 99.0
    assert pbe.density()[0, 0] != 99.0
    assert pbe.gradient() is None


def test_run_ksdft_is_run_dft(water, ccpvdz, pbe):
    r = quelix.run_ksdft(water, ccpvdz, functional="PBE", energy_conv=1e-10, density_conv=1e-8)
    assert r.total_energy == pbe.total_energy


def test_argument_errors(water, ccpvdz):
    with pytest.raises(TypeError):
        quelix.run_dft(water, ccpvdz, with_gradient=None)
    with pytest.raises(RuntimeError, match="KsXc init for nonsense"):
        quelix.run_dft(water, ccpvdz, "nonsense")


# psi4 1.3.2, gradient('pbe') of the geometry above (bohr, factor 1.8897261245650618),
# basis cc-pvdz, scf_type pk, e_convergence 1e-10, d_convergence 1e-10,
# dft_radial_scheme TREUTLER, dft_radial_points 75, dft_spherical_points 302,
# dft_nuclear_scheme TREUTLER, dft_basis_tolerance 1e-14, ints_tolerance 1e-14,
# symmetry c1, no_com, no_reorient.
WATER_PBE_GRADIENT = [[0.0, 0.0, -0.025769286862621144],
                      [0.0, -0.011704767869364141, 0.012895778051384282],
                      [0.0, 0.011704767869364141, 0.012895778051384282]]


def test_with_gradient_returns_the_kohn_sham_gradient(water, ccpvdz):
    r = quelix.run_dft(water, ccpvdz, "PBE", energy_conv=1e-10, density_conv=1e-8,
                       with_gradient=True)
    g = r.gradient()
    assert g.shape == (3, 3)
    # The grid moves with the atoms: no net force.
    assert np.abs(g.sum(axis=0)).max() < 1e-8
    # run_dft's 110-point spheres (oriented differently) and fitted J/K against psi4's
    # 302-point spheres and exact integrals: 1.4e-4 apart on the oxygen z component.
    assert np.abs(g - np.array(WATER_PBE_GRADIENT)).max() < 3e-4


GHOSTED_WATER = water_xyz(extra=["@He 0 0 3.0"])
GHOST_GRADIENT = ("General error: ks_gradient_closed is not implemented for molecules containing "
                  "ghost atoms")


def test_a_ghost_atom_gradient_is_refused_before_the_scf():
    # The functional name is one the SCF set-up would refuse: the ghost refusal coming
    # first shows that no SCF was started for a gradient that cannot be had.
    mol = quelix.Molecule.from_xyz_string(GHOSTED_WATER)
    basis = quelix.BasisSet.bundled("6-31g")
    with pytest.raises(RuntimeError) as err:
        quelix.run_dft(mol, basis, "NOT_A_FUNCTIONAL", with_gradient=True)
    assert str(err.value) == GHOST_GRADIENT
    # Without a gradient the same molecule runs as before.
    assert quelix.run_dft(mol, basis, "PBE").converged
    with pytest.raises(RuntimeError) as err:
        quelix.run_optimize(mol, "6-31g", xc="NOT_A_FUNCTIONAL")
    assert str(err.value) == GHOST_GRADIENT


def test_gradient_is_the_derivative_of_the_fitted_energy():
    # run_dft fits J (and K of a hybrid) in its energy; the gradient it returns must be
    # the derivative of that energy: central differences of run_dft energies,
    # h = 1e-3 bohr, PBE/def2-SVP. With exact-integral two-electron terms the oxygen z
    # component was 7.7e-6 Eh/bohr off.
    svp = quelix.BasisSet.bundled("def2-svp")
    h = 1e-3
    bohr = 1.8897261245650618
    def molecule(dz):
        lines = ["3", ""]
        for k, (sym, x, y, z) in enumerate(WATER_ATOMS):
            lines.append(f"{sym} {x:.12f} {y:.12f} {z + (dz / bohr if k == 0 else 0.0):.12f}")
        return quelix.Molecule.from_xyz_string("\n".join(lines) + "\n")

    def energy(dz):
        return quelix.run_dft(molecule(dz), svp, "PBE", energy_conv=1e-11,
                              density_conv=1e-9).total_energy

    g = quelix.run_dft(molecule(0.0), svp, "PBE", energy_conv=1e-11, density_conv=1e-9,
                       with_gradient=True).gradient()
    fd = (energy(h) - energy(-h)) / (2 * h)
    assert abs(g[0, 2] - fd) < 1e-6


def test_a_later_ladder_rung_says_which_it_was(water, capfd):
    # Five iterations are too few for the first rung at these thresholds; the result is
    # that of the next rung, and standard error names it (the rung numbers count from 0).
    r = quelix.run_dft(water, quelix.BasisSet.bundled("sto-3g"), "PBE", max_iter=5,
                       energy_conv=1e-13, density_conv=1e-11)
    assert r.exit_reason == "Converged"
    err = capfd.readouterr().err
    assert "[quelix] SCF converged on ladder rung 1 of 0..4 (" in err
    # A first-rung result prints nothing of the kind.
    quelix.run_dft(water, quelix.BasisSet.bundled("sto-3g"), "PBE")
    assert "ladder rung" not in capfd.readouterr().err


@pytest.mark.parametrize("name, hint", [
    ("TPSS", "; libxc has it only as the separate exchange and correlation parts MGGA_X_TPSS "
             "and MGGA_C_TPSS, which no name accepted here combines into one functional"),
    ("M06-L", "; libxc has it only as the separate exchange and correlation parts MGGA_X_M06_L "
              "and MGGA_C_M06_L, meta-GGAs that are not supported (only SCAN / r2SCAN / TPSS)"),
    ("wB97X", "; libxc names it HYB_GGA_XC_WB97X"),
    ("CAM-B3LYP", "; libxc names it HYB_GGA_XC_CAM_B3LYP"),
])
def test_an_unknown_functional_name_is_refused_with_the_names_that_work(water, name, hint):
    with pytest.raises(RuntimeError) as e:
        quelix.run_dft(water, quelix.BasisSet.bundled("sto-3g"), name)
    assert str(e.value) == (
        f"General error: KsXc init for {name}: unknown libxc functional name: {name}{hint} "
        "(short names: LDA, SVWN, PBE, PBEsol, BLYP, BP86, SCAN, r2SCAN, PBE0, PBEh, B3LYP, "
        "wB97X-V, wB97X-L-V, B2PLYP, DSD-PBEP86; any other name is handed to libxc as written, "
        "in libxc's spelling such as HYB_GGA_XC_CAM_B3LYP)")


def test_max_iter_caps_the_first_rung_only_and_says_so(capfd):
    # One iteration never converges, so the result comes from a later rung of the
    # Kohn-Sham ladder: the same state as an uncapped run, with a warning that says
    # whose limit applied.
    mol = quelix.Molecule.from_xyz_string(WATER)
    basis = quelix.BasisSet.bundled("sto-3g")
    capped = quelix.run_dft(mol, basis, "PBE", max_iter=1)
    err = capfd.readouterr().err
    assert "max_iter = 1 caps only the first rung" in err
    assert capped.converged
    free = quelix.run_dft(mol, basis, "PBE")
    assert "caps only the first rung" not in capfd.readouterr().err
    assert capped.total_energy == pytest.approx(free.total_energy, abs=1e-6)
