"""Numerical keywords outside their domain are refused by the method itself, so a
Python call fails with the method's text where it used to return NaN or a plainly
wrong energy (a NaN scale, a negative VV10 b, a zero quadrature, an amplitude
threshold that keeps no pair, a screening threshold that drops half the integrals,
unmeetable optimiser thresholds, NaN orbitals, negative populations)."""

import math

import numpy as np
import pytest

quelix = pytest.importorskip("quelix")

WATER = "3\n\nO 0 0 0.1173\nH 0 0.7572 -0.4692\nH 0 -0.7572 -0.4692\n"
NAN, INF = float("nan"), float("inf")


@pytest.fixture(scope="module")
def inputs():
    mol = quelix.Molecule.from_xyz_string(WATER)
    return mol, quelix.BasisSet.bundled("sto-3g"), quelix.BasisSet.bundled("cc-pvdz-ri")


def general(text):
    return "General error: " + text


# (entry, keywords, exception, text); every entry takes (mol, basis_set, auxbasis).
CORRELATED = [
    ("run_scs_mp2", dict(c_os=NAN), RuntimeError,
     general("scs_mp2: c_os must be finite (got NaN)")),
    ("run_scs_mp2", dict(c_ss=-INF), RuntimeError,
     general("scs_mp2: c_ss must be finite (got -inf)")),
    ("run_scs_mp2_2terfc", dict(c_ss=INF), RuntimeError,
     general("scs_mp2_2terfc: c_ss must be finite (got inf)")),
    ("run_attenuated_rimp2", dict(omega=NAN), RuntimeError,
     general("attenuated_ri_mp2: omega must be finite and > 0 (got NaN)")),
    ("run_attenuated_rimp2", dict(omega=0.0), RuntimeError,
     general("attenuated_ri_mp2: omega must be finite and > 0 (got 0)")),
    ("run_mp2_v", dict(attenuator="erfc", b=0.0), RuntimeError,
     general("att_mp2_vv10: b must be finite and > 0 (got 0)")),
    ("run_mp2_v", dict(attenuator="erfc", b=NAN), RuntimeError,
     general("att_mp2_vv10: b must be finite and > 0 (got NaN)")),
    ("run_mp2_v", dict(attenuator="erfc", c=-1.0), RuntimeError,
     general("att_mp2_vv10: C must be finite and >= 0 (got -1)")),
    ("run_pdep_rpa", dict(u0=-1.0), RuntimeError,
     general("run_pdep_rpa: u0 must be finite and > 0 (got -1)")),
    ("run_pdep_rpa", dict(u0=INF), RuntimeError,
     general("run_pdep_rpa: u0 must be finite and > 0 (got inf)")),
    ("run_pdep_rpa", dict(n_quad=0), RuntimeError,
     general("run_pdep_rpa: n_quad must be >= 1 (got 0)")),
    ("run_pdep_rpa", dict(trunc_thresh=NAN), RuntimeError,
     general("run_pdep_rpa: trunc_thresh must be finite, >= 0 and < 1 (got NaN)")),
    ("run_pdep_rpa", dict(eigensolver_conv_thresh=NAN), RuntimeError,
     general("run_pdep_rpa: eigensolver_conv_thresh must be finite and >= 0 (got NaN)")),
    ("run_lmp2", dict(eps=NAN), RuntimeError,
     general("lmp2_amplitude: eps must be finite, >= 0 and < 1 (got NaN)")),
    ("run_lmp2", dict(eps=5.0), RuntimeError,
     general("lmp2_amplitude: eps must be finite, >= 0 and < 1 (got 5)")),
    ("run_lmp2_direct", dict(aux_radius_bohr=NAN), RuntimeError,
     general("lmp2_direct: aux_radius_bohr must be finite and > 0 (got NaN)")),
    ("run_lmp2_direct", dict(ao_tail=-1.0), RuntimeError,
     general("lmp2_direct: ao_tail must be finite, >= 0 and < 1 (got -1)")),
    ("run_drpa", dict(eps=INF), RuntimeError,
     general("drpa_amplitude: eps must be finite, >= 0 and < 1 (got inf)")),
    ("run_drpa_scan", dict(eps_list=[1e-4, NAN]), RuntimeError,
     general("drpa_amplitude: eps must be finite, >= 0 and < 1 (got NaN)")),
    # Spin-component scales: c_os = -1 gave -75.89 Eh and 1e300 -1.5e299 Eh.
    ("run_scs_mp2", dict(c_os=-1.0), RuntimeError,
     general("scs_mp2: c_os must be >= 0 and <= 10 (got -1)")),
    ("run_scs_mp2", dict(c_ss=10.5), RuntimeError,
     general("scs_mp2: c_ss must be >= 0 and <= 10 (got 10.5)")),
    ("run_scs_mp2_2terfc", dict(c_os=-0.5), RuntimeError,
     general("scs_mp2_2terfc: c_os must be >= 0 and <= 10 (got -0.5)")),
    ("run_scs_mp2_2terfc", dict(c_ss=11.0), RuntimeError,
     general("scs_mp2_2terfc: c_ss must be >= 0 and <= 10 (got 11)")),
    ("run_laplace_sos_mp2", dict(c_os=-1.0), RuntimeError,
     general("laplace_sos_mp2: c_os must be >= 0 and <= 10 (got -1)")),
    ("run_laplace_sos_mp2", dict(c_os=20.0), RuntimeError,
     general("laplace_sos_mp2: c_os must be >= 0 and <= 10 (got 20)")),
    # b = 1e-300 returned NaN.
    ("run_mp2_v", dict(b=0.01), RuntimeError,
     general("att_mp2_vv10: b must be >= 0.1 and <= 100 (got 0.01)")),
    ("run_mp2_v", dict(b=500.0), RuntimeError,
     general("att_mp2_vv10: b must be >= 0.1 and <= 100 (got 500)")),
    ("run_lmp2_direct", dict(schwarz_skip=0.3), RuntimeError,
     general("lmp2_direct: schwarz_skip must be at most 0.001 (got 0.3): a larger threshold "
             "drops integrals the energy needs")),
]


@pytest.mark.parametrize("entry, kwargs, exc, text", CORRELATED,
                         ids=[f"{c[0]}-{sorted(c[1])[-1]}-{i}" for i, c in enumerate(CORRELATED)])
def test_correlated_settings(inputs, entry, kwargs, exc, text):
    with pytest.raises(exc) as e:
        getattr(quelix, entry)(*inputs, **kwargs)
    assert str(e.value) == text


@pytest.mark.parametrize("value, shown", [(1.0, "1"), (0.01, "0.01")])
def test_screening_threshold_above_the_bound(inputs, value, shown):
    mol, basis, _ = inputs
    # 1.0 would give -80.096 "converged" for water, whose energy is -74.96.
    with pytest.raises(ValueError) as e:
        quelix.run_rhf(mol, basis, integral_thresh=value)
    assert str(e.value) == (f"integral_thresh = {shown}: must be at most 0.001 (a larger "
                            "screening threshold drops integrals the energy needs)")


@pytest.mark.parametrize("e_conv, shown", [(NAN, "NaN"), (0.0, "0"), (-1e-6, "-0.000001")])
def test_optimiser_thresholds(inputs, e_conv, shown):
    mol, _, _ = inputs
    with pytest.raises(RuntimeError) as e:
        quelix.run_optimize(mol, "sto-3g", e_conv=e_conv)
    assert str(e.value).endswith(
        general(f"geometry optimizer: e_conv must be finite and > 0 (got {shown})"))


def test_boys_localisation_of_nan_orbitals(inputs):
    mol, basis, _ = inputs
    c = np.eye(7)[:, :5].copy()  # water in STO-3G: 7 functions, 5 occupied
    c[0, 0] = NAN
    with pytest.raises(RuntimeError) as e:
        quelix.boys_localize(mol, basis, c)
    assert str(e.value) == general(
        "boys_localize: the orbital coefficients hold a non-finite value")


@pytest.mark.parametrize("weights, text", [
    ([-1.0, 2.0], "weight 0 = -1 is not a population: weights must be finite and >= 0"),
    ([0.5, NAN], "weight 1 = NaN is not a population: weights must be finite and >= 0"),
    ([0.0, 0.0], "the weights are all zero: there is no population to average over"),
    # Finite weights that overflow the sums are refused rather than giving std_dev inf.
    ([1e-300, 1e300], "the weighted mean or spread overflows (the weights sum to 1e+300): "
                      "pass populations that sum to about 1"),
])
def test_weighted_statistics_need_a_population(weights, text):
    # [-1, 2] would give a mean of 3.0, outside the values 1 and 2.
    for call, values in ((quelix.weighted_stats, [1.0, 2.0]),
                         (quelix.weighted_stats_vector, [[1.0], [2.0]]),
                         (quelix.weighted_stats_tensor, [[[1.0]], [[2.0]]])):
        with pytest.raises(ValueError) as e:
            call(values, weights)
        assert str(e.value) == text


@pytest.mark.parametrize("alpha, shown", [(NAN, "NaN"), (-1.0, "-6.748334493949994")])
def test_qmmm_polarisabilities(alpha, shown):
    # Such a site is refused, not dropped from the induction with e_pol = 0.
    coords = [[0.0, 0.0, 0.1173], [0.0, 0.7572, -0.4692], [0.0, -0.7572, -0.4692],
              [0.0, 0.0, 3.0]]
    with pytest.raises(RuntimeError) as e:
        quelix.QmmmSystem(["O", "H", "H", "X"], coords, [0.0, 0.0, 0.0, -0.5],
                          qm_indices=[0, 1, 2],
                          polarizabilities_angstrom3=[0.0, 0.0, 0.0, alpha])
    assert str(e.value) == general(
        f"QmmmSystem::new: atom 3 has polarizability alpha = {shown}; it must be finite and "
        ">= 0 (0: not polarizable)")


def test_valid_values_at_the_edges_still_run(inputs):
    # The bounds themselves are inside the domains: eps = 0 is exact local MP2 and a
    # zero truncation keeps every eigenpotential.
    r = quelix.run_lmp2(*inputs, eps=0.0)
    assert math.isfinite(r["e_corr"]) and r["e_corr"] < 0.0
    assert quelix.run_pdep_rpa(*inputs, trunc_thresh=0.0).e_rpa < 0.0
    assert quelix.weighted_stats([1.0, 2.0], [0.0, 1.0]).mean == 2.0


def test_scales_at_the_edges_of_their_domains_still_run(inputs):
    # SOS-MP2 is c_ss = 0; a scale of 10 is the largest accepted.
    r = quelix.run_scs_mp2(*inputs, c_os=10.0, c_ss=0.0)
    assert r.scs_corr == pytest.approx(10.0 * r.e_os, abs=1e-12)
    assert math.isfinite(quelix.run_mp2_v(*inputs, b=0.1).total_energy)


def test_local_mp2_without_electron_pairs():
    # Helium in STO-3G has no virtual orbital: the fractions were 0/0 = NaN.
    he = quelix.Molecule.from_xyz_string("1\n\nHe 0 0 0\n")
    basis, aux = quelix.BasisSet.bundled("sto-3g"), quelix.BasisSet.bundled("def2-svp-rifit")
    for entry, label in (("run_lmp2", "lmp2_amplitude"), ("run_lmp2_direct", "lmp2_direct")):
        with pytest.raises(RuntimeError) as e:
            getattr(quelix, entry)(he, basis, aux)
        assert str(e.value) == general(f"{label}: the molecule has no electron pairs to "
                                       "correlate (1 occupied and 0 virtual orbitals)")


COMMAND_MP2 = [
    # (kind, [mp2] lines, last line of standard error)
    # A value outside the kind's domain is refused when the file is read, naming the key.
    ("mp2-v", "mp2v_b = 1e-300\n",
     "[mp2] mp2v_b = 0." + "0" * 299 + "1: outside the key's domain for method.kind = "
     '"mp2-v": finite, ≥ 0.1 and ≤ 100'),
    # 4294967297 once wrapped to 1 radial point; the reader refuses it with its position.
    ("mp2-v", "mp2v_nlc_n_radial = 4294967297\n",
     "invalid value: integer `4294967297`, expected an integer from 0 to 4294967295"),
    ("scs-mp2", "c_os = -1.0\n",
     '[mp2] c_os = -1: outside the key\'s domain for method.kind = "scs-mp2": finite, ≥ 0 and '
     "≤ 10"),
    ("laplace-sos-mp2", "c_os = 1e300\n",
     "[mp2] c_os = 1" + "0" * 300 + ": outside the key's domain for method.kind = "
     '"laplace-sos-mp2": finite, ≥ 0 and ≤ 10'),
]


@pytest.mark.parametrize("kind, extra, last", COMMAND_MP2, ids=[c[1].split()[0] + "-" + c[0]
                                                                for c in COMMAND_MP2])
def test_command_mp2_settings(tmp_path, kind, extra, last):
    import os
    import pathlib
    import subprocess
    root = pathlib.Path(__file__).resolve().parents[2]
    binary = os.environ.get("QUELIX_BIN", str(root / "build" / "bin" / "quelix"))
    if not os.access(binary, os.X_OK):
        pytest.skip("the quelix launcher is not built")
    (tmp_path / "w.xyz").write_text(WATER)
    (tmp_path / "in.toml").write_text(
        '[molecule]\nxyz = "w.xyz"\n[basis]\nname = "sto-3g"\n[method]\n'
        f'kind = "{kind}"\n[mp2]\nauxbasis = "cc-pvdz-ri"\n{extra}')
    p = subprocess.run([binary, "in.toml"], cwd=tmp_path, capture_output=True, text=True,
                       timeout=300, check=False)
    assert p.returncode == 1, p.stdout + p.stderr
    assert "NaN" not in p.stdout and "Total" not in p.stdout
    assert [line for line in p.stderr.splitlines() if line][-1] == last


# Screening, quasiparticle and response settings whose value made the answer
# meaningless: a frequency grid centred at 1e300 or 1e-300 Eh gave an RPA correlation
# of 0, a Riccati tolerance of 1e300 x eps stopped after one sweep 65 mEh off, a
# Newton damping of 0, -1 or NaN never converged.
RESPONSE = [
    ("run_pdep_rpa", dict(u0=1e300),
     "run_pdep_rpa: u0 must be between 0.001 and 1000 (hartree) (got 1e+300)"),
    ("run_pdep_rpa", dict(u0=1e-300),
     "run_pdep_rpa: u0 must be between 0.001 and 1000 (hartree) (got 1e-300)"),
    ("run_gw", dict(u0=1e300),
     "run_pdep_rpa: u0 must be between 0.001 and 1000 (hartree) (got 1e+300)"),
    ("run_drpa", dict(eps_rtol_factor=1e300),
     "drpa_amplitude: eps_rtol_factor must be at most 1 (got 1e+300)"),
    ("run_gw", dict(qp_newton_damp=NAN), "run_gw: qp_newton_damp must be finite and > 0 (got NaN)"),
    ("run_gw", dict(qp_newton_damp=-INF),
     "run_gw: qp_newton_damp must be finite and > 0 (got -inf)"),
    ("run_gw", dict(qp_newton_damp=-1.0), "run_gw: qp_newton_damp must be finite and > 0 (got -1)"),
    ("run_u_gw", dict(qp_newton_damp=0.0),
     "run_u_gw: qp_newton_damp must be finite and > 0 (got 0)"),
    ("run_u_gw", dict(qp_newton_damp=NAN),
     "run_u_gw: qp_newton_damp must be finite and > 0 (got NaN)"),
]


@pytest.mark.parametrize("entry, kwargs, text", RESPONSE,
                         ids=[f"{c[0]}-{sorted(c[1])[-1]}-{i}" for i, c in enumerate(RESPONSE)])
def test_response_settings(inputs, entry, kwargs, text):
    with pytest.raises(RuntimeError) as e:
        getattr(quelix, entry)(*inputs, **kwargs)
    assert str(e.value) == general(text)


def test_response_settings_at_their_bounds_still_run(inputs):
    assert quelix.run_pdep_rpa(*inputs, quadrature="gauss-legendre", u0=1e-3).e_rpa < 0.0
    # A positive damping is clamped to [0.1, 1] where it is used: 2 is the full step.
    r = quelix.run_gw(*inputs, qp_newton_damp=2.0, qp_mos=(4, 5))
    assert all(r.qp_converged) and r.eps_qp[0] == quelix.run_gw(*inputs, qp_mos=(4, 5)).eps_qp[0]
    assert quelix.run_tddft(*inputs, n_roots=1).n_roots == 1


@pytest.mark.parametrize("kind, section, line, text", [
    ("pdep-rpa", "rpa", "u0 = 1e300",
     "run_pdep_rpa: u0 must be between 0.001 and 1000 (hartree) (got 1e+300)"),
    ("pdep-rpa", "rpa", "u0 = 1e-300",
     "run_pdep_rpa: u0 must be between 0.001 and 1000 (hartree) (got 1e-300)"),
    ("gw", "gw", "qp_newton_damp = nan", "run_gw: qp_newton_damp must be finite and > 0 (got NaN)"),
    ("gw", "gw", "qp_newton_damp = 0.0", "run_gw: qp_newton_damp must be finite and > 0 (got 0)"),
    ("tda", "tddft", "c_hf = inf", "TDDFT: c_hf must be finite, >= 0 and <= 1 (got inf)"),
    ("tda", "tddft", "c_hf = -inf", "TDDFT: c_hf must be finite, >= 0 and <= 1 (got -inf)"),
    ("tda", "tddft", "c_hf = 1e300", "TDDFT: c_hf must be finite, >= 0 and <= 1 (got 1e+300)"),
])
def test_command_response_settings_are_refused_before_the_scf(tmp_path, kind, section, line, text):
    import os
    import subprocess
    (tmp_path / "w.xyz").write_text("3\nwater\n" + WATER.split("\n", 2)[2])
    (tmp_path / "in.toml").write_text(
        f'[molecule]\nxyz = "w.xyz"\n[basis]\nname = "sto-3g"\n[method]\nkind = "{kind}"\n'
        f"[{section}]\n{line}\n")
    p = subprocess.run([os.environ.get("QUELIX_BIN", "quelix"), "in.toml"], cwd=tmp_path,
                       capture_output=True, text=True)
    assert p.returncode == 1 and p.stdout == ""
    assert p.stderr.splitlines()[-1] == "error: " + general(text)
    assert "SCF" not in p.stderr


# SCF settings that make the answer meaningless, refused by every front that fills the
# SCF settings, in the same words (keyword, value, text). A level shift of 1e6 would
# freeze the orbitals: RHF water "converged" after 3 iterations at -75.9933 against
# -76.0268, PBE 76 mEh and UHF 10 mEh off; a Fermi width of 1e300 gave a "converged"
# RHF of -20.51 Eh that RI-MP2 then ran on.
BIG = "1" + "0" * 300
SHIFT_TEXT = ("must be at most 10 (a larger shift holds the orbitals still, so the run stops "
              "far from its energy)")
SIGMA_TEXT = ("must be at most 1 (a wider Fermi width spreads the electrons over the whole "
              "virtual space)")
SCF_VALUES = [
    ("level_shift", 1e6, f"level_shift = 1000000: {SHIFT_TEXT}"),
    ("level_shift", 1e300, f"level_shift = {BIG}: {SHIFT_TEXT}"),
    ("level_shift", NAN, "level_shift = NaN: must be a finite value >= 0"),
    ("level_shift", -1.0, "level_shift = -1: must be a finite value >= 0"),
    ("energy_conv", -1e-6, "energy_conv = -0.000001: must be a finite value >= 0"),
    ("energy_conv", NAN, "energy_conv = NaN: must be a finite value >= 0"),
    ("density_conv", -INF, "density_conv = -inf: must be a finite value >= 0"),
]
SIGMA_VALUES = [
    ("smearing_sigma", 1e300, f"smearing_sigma = {BIG}: {SIGMA_TEXT}"),
    ("smearing_sigma", 2.0, f"smearing_sigma = 2: {SIGMA_TEXT}"),
]


def value_id(case):
    return f"{case[0]}={case[1]!r}"


@pytest.mark.parametrize("keyword, value, text", SCF_VALUES + SIGMA_VALUES,
                         ids=[value_id(c) for c in SCF_VALUES + SIGMA_VALUES])
@pytest.mark.parametrize("entry", ["run_rhf", "run_uhf", "run_rohf", "run_dft", "run_ksdft",
                                   "run_qmmm"])
def test_scf_settings_are_refused_by_every_python_entry(inputs, entry, keyword, value, text):
    mol, basis, _ = inputs
    if keyword == "smearing_sigma" and entry != "run_rhf":
        pytest.skip("only run_rhf takes a Fermi width")
    if entry in ("run_dft", "run_ksdft"):
        call = lambda **kw: getattr(quelix, entry)(mol, basis, "PBE", **kw)  # noqa: E731
    elif entry == "run_qmmm":
        system = quelix.QmmmSystem(["O", "H", "H", "X"],
                                   [[0.0, 0.0, 0.1173], [0.0, 0.7572, -0.4692],
                                    [0.0, -0.7572, -0.4692], [0.0, 0.0, 3.0]],
                                   [0.0, 0.0, 0.0, -0.5], qm_indices=[0, 1, 2])
        call = lambda **kw: quelix.run_qmmm(system, "sto-3g", **kw)  # noqa: E731
    else:
        call = lambda **kw: getattr(quelix, entry)(mol, basis, **kw)  # noqa: E731
    with pytest.raises(ValueError) as e:
        call(**{keyword: value})
    assert str(e.value) == text


def toml_float(value):
    if math.isnan(value):
        return "nan"
    return {INF: "inf", -INF: "-inf"}.get(value, repr(value))


def run_command(tmp_path, kind, section, lines):
    import os
    import subprocess
    root = __import__("pathlib").Path(__file__).resolve().parents[2]
    binary = os.environ.get("QUELIX_BIN", str(root / "build" / "bin" / "quelix"))
    if not os.path.exists(binary):
        pytest.skip("the quelix launcher is not built")
    (tmp_path / "water.xyz").write_text(WATER)
    (tmp_path / "in.toml").write_text(
        '[molecule]\nxyz = "water.xyz"\n\n[basis]\nname = "sto-3g"\n\n'
        f'[method]\nkind = "{kind}"\ntask = "energy"\n\n{section}\n{lines}')
    return subprocess.run([binary, "in.toml"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120, check=False)


@pytest.mark.parametrize("keyword, value, text", SCF_VALUES + SIGMA_VALUES,
                         ids=[value_id(c) for c in SCF_VALUES + SIGMA_VALUES])
@pytest.mark.parametrize("kind", ["rhf", "uhf", "rohf", "ksdft", "rimp2"])
def test_scf_settings_are_refused_by_the_command(tmp_path, kind, keyword, value, text):
    p = run_command(tmp_path, kind, "[scf]", f"{keyword} = {toml_float(value)}\n")
    assert p.returncode == 1, p.stdout + p.stderr
    assert "error: [scf] " + text in p.stderr.splitlines(), p.stderr
    assert "Total" not in p.stdout


SHIFTS = [c for c in SCF_VALUES if c[0] == "level_shift"]


@pytest.mark.parametrize("keyword, value, text", SHIFTS, ids=[value_id(c) for c in SHIFTS])
def test_level_shifts_of_ladder_rungs_are_refused(tmp_path, keyword, value, text):
    p = run_command(tmp_path, "rhf", "[[scf.ladder]]\n[[scf.ladder]]",
                    f"{keyword} = {toml_float(value)}\n")
    assert p.returncode == 1, p.stdout + p.stderr
    assert "error: [[scf.ladder]] rung 1: " + text in p.stderr.splitlines(), p.stderr


def test_a_bad_lindep_setting_is_reported_once_per_process():
    # Water's RHF with the atomic-density start diagonalises three overlaps (the
    # molecule and its two free elements); the line is printed once.
    import os
    import subprocess
    import sys
    code = ("import quelix\n"
            f"m = quelix.Molecule.from_xyz_string({WATER!r})\n"
            "b = quelix.BasisSet.bundled('sto-3g')\n"
            "quelix.run_rhf(m, b)\n"
            "quelix.run_uhf(m, b)\n")
    env = dict(os.environ, QUELIX_LINDEP_THRESH="abc")
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                       timeout=120, check=False)
    assert p.returncode == 0, p.stderr
    assert p.stderr.count("[config] QUELIX_LINDEP_THRESH") == 1, p.stderr
    assert ("[config] QUELIX_LINDEP_THRESH: invalid float literal; using default 0.000001"
            in p.stderr.splitlines())


# The open-shell GW screening has only the dense response: a Boys or automatic sparsity
# dropped without a word would give exactly the dense numbers under a screened
# name. Both fronts refuse it through the driver, before the screening is built.
U_GW_SPARSITY = "run_u_gw: chi0_sparsity must be \"dense\" on the open-shell path, whose " \
    "screening is always dense (the boys and auto forms exist only for closed-shell run_gw)"
OH = "2\n\nO 0 0 0\nH 0 0 0.9694\n"


@pytest.mark.parametrize("sparsity", ["boys", "BOYS:1e-5@8", "auto", "auto:1"])
def test_open_shell_gw_refuses_a_screened_response(sparsity):
    oh = quelix.Molecule.from_xyz_string(OH, 0, 2)
    args = (oh, quelix.BasisSet.bundled("sto-3g"), quelix.BasisSet.bundled("cc-pvdz-ri"))
    with pytest.raises(RuntimeError) as e:
        quelix.run_u_gw(*args, chi0_sparsity=sparsity, memory_budget_gb=0.5)
    assert str(e.value) == general(U_GW_SPARSITY)


def test_open_shell_gw_takes_the_dense_response_by_name():
    oh = quelix.Molecule.from_xyz_string(OH, 0, 2)
    args = (oh, quelix.BasisSet.bundled("sto-3g"), quelix.BasisSet.bundled("cc-pvdz-ri"))
    named = quelix.run_u_gw(*args, chi0_sparsity=" Dense ", qp_mos=(3, 5), memory_budget_gb=0.5)
    default = quelix.run_u_gw(*args, qp_mos=(3, 5), memory_budget_gb=0.5)
    assert np.array_equal(named.eps_qp_a, default.eps_qp_a)
    assert np.array_equal(named.eps_qp_b, default.eps_qp_b)


def command_lines(tmp_path, xyz, kind, sections):
    import os
    import pathlib
    import subprocess
    root = pathlib.Path(__file__).resolve().parents[2]
    binary = os.environ.get("QUELIX_BIN", str(root / "build" / "bin" / "quelix"))
    if not os.access(binary, os.X_OK):
        pytest.skip("the quelix launcher is not built")
    (tmp_path / "m.xyz").write_text(xyz)
    (tmp_path / "in.toml").write_text(
        '[molecule]\nxyz = "m.xyz"\n' + ("multiplicity = 2\n" if xyz == OH else "")
        + f'[basis]\nname = "sto-3g"\n[method]\nkind = "{kind}"\n'
        + "[memory]\nbudget_gb = 0.5\n" + sections)
    p = subprocess.run([binary, "in.toml"], cwd=tmp_path, capture_output=True, text=True,
                       timeout=300, check=False)
    return p


# Counts that fit their type but size an allocation no budget holds are refused by the
# method's memory plan before the buffers are built (value -> first line of the error).
# A VV10 radial count of 2^32 - 1 (water, 3 x 4294967295 x 146 points) would end in
# std::bad_alloc after the SCF and the MP2 part.
COMMAND_COUNTS = [
    (WATER, "mp2-v", '[mp2]\nauxbasis = "cc-pvdz-ri"\nmp2v_nlc_n_radial = 4294967295\n',
     "error: General error: att_mp2_vv10 VV10 grid requires "),
    # An angular order without a rule is refused when the file is read, at the key.
    (WATER, "mp2-v", '[mp2]\nauxbasis = "cc-pvdz-ri"\nmp2v_nlc_n_angular = 4294967295\n',
     "error: in.toml: TOML parse error at line 11, column 22"),
    (OH, "gw", '[rpa]\nauxbasis = "cc-pvdz-ri"\nchi0_sparsity = "boys"\n',
     "error: General error: " + U_GW_SPARSITY),
    # The open-shell RPA energy ignored the sparsity in the same way.
    (OH, "pdep-rpa", '[rpa]\nauxbasis = "cc-pvdz-ri"\nchi0_sparsity = "auto:1"\n',
     "error (U-PDEP-RPA): General error: run_u_pdep_rpa: chi0_sparsity must be \"dense\" for an open-shell "
     "reference, whose response is always dense (the boys and auto forms exist only for closed "
     "shells)"),
]


@pytest.mark.parametrize("xyz, kind, sections, start", COMMAND_COUNTS,
                         ids=[c[1] for c in COMMAND_COUNTS])
def test_command_refuses_counts_beyond_the_budget(tmp_path, xyz, kind, sections, start):
    p = command_lines(tmp_path, xyz, kind, sections)
    assert p.returncode == 1, p.stdout + p.stderr
    assert "Total" not in p.stdout and "std::bad_alloc" not in p.stderr
    errors = [line for line in p.stderr.splitlines() if line.startswith("error")]
    assert len(errors) == 1 and errors[0].startswith(start), p.stderr


# A root count beyond the excitations is all of them; near 2^62 the count once wrapped
# in the partial-solver test (4 x 2^62 = 0) and asked LAPACK's buffers for 2^62
# vectors: "cannot create std::vector larger than max_size()".
@pytest.mark.parametrize("method", ["casida", "tda"])
@pytest.mark.parametrize("n_roots", [2**62, 2**62 + 1, 2**64 - 1])
def test_tddft_root_counts_beyond_the_excitations(inputs, method, n_roots):
    every = quelix.run_tddft(*inputs, method=method, n_roots=10)
    r = quelix.run_tddft(*inputs, method=method, n_roots=n_roots)
    assert r.n_roots == every.n_roots == 10  # water/STO-3G: 5 occupied x 2 virtual
    assert np.array_equal(r.excitation_energies, every.excitation_energies)
