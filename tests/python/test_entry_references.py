"""What every Python entry that builds its own reference shares: the basis set's core
potentials, and the refusal of an open-shell molecule by the closed-shell entries.

HI in def2-SVP carries a 28-electron core potential on iodine; an entry that forgot it
would put 53 electrons on iodine and land some 150 hartree away.
"""
import os
import pathlib
import subprocess

import pytest

import quelix

HI = "2\n\nH 0 0 0\nI 0 0 1.61\n"
# psi4 1.3.2: the geometry above in bohr (factor 1.8897261245650618), def2-svp with its
# ECP, scf_type pk, symmetry c1, no_com, no_reorient, e_convergence 1e-11,
# d_convergence 1e-9: energy('scf') = -297.2315255166105 (NWChem 7.0.2: -297.2315).
PSI4_HI_DEF2_SVP = -297.2315255166105
# The H-I stretch at this (not stationary) geometry: psi4 1.3.2 frequency('scf',
# dertype=0) with the settings above gives 2416.62893814 cm^-1 with its isotopic masses
# (H 1.00782503223, I 126.904473); scaled by sqrt(mu_psi4 / mu) to the standard weights
# used here (H 1.008, I 126.90447): 2416.4208 cm^-1.
PSI4_HI_STRETCH = 2416.4208

OH = "2\n\nO 0 0 0\nH 0 0 0.97\n"


@pytest.fixture(scope="module")
def hi():
    return (quelix.Molecule.from_xyz_string(HI), quelix.BasisSet.bundled("def2-svp"),
            quelix.BasisSet.bundled("def2-svp-rifit"))


@pytest.fixture(scope="module")
def rhf_energy(hi):
    mol, basis, _ = hi
    return quelix.run_rhf(mol, basis).energy


def test_the_closed_shell_reference_matches_psi4(hi):
    mol, basis, _ = hi
    r = quelix.run_rhf(mol, basis, energy_conv=1e-10, density_conv=1e-8)
    assert r.converged
    assert r.energy == pytest.approx(PSI4_HI_DEF2_SVP, abs=1e-6)


# Each entry with its cheapest settings and how its reference energy is read.
REFERENCE_ENTRIES = [
    ("run_uhf", lambda m, b, a: quelix.run_uhf(m, b).energy),
    ("run_rimp2", lambda m, b, a: quelix.run_rimp2(m, b, a).rhf_energy),
    ("run_scs_mp2", lambda m, b, a: quelix.run_scs_mp2(m, b, a).rhf_energy),
    ("run_scs_mp2_2terfc", lambda m, b, a: quelix.run_scs_mp2_2terfc(m, b, a).rhf_energy),
    ("run_attenuated_rimp2", lambda m, b, a: quelix.run_attenuated_rimp2(m, b, a).rhf_energy),
    ("run_laplace_sos_mp2", lambda m, b, a: quelix.run_laplace_sos_mp2(m, b, a).rhf_energy),
    ("run_mp3", lambda m, b, a: quelix.run_mp3(m, b, a).e_hf),
    ("run_pdep_rpa", lambda m, b, a: quelix.run_pdep_rpa(m, b, a, n_quad=4).rhf_energy),
    ("run_optimize", lambda m, b, a: quelix.run_optimize(m, "def2-svp", max_steps=0).energy),
    ("run_rohf", lambda m, b, a: quelix.run_rohf(m, b).energy),
    ("run_terfc_rimp2", lambda m, b, a: quelix.run_terfc_rimp2(m, b, a).rhf_energy),
    ("run_laplace_mp2",
     lambda m, b, a: (lambda r: r.total_energy - r.mp2_corr)(quelix.run_laplace_mp2(m, b, a))),
    ("run_gw", lambda m, b, a: quelix.run_gw(m, b, a).ref_energy),
    ("run_u_gw", lambda m, b, a: quelix.run_u_gw(m, b, a).ref_energy),
    ("run_bse_tda", lambda m, b, a: quelix.run_bse_tda(m, b, a).ref_energy),
]


@pytest.mark.parametrize("entry, reference_energy", REFERENCE_ENTRIES,
                         ids=[e[0] for e in REFERENCE_ENTRIES])
def test_every_reference_carries_the_core_potentials(hi, rhf_energy, entry, reference_energy):
    # Same SCF thresholds as run_rhf's defaults, so the two references agree closely.
    assert reference_energy(*hi) == pytest.approx(rhf_energy, abs=1e-6)


def test_the_range_separated_reference_carries_the_core_potentials(hi, rhf_energy):
    # Its reference converges to looser default thresholds than run_rhf (1.4e-5 apart
    # here); without the core potentials it would be some 150 hartree away.
    r = quelix.run_rs_mp2_rpa(*hi)
    assert r.rhf_energy == pytest.approx(rhf_energy, abs=1e-4)


# The coupled-cluster entries report no reference energy; a reference without the core
# potentials would correlate another electron count in a valence basis. Their
# correlation energies lie near the RI-MP2 one of the same reference (here CCSD
# -0.15605, CCD -0.15527 against MP2 -0.14341 hartree).
CC_ENTRIES = [
    ("run_ccsd", lambda m, b, a: quelix.run_ccsd(m, b, a).correlation_energy),
    ("run_ccsd_t", lambda m, b, a: quelix.run_ccsd_t(m, b, a).correlation_energy),
    ("run_ccd", lambda m, b, a: quelix.run_ccd(m, b, a).correlation_energy),
]


@pytest.mark.parametrize("entry, correlation", CC_ENTRIES, ids=[e[0] for e in CC_ENTRIES])
def test_coupled_cluster_references_carry_the_core_potentials(hi, entry, correlation):
    mp2 = quelix.run_rimp2(*hi).mp2_corr
    assert mp2 == pytest.approx(-0.14341, abs=1e-4)
    assert correlation(*hi) == pytest.approx(mp2, rel=0.15)


def test_frequencies_carry_the_core_potentials(hi, rhf_energy):
    mol, _, _ = hi
    r = quelix.run_frequencies(mol, "def2-svp")
    assert r.energy == pytest.approx(rhf_energy, abs=1e-6)
    assert len(r.frequencies) == 1
    assert r.frequencies[0] == pytest.approx(PSI4_HI_STRETCH, abs=0.1)


def test_optimized_molecule_keeps_the_callers_electrons(hi):
    mol, _, _ = hi
    r = quelix.run_optimize(mol, "def2-svp", max_steps=1)
    assert r.mol().nelec() == mol.nelec() == 54


# The closed-shell entries on the OH radical: each refuses before any work, naming
# the electron count, the multiplicity and the entries that take an open shell.
def _closed_shell_calls():
    sto, ri = "sto-3g", "def2-svp-rifit"
    return [
        ("run_rhf", lambda m, b, a: quelix.run_rhf(m, b)),
        ("run_dft", lambda m, b, a: quelix.run_dft(m, b, "PBE")),
        ("run_rimp2", lambda m, b, a: quelix.run_rimp2(m, b, a)),
        ("run_ccsd", lambda m, b, a: quelix.run_ccsd(m, b, a)),
        ("run_ccsd_t", lambda m, b, a: quelix.run_ccsd_t(m, b, a)),
        ("run_pdep_rpa", lambda m, b, a: quelix.run_pdep_rpa(m, b, a)),
        ("run_gw", lambda m, b, a: quelix.run_gw(m, b, a)),
        ("run_tddft", lambda m, b, a: quelix.run_tddft(m, b, a)),
        ("run_optimize", lambda m, b, a: quelix.run_optimize(m, sto)),
    ]


CLOSED_SHELL_CALLS = _closed_shell_calls()
OPEN_SHELL_ENTRIES = ('run_uhf, run_rohf, run_u_gw or run_frequencies(reference="uhf" or '
                      '"rohf")')


@pytest.fixture(scope="module")
def oh():
    return (quelix.Molecule.from_xyz_string(OH, multiplicity=2),
            quelix.BasisSet.bundled("sto-3g"), quelix.BasisSet.bundled("def2-svp-rifit"))


@pytest.mark.parametrize("entry, run", CLOSED_SHELL_CALLS, ids=[c[0] for c in CLOSED_SHELL_CALLS])
def test_closed_shell_entries_refuse_an_open_shell_molecule(oh, capfd, entry, run):
    capfd.readouterr()
    with pytest.raises(RuntimeError) as err:
        run(*oh)
    assert str(err.value) == (f"{entry} is a closed-shell (restricted) method, but the molecule "
                              f"has 9 electrons and multiplicity 2; use {OPEN_SHELL_ENTRIES} "
                              "for an open-shell molecule")
    # Refused before any work: no SCF, no optimiser table was printed.
    out, err_text = capfd.readouterr()
    assert out == ""


def test_restricted_frequencies_refuse_an_open_shell_molecule(oh):
    mol, _, _ = oh
    with pytest.raises(RuntimeError) as err:
        quelix.run_frequencies(mol, "sto-3g")
    assert str(err.value) == ('run_frequencies with reference="rhf" is a closed-shell '
                              "(restricted) method, but the molecule has 9 electrons and "
                              'multiplicity 2; use reference="uhf" or "rohf" for an '
                              "open-shell molecule")


def test_an_even_open_shell_multiplicity_is_refused_as_an_odd_count_is():
    triplet = quelix.Molecule.from_xyz_string("2\n\nH 0 0 0\nH 0 0 2.5\n", multiplicity=3)
    basis = quelix.BasisSet.bundled("sto-3g")
    with pytest.raises(RuntimeError) as err:
        quelix.run_rimp2(triplet, basis, basis)
    assert str(err.value) == ("run_rimp2 is a closed-shell (restricted) method, but the molecule "
                              f"has 2 electrons and multiplicity 3; use {OPEN_SHELL_ENTRIES} "
                              "for an open-shell molecule")
