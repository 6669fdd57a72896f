"""The coupled-cluster entry points: results, text forms and the two-electron limit."""
import pytest

quelix = pytest.importorskip("quelix")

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


def test_command_ccsd_arm_reports_spin_adapted_ccsd(tmp_path):
    import os
    import pathlib
    import re
    import subprocess
    root = pathlib.Path(__file__).resolve().parents[2]
    binary = os.environ.get("QUELIX_BIN", str(root / "build" / "bin" / "quelix"))
    text = (root / "examples" / "water-rimp2.toml").read_text()
    (tmp_path / "water.xyz").write_text((root / "examples" / "water.xyz").read_text())
    (tmp_path / "cc.toml").write_text(text.replace('kind = "rimp2"', 'kind = "ccsd"')
                                      .replace("examples/water.xyz", "water.xyz"))
    p = subprocess.run([binary, "cc.toml"], cwd=tmp_path, capture_output=True, text=True,
                       timeout=600, check=False)
    assert p.returncode == 0, p.stderr
    assert "CCSD/cc-pvdz (aux: cc-pvdz-ri, spin-adapted) on water.xyz" in p.stdout
    ref = float(re.search(r"RHF energy = (\S+)", p.stdout).group(1))
    corr = float(re.search(r"CCSD corr  = (\S+)", p.stdout).group(1))
    total = float(re.search(r"Total      = (\S+)", p.stdout).group(1))
    assert total == pytest.approx(ref + corr, abs=2e-10)
    assert -0.25 < corr < -0.19
