"""What the Python front tells a user: a docstring that lists the keywords the function
takes, a warning that says what the run does instead, and a refusal that names the
argument and the values that exist."""

import inspect
import os
import re
import subprocess

import numpy as np
import pytest

from conftest import WATER_COORDS, WATER_XYZ

quelix = pytest.importorskip("quelix")


@pytest.fixture(scope="module")
def water():
    return quelix.Molecule.from_xyz_string(WATER_XYZ), quelix.BasisSet.bundled("sto-3g")


def signature_names(function):
    return list(inspect.signature(function).parameters)


def test_run_rhf_docstring_lists_the_scf_keywords_it_takes(water):
    doc = quelix.run_rhf.__doc__
    listed = re.search(r"same names, defaults and units \(([^)]*)\)", doc).group(1)
    listed = [w.strip() for w in listed.split(",")]
    # Everything of the signature but the inputs, the external charges and field and the
    # budget, which the docstring names in words.
    others = {"mol", "basis_set", "point_charges", "smeared_charges", "external_field",
              "memory_budget_gb"}
    assert sorted(listed) == sorted(n for n in signature_names(quelix.run_rhf) if n not in others)
    # The section's keys it names as not taken are refused as keywords.
    for key, named in [("diis_switch_thresh", "diis_switch_thresh"), ("verbose", "verbose"),
                       ("cosx_grid", "cosx_*"), ("ladder", "ladder")]:
        assert named in doc
        with pytest.raises(TypeError) as e:
            quelix.run_rhf(*water, **{key: 1})
        assert str(e.value) == f"run_rhf() got an unexpected keyword argument '{key}'"


def test_rohf_beta_accessors_are_what_the_docstring_says(water):
    # The water cation, a doublet: 9 electrons, 4 doubly occupied orbitals and 1 singly
    # occupied one in one set of 7 orbitals (sto-3g).
    cation = quelix.Molecule.from_xyz_string(WATER_XYZ, 1, 2)
    r = quelix.run_rohf(cation, water[1])
    doc = quelix.run_rohf.__doc__
    assert "orbital_energies_beta() is empty" in doc
    assert len(r.orbital_energies_beta()) == 0
    assert len(r.orbital_energies_alpha()) == 7
    # Densities of 5 and 4 orthonormal orbitals: ranks 5 and 4.
    assert np.linalg.matrix_rank(r.density_alpha(), tol=1e-8) == 5
    assert np.linalg.matrix_rank(r.density_beta(), tol=1e-8) == 4


# (functional, the end of the warning): the builder is named only where exchange exists.
@pytest.mark.parametrize("functional, said", [
    ("PBE", "is IGNORED because the functional uses no exact exchange"),
    ("B3LYP", "exchange comes from DF-K"),
])
def test_a_k_builder_warning_says_what_builds_the_exchange(water, capfd, functional, said):
    capfd.readouterr()
    quelix.run_dft(*water, functional=functional, k_builder="link", max_iter=1)
    err = capfd.readouterr().err
    warnings = [line for line in err.splitlines() if 'k_builder = "link"' in line]
    assert len(warnings) == 1, err
    assert warnings[0].endswith(said), err
    assert "direct 4-centre" not in err


def test_tuning_a_functional_without_range_separation_is_refused_in_its_words(water):
    with pytest.raises(ValueError) as e:
        quelix.tune_omega(*water, "PBE")
    assert str(e.value) == ('tune_omega: functional "PBE" is not range-separated, so it has no '
                            'omega to tune; name a range-separated hybrid such as wB97X-V or '
                            'CAM-B3LYP')


# Names of the built-in library given as text: each refusal names its argument and the sets.
@pytest.mark.parametrize("call, argument", [
    (lambda m, b: quelix.run_frequencies(m, "bogus"), "basis_name"),
    (lambda m, b: quelix.run_qmmm(quelix.QmmmSystem(["O", "H", "H"], WATER_COORDS, [0.0] * 3,
                                                    qm_indices=[0, 1, 2]), "bogus"),
     "basis_name"),
    (lambda m, b: quelix.run_rhf(m, b, df_j_aux="bogus"), "df_j_aux"),
    (lambda m, b: quelix.run_rhf(m, b, df_k_aux="bogus"), "df_k_aux"),
])
def test_an_unknown_basis_name_names_its_argument_and_the_sets(water, capfd, call, argument):
    capfd.readouterr()
    with pytest.raises(RuntimeError) as e:
        call(*water)
    text = str(e.value)
    assert text.startswith("basis error: unknown bundled basis: bogus (argument "
                           f"'{argument}'; the built-in sets are sto-3g, 6-31g, cc-pvdz, "), text
    assert text.endswith(", def2-universal-jkfit)"), text
    assert "SCF" not in capfd.readouterr().out


def test_an_error_text_keeps_a_nul_of_the_name_it_quotes(water):
    # A C string ends at the NUL: the text used to stop at "KsXc init for PB".
    with pytest.raises(RuntimeError) as e:
        quelix.run_dft(*water, functional="PB\0E")
    assert str(e.value) == ("General error: KsXc init for PB\0E: CString conversion failed: "
                            "PB\0E")


# ----- one report for one event, through both fronts -----

BIN = os.environ.get("QUELIX_BIN", "quelix")

VINYL_XYZ = ("5\nvinyl\nC 0.0 0.0 0.0\nC 1.32 0.0 0.0\nH -0.55 0.93 0.0\nH -0.55 -0.93 0.0\n"
             "H 1.95 0.88 0.0\n")
HYDROXYL_XYZ = "2\n\nO 0 0 0\nH 0 0 0.9694\n"


def command_stderr(tmp_path, xyz, body):
    (tmp_path / "m.xyz").write_text(xyz)
    (tmp_path / "in.toml").write_text('[molecule]\nxyz = "m.xyz"\n' + body)
    p = subprocess.run([BIN, "in.toml"], cwd=tmp_path, capture_output=True, text=True,
                       timeout=600)
    assert p.returncode == 0, p.stderr
    return p.stderr


def python_stderr(capfd, call):
    capfd.readouterr()
    call()
    return capfd.readouterr().err


# An eigenvalue loop that uses up max_ev_iter (a threshold of 0 is never met) is one
# event: the driver's summary line says it, once; the method loop and the fronts do not
# repeat it. (front, call or input, the line.)
EVGW0_UNCONVERGED = [
    ("python-gw", lambda tmp, capfd: python_stderr(capfd, lambda: quelix.run_gw(
        quelix.Molecule.from_xyz_string(WATER_XYZ), quelix.BasisSet.bundled("sto-3g"),
        quelix.BasisSet.bundled("cc-pvdz-ri"), method="evgw0", max_ev_iter=1,
        ev_conv_thresh=0.0)),
     "warning: EvGw0 eigenvalue self-consistency did NOT converge in 1 iterations (thresh "
     "0.0e0); QP energies are the last sweep\n"),
    ("python-u-gw", lambda tmp, capfd: python_stderr(capfd, lambda: quelix.run_u_gw(
        quelix.Molecule.from_xyz_string(HYDROXYL_XYZ, 0, 2), quelix.BasisSet.bundled("sto-3g"),
        quelix.BasisSet.bundled("cc-pvdz-ri"), method="evgw0", max_ev_iter=1,
        ev_conv_thresh=0.0)),
     "warning: U-EvGw0 eigenvalue self-consistency did NOT converge in 1 iterations (thresh "
     "0.0e0); QP energies are the last sweep\n"),
    ("command-gw", lambda tmp, capfd: command_stderr(
        tmp, WATER_XYZ, '[basis]\nname = "sto-3g"\n[method]\nkind = "gw"\n[gw]\n'
                        'method = "evgw0"\nmax_ev_iter = 1\nev_conv_thresh = 0.0\n'),
     "warning: EvGw0 eigenvalue self-consistency did NOT converge in 1 iterations (thresh "
     "0.0e0); QP energies are the last sweep\n"),
    ("command-u-gw", lambda tmp, capfd: command_stderr(
        tmp, HYDROXYL_XYZ, 'multiplicity = 2\n[basis]\nname = "sto-3g"\n[method]\n'
                           'kind = "gw"\n[gw]\nmethod = "evgw0"\nmax_ev_iter = 1\n'
                           "ev_conv_thresh = 0.0\n"),
     "warning: U-EvGw0 eigenvalue self-consistency did NOT converge in 1 iterations (thresh "
     "0.0e0); QP energies are the last sweep\n"),
]


@pytest.mark.parametrize("name, run, line", EVGW0_UNCONVERGED,
                         ids=[c[0] for c in EVGW0_UNCONVERGED])
def test_an_unconverged_eigenvalue_loop_is_reported_once(tmp_path, capfd, name, run, line):
    err = run(tmp_path, capfd)
    assert err.count(line) == 1, err
    assert err.count("self-consistency did NOT converge") == 1, err
    assert "outer loop did not converge" not in err, err


# The vinyl radical's UHF/STO-3G state is spin-contaminated (<S^2> = 1.15 against 0.75)
# at every geometry of the optimisation: the warning is said once, at the first step,
# however many steps follow (three here; the full optimisation takes 13).
def test_the_spin_contamination_warning_is_said_once_per_optimisation(tmp_path):
    err = command_stderr(tmp_path, VINYL_XYZ,
                         'multiplicity = 2\n[basis]\nname = "sto-3g"\n[method]\nkind = "uhf"\n'
                         'task = "optimize"\n[optimize]\nmax_steps = 3\n')
    assert err.count("UHF warning: spin contamination \u27e8S\u00b2\u27e9 = ") == 1, err
    # A single-point run of the same molecule says it too.
    single = command_stderr(tmp_path, VINYL_XYZ,
                            'multiplicity = 2\n[basis]\nname = "sto-3g"\n[method]\n'
                            'kind = "uhf"\n')
    assert single.count("UHF warning: spin contamination") == 1, single
