"""The coupled-cluster entry points: results, text forms and the two-electron limit."""
import pytest

quelix = pytest.importorskip("quelix")
from conftest import WATER_XYZ as WATER

H2 = "2\n\nH 0 0 0\nH 0 0 0.74\n"


@pytest.fixture(scope="module")
def h2():
    mol = quelix.Molecule.from_xyz_string(H2)
    return mol, quelix.BasisSet.bundled("cc-pvdz"), quelix.BasisSet.bundled("cc-pvdz-ri")


def test_ccsd_and_triples_on_two_electrons(h2):
    r = quelix.run_ccsd(*h2)
    assert r.t_correction is None
    assert r.correlation_energy < 0.0
    assert str(r) == f"CC Correlation Energy: {r.correlation_energy:.10f} Ha"
    assert repr(r) == f"CcResult(correlation_energy={r.correlation_energy:.10f})"
    t = quelix.run_ccsd_t(*h2, frozen_core=None, k_builder=None, memory_budget_gb=None)
    # A single occupied pair has no connected triples: E(T) vanishes identically
    # (the weighted permutation sum cancels term by term).
    assert t.t_correction == pytest.approx(0.0, abs=1e-14)
    assert t.correlation_energy == pytest.approx(r.correlation_energy, abs=1e-12)
    assert str(t) == (f"CC Correlation Energy: {t.correlation_energy:.10f} Ha, (T) correction: "
                      f"{t.t_correction:.10f} Ha, total corr+T: "
                      f"{t.correlation_energy + t.t_correction:.10f} Ha")
    with pytest.raises(AttributeError):
        r.correlation_energy = 0.0


def test_ccsd_refusals(h2):
    with pytest.raises(RuntimeError, match="frozen_core = 1 freezes all 1 occupied"):
        quelix.run_ccsd(*h2, frozen_core=1)
    with pytest.raises(TypeError):
        quelix.run_ccsd("not a molecule", h2[1], h2[2])


def test_ccd_on_two_electrons(h2):
    r = quelix.run_ccd(*h2)
    assert r.t_correction is None
    assert repr(r) == f"CcResult(correlation_energy={r.correlation_energy:.10f})"
    # Two electrons: CCSD is exact and CCD lacks only the small singles.
    full = quelix.run_ccsd(*h2).correlation_energy
    assert full - 1e-3 < r.correlation_energy < 0.0
    with pytest.raises(RuntimeError, match="frozen_core = 1 freezes all 1 occupied"):
        quelix.run_ccd(*h2, frozen_core=1)


def _run_command(tmp_path, kind, basis="cc-pvdz", extra=""):
    import os
    import pathlib
    import subprocess
    root = pathlib.Path(__file__).resolve().parents[2]
    binary = os.environ.get("QUELIX_BIN", str(root / "build" / "bin" / "quelix"))
    text = (root / "examples" / "water-rimp2.toml").read_text()
    (tmp_path / "water.xyz").write_text((root / "examples" / "water.xyz").read_text())
    (tmp_path / "cc.toml").write_text(text.replace('kind = "rimp2"', f'kind = "{kind}"')
                                      .replace('name = "cc-pvdz"', f'name = "{basis}"')
                                      .replace("examples/water.xyz", "water.xyz") + extra)
    return subprocess.run([binary, "cc.toml"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=600, check=False)


@pytest.mark.parametrize("kind,basis,header,label,low,high", [
    ("ccsd", "cc-pvdz", "CCSD/cc-pvdz (aux: cc-pvdz-ri, spin-adapted) on water.xyz",
     r"CCSD corr  = (\S+)", -0.25, -0.19),
    ("linlccd", "sto-3g", "LinLCCD(hh)/sto-3g (aux: cc-pvdz-ri) on water.xyz",
     r"LinLCCD corr = (\S+)", -0.06, -0.02),
])
def test_command_cc_arms_report(tmp_path, kind, basis, header, label, low, high):
    import re
    p = _run_command(tmp_path, kind, basis=basis)
    assert p.returncode == 0, p.stderr
    assert header in p.stdout
    ref = float(re.search(r"RHF energy = (\S+)", p.stdout).group(1))
    corr = float(re.search(label, p.stdout).group(1))
    total = float(re.search(r"Total      = (\S+)", p.stdout).group(1))
    assert total == pytest.approx(ref + corr, abs=2e-10)
    assert low < corr < high


def test_command_double_hybrid_report_and_lambda_refusal(tmp_path):
    import re
    p = _run_command(tmp_path, "wb97x-l-v", basis="sto-3g")
    assert p.returncode == 0, p.stderr
    assert ("wB97X-L-V/sto-3g (aux: cc-pvdz-ri, lambda=0.6000, omega=0.1000 Bohr^-1) on water.xyz"
            in p.stdout)
    e_ks = float(re.search(r"E_KS         = (\S+)", p.stdout).group(1))
    e_c = float(re.search(r"E_c LinLCCD  = (\S+)", p.stdout).group(1))
    scaled = float(re.search(r"lambda\*E_c   = (\S+)", p.stdout).group(1))
    total = float(re.search(r"Total        = (\S+)", p.stdout).group(1))
    assert scaled == pytest.approx(0.6 * e_c, abs=2e-10)
    assert total == pytest.approx(e_ks + scaled, abs=2e-10)
    assert "is ignored" not in p.stderr
    # Another functional is named as ignored, and the same energy comes out.
    p = _run_command(tmp_path, "wb97x-l-v", basis="sto-3g", extra='\n[dft]\nfunctional = "PBE"\n')
    assert p.returncode == 0, p.stderr
    assert 'warning: [dft] functional = "PBE" is ignored for method.kind = "wb97x-l-v"' in p.stderr
    assert float(re.search(r"Total        = (\S+)", p.stdout).group(1)) == total
    # A weight outside [0, 1] is refused when the file is read, before the reference SCF.
    p = _run_command(tmp_path, "wb97x-l-v", basis="sto-3g", extra="\n[dft]\nlambda = 1.5\n")
    assert p.returncode == 1
    assert p.stdout == ""
    assert ('[dft] lambda = 1.5: outside the key\'s domain for method.kind = "wb97x-l-v": finite, '
            "≥ 0 and ≤ 1") in p.stderr


def test_linlccd_amplitude_dictionary_and_variants():
    mol = quelix.Molecule.from_xyz_string(WATER)
    basis, aux = quelix.BasisSet.bundled("sto-3g"), quelix.BasisSet.bundled("cc-pvdz-ri")
    r = quelix.run_linlccd_amplitude(mol, basis, aux, eps=0.0)
    assert list(r) == ["e_corr", "total_energy", "rhf_energy", "keep_fraction", "cg_iterations"]
    assert isinstance(r["cg_iterations"], int)
    assert r["keep_fraction"] == 1.0
    assert r["total_energy"] == pytest.approx(r["rhf_energy"] + r["e_corr"], abs=1e-12)
    # The driver terms alone are RI-MP2 on the same reference.
    drivers = quelix.run_linlccd_amplitude(mol, basis, aux, variant="drivers", eps=0.0)
    mp2 = quelix.run_rimp2(mol, basis, aux)
    assert drivers["e_corr"] == pytest.approx(mp2.mp2_corr, abs=1e-9)
    for bad in ("HH", "Full", " hh"):
        with pytest.raises(RuntimeError, match="unknown LinLCCD variant"):
            quelix.run_linlccd_amplitude(mol, basis, aux, variant=bad)
    with pytest.raises(RuntimeError) as err:
        quelix.run_linlccd_amplitude(mol, quelix.BasisSet.bundled("sto-3g"), aux, variant="x\"y")
    assert str(err.value) == ('General error: unknown LinLCCD variant "x\\"y"; expected "drivers", '
                              '"hh", or "full"')


def test_amplitude_linlccd_plan_names_the_whitened_factors():
    mol = quelix.Molecule.from_xyz_string(WATER)
    dz, ri = quelix.BasisSet.bundled("cc-pvdz"), quelix.BasisSet.bundled("cc-pvdz-ri")
    with pytest.raises(RuntimeError) as err:
        quelix.run_linlccd_amplitude(mol, dz, ri, variant="full", memory_budget_gb=1e-5)
    text = str(err.value)
    assert "amplitude LinLCCD Full (no=5, nv=19, naux=84)" in text
    assert "oo_g (ik|jl) whitened Gram" in text
    assert "bvv_t whitened (naux, nv^2)" in text
    # The particle-particle integrals are built per block, never as an nv^4 Gram.
    assert "vv_g" not in text and "(ac|bd)" not in text


def test_an_interrupted_run_raises_the_interrupt_error():
    # In a child process: the interrupt flag is never lowered once raised.
    import subprocess
    import sys
    import textwrap
    code = textwrap.dedent("""
        import os, signal, time
        import quelix
        mol = quelix.Molecule.from_xyz_string({h2!r})
        args = (mol, quelix.BasisSet.bundled("cc-pvdz"), quelix.BasisSet.bundled("cc-pvdz-ri"))
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.5)  # the waiting thread raises the flag
        for run in (quelix.run_ccsd, quelix.run_ccsd_t):
            try:
                run(*args)
                print("result", flush=True)
            except RuntimeError as err:
                print("error:", err, flush=True)
    """).format(h2=H2)
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       timeout=300, check=False)
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines() == ["error: libint error: Interrupted by user (after Ctrl-C "
                                     "this process computes nothing more: start a new Python "
                                     "interpreter to compute again)"] * 2
