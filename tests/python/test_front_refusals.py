"""What the Python front refuses before any work, and in which words: counts that are
negative (the interpreter's own OverflowError), numerical keywords outside their domain,
and a TDDFT call for no roots, which is an empty answer rather than a refusal."""

import math
import os
import subprocess

import numpy as np
import pytest

from conftest import BIN, WATER_COORDS, WATER_XYZ, needs_command

quelix = pytest.importorskip("quelix")

NAN, INF = float("nan"), float("inf")
NEGATIVE = "can't convert negative int to unsigned"


@pytest.fixture(scope="module")
def water():
    return (quelix.Molecule.from_xyz_string(WATER_XYZ), quelix.BasisSet.bundled("sto-3g"),
            quelix.BasisSet.bundled("cc-pvdz-ri"))


def general(text):
    return "General error: " + text


# (entry, extra positional arguments after (mol, basis, aux), keyword, value). Each
# conversion fails before any integral is computed.
NEGATIVE_COUNTS = [
    ("run_rimp2", "frozen_core"),
    ("run_oo_rimp2", "max_iter"),
    ("run_oo_rimp2", "diis_size"),
    ("run_laplace_mp2", "n_quad"),
    ("run_gw", "pade_npts"),
    ("run_pdep_rpa", "n_quad"),
    ("run_tddft", "n_roots"),
]


@pytest.mark.parametrize("entry, keyword", NEGATIVE_COUNTS)
def test_a_negative_count_is_the_interpreters_overflow(water, entry, keyword):
    with pytest.raises(OverflowError) as e:
        getattr(quelix, entry)(*water, **{keyword: -1})
    assert str(e.value) == NEGATIVE


def test_negative_counts_of_the_classes_and_of_sequences_are_overflows(water):
    mol, basis, aux = water
    cases = [
        lambda: quelix.run_rhf(mol, basis, max_iter=-1),
        lambda: quelix.run_rhf(mol, basis, diis_size=-1),
        lambda: quelix.run_gw(mol, basis, aux, qp_mos=(-1, 2)),
        lambda: quelix.Molecule.from_xyz_string(WATER_XYZ, 0, -1),
        lambda: quelix.QmmmSystem(["O", "H", "H"], WATER_COORDS, [0.0] * 3,
                                  qm_indices=[-1, 1, 2]),
    ]
    for call in cases:
        with pytest.raises(OverflowError) as e:
            call()
        assert str(e.value) == NEGATIVE
    # Too large keeps the interpreter's text too.
    with pytest.raises(OverflowError) as e:
        quelix.Molecule.from_xyz_string(WATER_XYZ, 2**31, 1)
    assert not str(e.value).startswith("argument '")


# (entry, keywords, exception, text): values that ran out the iterations, ended in a
# LAPACK failure or were silently unread.
DOMAINS = [
    ("run_oo_rimp2", dict(grad_conv=NAN), ValueError,
     "run_oo_rimp2: grad_conv must be finite and > 0 (got NaN)"),
    ("run_oo_rimp2", dict(grad_conv=0.0), ValueError,
     "run_oo_rimp2: grad_conv must be finite and > 0 (got 0)"),
    ("run_oo_rimp2", dict(level_shift=-1.0), ValueError,
     "run_oo_rimp2: level_shift must be finite and >= 0 (got -1)"),
    ("run_oo_rimp2", dict(level_shift=INF), ValueError,
     "run_oo_rimp2: level_shift must be finite and >= 0 (got inf)"),
    ("run_oo_rimp2", dict(level_shift=NAN), ValueError,
     "run_oo_rimp2: level_shift must be finite and >= 0 (got NaN)"),
    ("run_linlccd_amplitude", dict(eps=-1.0), RuntimeError,
     general("linlccd_amplitude: eps must be finite, >= 0 and < 1 (got -1)")),
    ("run_linlccd_amplitude", dict(eps=-INF), RuntimeError,
     general("linlccd_amplitude: eps must be finite, >= 0 and < 1 (got -inf)")),
    ("run_rs_mp2_rpa", dict(r0=NAN), ValueError,
     "run_rs_mp2_rpa: r0 must be finite and > 0 (got NaN)"),
    ("run_rs_mp2_rpa", dict(terf_omega=NAN), ValueError,
     "run_rs_mp2_rpa: terf_omega must be finite and > 0 (got NaN)"),
]


@pytest.mark.parametrize("entry, kwargs, exc, text", DOMAINS,
                         ids=[f"{c[0]}-{sorted(c[1])[0]}-{i}" for i, c in enumerate(DOMAINS)])
def test_settings_outside_their_domain_are_refused_before_the_reference(water, capfd, entry,
                                                                          kwargs, exc, text):
    with pytest.raises(exc) as e:
        getattr(quelix, entry)(*water, **kwargs)
    assert str(e.value) == text
    assert "SCF" not in capfd.readouterr().out


def test_oo_rimp2_at_its_bounds_still_runs(water):
    r = quelix.run_oo_rimp2(*water, level_shift=0.0, max_iter=2)
    assert math.isfinite(r.total_energy)


@pytest.mark.parametrize("kwargs, text", [
    (dict(omega=NAN), "omega must be finite and > 0 (got NaN); operator 'coulomb' does not read it"),
    (dict(r0=-INF), "r0 must be finite and > 0 (got -inf); operator 'coulomb' does not read it"),
    (dict(operator="erf", omega=0.5, r0=NAN),
     "r0 must be finite and > 0 (got NaN); operator 'erf' does not read it"),
])
def test_a_raw_integral_range_that_is_given_must_be_one(water, kwargs, text):
    mol, basis, aux = water
    c = np.eye(7)
    with pytest.raises(ValueError) as e:
        quelix.compute_eri3_mo(mol, basis, aux, c, c, **kwargs)
    assert str(e.value) == text


def test_non_finite_conformer_energies_and_values():
    with pytest.raises(ValueError) as e:
        quelix.ConformerEnsemble.from_coordinates([WATER_COORDS], ["O", "H", "H"],
                                                  energies=[NAN])
    assert str(e.value) == ("conformer 0 has a non-finite energy (NaN or infinity) — check the "
                            "SCF converged before adding it to the ensemble")
    # Values of a statistic are properties, not SCF energies.
    for call in (lambda: quelix.weighted_stats([1.0, INF], [0.5, 0.5]),
                 lambda: quelix.weighted_stats_vector([[1.0], [NAN]], [0.5, 0.5]),
                 lambda: quelix.weighted_stats_tensor([[[1.0]], [[-INF]]], [0.5, 0.5])):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == ("conformer 1 has a non-finite value (NaN or infinity) in "
                                "values; a weighted statistic needs finite values")


@pytest.mark.parametrize("delta, shown", [(0.0, "0"), (-1e-300, "-0." + "0" * 299 + "1"),
                                          (NAN, "NaN"), (INF, "inf")])
def test_a_displacement_that_is_no_length_is_refused(water, delta, shown):
    # The text prints the value as given, never in exponent form.
    with pytest.raises(ValueError) as e:
        quelix.run_frequencies(water[0], "sto-3g", delta=delta)
    assert str(e.value) == f"delta must be finite and > 0 (got {shown})"


@pytest.mark.parametrize("delta", [1e-300, 5e-324, 0.2, 1e300])
def test_any_positive_displacement_passes_to_the_service(delta):
    # A single atom reaches the service, which refuses it before any gradient.
    he = quelix.Molecule.from_xyz_string("1\n\nHe 0 0 0\n")
    with pytest.raises(RuntimeError) as e:
        quelix.run_frequencies(he, "sto-3g", delta=delta)
    assert "harmonic frequencies require at least 2 atoms, got 1" in str(e.value)


def test_qmmm_without_iterations_is_refused():
    system = quelix.QmmmSystem(["O", "H", "H"], WATER_COORDS, [0.0] * 3, qm_indices=[0, 1, 2])
    with pytest.raises(ValueError) as e:
        quelix.run_qmmm(system, "sto-3g", max_iter=0)
    assert str(e.value) == "run_qmmm: max_iter must be >= 1 (got 0)"


def test_texts_and_none_refusals_in_the_argument_form(water):
    with pytest.raises(TypeError) as e:
        quelix.run_tdhf_static_polarizability(*water, None)
    assert str(e.value) == "argument 'xc': 'NoneType' object is not a str"
    with pytest.raises(TypeError) as e:
        quelix.run_double_hybrid(*water, kind=None)
    assert str(e.value) == "argument 'kind': 'NoneType' object is not a str"
    assert "not meant for C6" in quelix.run_tdhf_static_polarizability.__doc__


# An open-shell molecule is refused by a closed-shell entry with one exception type,
# whatever the parity of its electron count.
@pytest.mark.parametrize("xyz, mult", [("1\n\nH 0 0 0\n", 2), ("2\n\nH 0 0 0\nH 0 0 2.5\n", 3)])
def test_open_shell_refusal_has_one_type(xyz, mult):
    mol = quelix.Molecule.from_xyz_string(xyz, multiplicity=mult)
    with pytest.raises(RuntimeError, match="is a closed-shell \\(restricted\\) method"):
        quelix.run_rhf(mol, quelix.BasisSet.bundled("sto-3g"))


# No root asked for: the result is empty, its texts those of a result without roots.
def test_tddft_without_roots_is_an_empty_result(water):
    for method, name in (("tda", "Tda"), ("casida", "Casida")):
        r = quelix.run_tddft(*water, n_roots=0, method=method)
        assert r.n_roots == 0 and r.method == name
        assert r.excitation_energies.shape == (0,) and r.oscillator_strengths.shape == (0,)
        assert r.lowest_ev() == 0.0
        assert repr(r) == f"TddftResult(method={name}, n_roots=0, lowest=0.0000 eV)"
        assert str(r) == f"TDDFT {name} — 0 roots:\n"


@needs_command
def test_the_command_reports_no_roots(tmp_path):
    (tmp_path / "w.xyz").write_text(WATER_XYZ)
    (tmp_path / "in.toml").write_text(
        '[molecule]\nxyz = "w.xyz"\n[basis]\nname = "sto-3g"\n[method]\nkind = "tda"\n'
        "[tddft]\nn_roots = 0\n")
    p = subprocess.run([os.environ.get("QUELIX_BIN", BIN), "in.toml"], cwd=tmp_path,
                       capture_output=True, text=True, check=False)
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    head = lines.index("Tda — 0 roots (c_HF = 1.00):")
    columns = next(k for k in range(head, len(lines)) if lines[k].split()[:1] == ["Root"])
    assert lines[columns].split() == ["Root", "Energy", "(Ha)", "eV", "f"]
    # The column header closes the table: no root line follows it.
    assert all(not line.split()[:1] or not line.split()[0].isdigit()
               for line in lines[columns + 1:])


# Advice names the setting the way the caller writes it: a Python caller is told the
# keyword, the command its TOML key.
def test_memory_advice_names_the_python_keyword(water, capfd):
    mol, basis, _ = water
    capfd.readouterr()
    assert quelix.run_rhf(mol, basis, memory_budget_gb=1e-6).converged
    err = capfd.readouterr().err
    assert ("lower diis_size= or raise memory_budget_gb= / QUELIX_MEM_BUDGET_GB)" in err), err
    assert "[memory]" not in err and "[scf]" not in err
