"""The MP2-family entry points on water (cc-pVDZ, cc-pVDZ-RI) against psi4, their
keyword handling and text forms, and the MP2 arms of the command line."""

import os
import pathlib
import subprocess

import pytest

quelix = pytest.importorskip("quelix")
from conftest import WATER_XYZ as WATER

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = os.environ.get("QUELIX_BIN", str(ROOT / "build" / "bin" / "quelix"))


# psi4 1.3.2 (Debian): energy('mp2'), mp2_type df, scf_type pk, basis cc-pVDZ,
# df_basis_mp2 cc-pVDZ-RI, symmetry c1, no_com, no_reorient, e_convergence 1e-11,
# d_convergence 1e-9, geometry above in bohr (factor 1.8897261245650618).
PSI4_SCF = -76.02677205339415
PSI4_OS = -0.1524069963580919
PSI4_SS = -0.051581386473185914
PSI4_CORR = -0.20398838283127782
PSI4_SCS = -0.20008219112077227  # c_os 6/5, c_ss 1/3
# The entry points converge their own reference to run_rhf's default thresholds.
TOL = 2e-8


@pytest.fixture(scope="module")
def inputs():
    mol = quelix.Molecule.from_xyz_string(WATER)
    return mol, quelix.BasisSet.bundled("cc-pvdz"), quelix.BasisSet.bundled("cc-pvdz-ri")


@pytest.fixture(scope="module")
def rimp2(inputs):
    return quelix.run_rimp2(*inputs)


def test_rimp2_matches_psi4_and_prints_its_parts(inputs, rimp2):
    r = rimp2
    assert r.rhf_energy == pytest.approx(PSI4_SCF, abs=1e-8)
    assert r.mp2_corr == pytest.approx(PSI4_CORR, abs=TOL)
    assert r.total_energy == r.rhf_energy + r.mp2_corr
    assert str(r) == (f"RI-MP2 Total Energy: {r.total_energy:.10f} Ha (RHF: {r.rhf_energy:.10f}, "
                      f"corr: {r.mp2_corr:.10f})")
    assert repr(r) == f"RiMp2Result(total_energy={r.total_energy:.10f}, mp2_corr={r.mp2_corr:.10f})"
    assert quelix.RiMp2Result.__doc__ == "Result of a `run_rimp2` calculation."
    with pytest.raises(AttributeError):
        r.mp2_corr = 0.0
    with pytest.raises(TypeError, match="No constructor defined for RiMp2Result"):
        quelix.RiMp2Result()
    same = quelix.run_rimp2(*inputs, frozen_core=None, k_builder=None, memory_budget_gb=None,
                            kappa=None)
    assert same.mp2_corr == r.mp2_corr


def test_rimp2_refusals(inputs):
    mol, basis, aux = inputs
    with pytest.raises(RuntimeError, match="RiMp2Config.kappa must be finite and > 0 \\(got 0\\)"):
        quelix.run_rimp2(mol, basis, aux, kappa=0.0)
    with pytest.raises(RuntimeError, match="frozen_core = 5 freezes all 5 occupied orbitals"):
        quelix.run_rimp2(mol, basis, aux, frozen_core=5)
    with pytest.raises(TypeError, match="argument 'auxbasis': 'str' object cannot be converted"):
        quelix.run_rimp2(mol, basis, "cc-pvdz-ri")
    with pytest.raises(OverflowError):
        quelix.run_rimp2(mol, basis, aux, frozen_core=-1)
    with pytest.raises(RuntimeError, match="unknown k_builder 'Direct'"):
        quelix.run_rimp2(mol, basis, aux, k_builder="Direct")
    doublet = quelix.Molecule.from_xyz_string("2\n\nO 0 0 0\nH 0 0 0.97\n", multiplicity=2)
    with pytest.raises(RuntimeError, match="run_rimp2 is a closed-shell \\(restricted\\) method, "
                       "but the molecule has 9 electrons and multiplicity 2"):
        quelix.run_rimp2(doublet, basis, aux)


def test_scs_and_sos_mp2(inputs, rimp2):
    scs = quelix.run_scs_mp2(*inputs)
    assert scs.scs_corr == pytest.approx(PSI4_SCS, abs=TOL)
    assert scs.e_os == pytest.approx(PSI4_OS, abs=TOL)
    assert scs.e_ss == pytest.approx(PSI4_SS, abs=TOL)
    assert repr(scs) == (f"ScsMp2Result(total_energy={scs.total_energy:.10f}, "
                         f"scs_corr={scs.scs_corr:.10f})")
    sos = quelix.run_laplace_sos_mp2(*inputs, c_os=1.0)
    assert sos.sos_corr == sos.e_os
    assert sos.e_os == pytest.approx(scs.e_os, rel=2e-6)
    assert (sos.formulation, sos.n_quad, sos.c_os) == ("mo", 7, 1.0)
    assert repr(sos).endswith(', formulation="mo")')
    assert str(sos).endswith("c_os=1, n_quad=7, formulation=mo)")
    ao = quelix.run_laplace_sos_mp2(*inputs, c_os=1.0, formulation="ao")
    assert ao.e_os == pytest.approx(sos.e_os, abs=1e-10)
    lap = quelix.run_laplace_mp2(*inputs, n_quad=5)
    assert lap.mp2_corr == pytest.approx(rimp2.mp2_corr, rel=1e-4)
    assert lap.mp2_corr == lap.e_os + lap.e_ss


@pytest.mark.parametrize("kwargs, text", [
    ({"formulation": "ao", "domain_cutoff_bohr": 5.0},
     "domain_cutoff_bohr is only meaningful with formulation \"ao-sparse\" (got formulation \"ao\")"),
    ({"domain_cutoff_bohr": 5.0}, "(got formulation \"mo\")"),
    ({"formulation": "ao-sparse"}, "requires a domain cutoff"),
    ({"formulation": "MO"}, "unknown SOS-MP2 formulation \"MO\""),
    ({"n_quad": 4}, "n_quad=4 is not tabulated"),
])
def test_sos_formulation_refusals(inputs, kwargs, text):
    with pytest.raises(RuntimeError) as info:
        quelix.run_laplace_sos_mp2(*inputs, **kwargs)
    assert text in str(info.value)
    assert str(info.value).startswith("General error: ")


def test_attenuated_and_mp3(inputs, rimp2):
    att = quelix.run_attenuated_rimp2(*inputs)
    assert rimp2.mp2_corr < att.mp2_corr < 0.0
    assert att.mp2_corr == att.e_os + att.e_ss
    mp3 = quelix.run_mp3(*inputs)
    assert mp3.e_mp2 == pytest.approx(rimp2.mp2_corr, abs=1e-10)
    assert mp3.e_corr == mp3.e_mp2 + mp3.e_mp3
    assert mp3.e_total == mp3.e_hf + mp3.e_corr
    assert str(mp3) == (f"MP3 Total Energy: {mp3.e_total:.10f} Ha (HF: {mp3.e_hf:.10f}, "
                        f"MP2: {mp3.e_mp2:.10f}, MP3: {mp3.e_mp3:.10f})")
    assert repr(mp3) == f"Mp3Result(e_total={mp3.e_total:.10f}, e_corr={mp3.e_corr:.10f})"


def launcher_ok():
    return os.path.isfile(BIN) and os.access(BIN, os.X_OK)


@pytest.mark.skipif(not launcher_ok(), reason="the quelix launcher is not built")
def test_command_line_rimp2_and_scs_reports(tmp_path):
    p = subprocess.run([BIN, "examples/water-rimp2.toml"], cwd=ROOT, capture_output=True,
                       text=True, timeout=600, check=False)
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    assert lines[0] == "RI-MP2/cc-pvdz (aux: cc-pvdz-ri) on examples/water.xyz"
    assert lines[1] == "  nbasis     = 24"
    corr = float(lines[3].split("=")[1].split()[0])
    assert corr == pytest.approx(PSI4_CORR, abs=1e-9)
    text = (ROOT / "examples" / "water-rimp2.toml").read_text()
    (tmp_path / "water.xyz").write_text((ROOT / "examples" / "water.xyz").read_text())
    (tmp_path / "scs.toml").write_text(text.replace('kind = "rimp2"', 'kind = "scs-mp2"')
                                       .replace("examples/water.xyz", "water.xyz"))
    p = subprocess.run([BIN, "scs.toml"], cwd=tmp_path, capture_output=True, text=True,
                       timeout=600, check=False)
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines()[0] == (
        "SCS-MP2/cc-pvdz (aux: cc-pvdz-ri, c_OS=1.200, c_SS=0.333) on water.xyz")
    (tmp_path / "bad.toml").write_text(text.replace('auxbasis = "cc-pvdz-ri"', 'auxbasis = "nope"')
                                       .replace("examples/water.xyz", "water.xyz"))
    p = subprocess.run([BIN, "bad.toml"], cwd=tmp_path, capture_output=True, text=True,
                       timeout=600, check=False)
    assert p.returncode == 1
    assert p.stderr.splitlines()[-1].startswith("error: basis error: ")
    assert p.stdout == ""


@pytest.mark.skipif(not launcher_ok(), reason="the quelix launcher is not built")
@pytest.mark.parametrize("kind, extra, first, stderr_part, status", [
    ("mp3", "", "MP3/cc-pvdz (aux: cc-pvdz-ri) on water.xyz", None, 0),
    ("laplace-sos-mp2", "c_ss = 0.5\n",
     "Laplace SOS-MP2/cc-pvdz (aux: cc-pvdz-ri, n_quad=7, MO) on water.xyz",
     "warning: [mp2] c_ss is ignored for laplace-sos-mp2", 0),
    ("laplace-sos-mp2", 'sos_formulation = "ao-sparse"\n', None,
     "requires a domain cutoff", 1),
    ("scs-mp2-2terfc", "r0_bonded = 1.05\n", None,
     "error: [mp2] r0_nonbonded must be > r0_bonded\n", 1),
    ("mp2-v", 'mp2v_attenuator = "erfc"\n',
     "MP2-V(erfc)/cc-pvdz (aux: cc-pvdz-ri, r0=1.000 Å, b=11.000, C=0.0089, VV10 damping: terfc) "
     "on water.xyz", 'method.kind = "mp2-v" is Smoke-grade', 0),
    ("mp2-v", 'mp2v_attenuator = "tanh"\n', None, "error: [mp2] mp2v_attenuator: unknown value", 1),
    ("b2plyp", "", "B2PLYP/cc-pvdz (aux: cc-pvdz-ri) on water.xyz", 'method.kind = "b2plyp"', 0),
])
def test_command_line_mp2_arms(tmp_path, kind, extra, first, stderr_part, status):
    text = (ROOT / "examples" / "water-rimp2.toml").read_text()
    text = text.replace('kind = "rimp2"', f'kind = "{kind}"').replace("examples/water.xyz",
                                                                      "water.xyz")
    (tmp_path / "water.xyz").write_text((ROOT / "examples" / "water.xyz").read_text())
    (tmp_path / "in.toml").write_text(text + extra)
    p = subprocess.run([BIN, "in.toml"], cwd=tmp_path, capture_output=True, text=True,
                       timeout=600, check=False)
    assert p.returncode == status, p.stderr
    if first is not None:
        assert p.stdout.splitlines()[0] == first
    else:
        assert p.stdout == ""
    if stderr_part is not None:
        assert stderr_part in p.stderr


@pytest.mark.parametrize("entry, words", [
    ("run_scs_mp2", ("c_os * E_OS", "c_ss * E_SS", "ScsMp2Result")),
    ("run_laplace_mp2", ("n_quad", "LaplaceMp2Result")),
    ("run_attenuated_rimp2", ("omega is in inverse Angstrom", "AttenuatedMp2Result")),
    ("run_mp3", ("MP3", "frozen_core", "Mp3Result")),
])
def test_entries_say_what_they_compute(entry, words):
    # Each of these four has a docstring beyond its signature.
    doc = getattr(quelix, entry).__doc__
    for w in words:
        assert w in doc, (entry, w)
