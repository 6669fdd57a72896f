"""Attenuation parameters no integral kernel evaluates (a steepness or a switching
distance that is NaN, infinite, negative, zero where it divides, or past the range the
kernels serve) are the caller's mistake on every route: the command exits 1 with the
error line, the module raises RuntimeError. Neither reports a broken invariant."""
import math
import os
import pathlib
import subprocess

import numpy as np
import pytest

quelix = pytest.importorskip("quelix")

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = os.environ.get("QUELIX_BIN", str(ROOT / "build" / "bin" / "quelix"))
H2 = "2\n\nH 0 0 0\nH 0 0 0.74\n"

TERFC_OMEGA = "Terfc operator: omega must be finite and within [1e-100, 1e100]"
ERF_OMEGA = "ErfCoulomb operator: omega must be finite and within [0, 1e100]"


@pytest.fixture(scope="module")
def h2():
    return (quelix.Molecule.from_xyz_string(H2), quelix.BasisSet.bundled("cc-pvdz"),
            quelix.BasisSet.bundled("cc-pvdz-ri"))


# r0 is given in angstrom and shown in bohr.
@pytest.mark.parametrize("r0, shown", [(0.0, "got inf; r0 = 0.0"), (math.nan, "got NaN; r0 = NaN"),
                                       (1e-300, "r0 = 1.8897259886e-300")])
def test_terfc_rimp2_refuses_a_distance_no_kernel_serves(h2, r0, shown):
    with pytest.raises(RuntimeError) as err:
        quelix.run_terfc_rimp2(*h2, r0=r0)
    assert str(err.value).startswith("General error: " + TERFC_OMEGA), str(err.value)
    assert shown in str(err.value)


@pytest.mark.parametrize("omega, shown", [(math.nan, "NaN"), (-1.0, "-1.0"), (math.inf, "inf")])
def test_raw_integral_entries_refuse_a_bad_steepness(h2, omega, shown):
    mol, basis, aux = h2
    c = np.eye(10)  # cc-pVDZ gives H2 ten functions
    text = f"General error: {ERF_OMEGA} (got {shown})"
    with pytest.raises(RuntimeError) as err:
        quelix.compute_metric_2c(mol, basis, aux, operator="erf", omega=omega)
    assert str(err.value) == text
    with pytest.raises(RuntimeError) as err:
        quelix.compute_eri3_mo(mol, basis, aux, c, c, operator="erf", omega=omega)
    assert str(err.value) == text


def run_command(tmp_path, kind, mp2_lines):
    (tmp_path / "h2.xyz").write_text(H2)
    toml = tmp_path / "case.toml"
    toml.write_text('[molecule]\nxyz = "h2.xyz"\n[basis]\nname = "cc-pvdz"\n'
                    f'[method]\nkind = "{kind}"\n[mp2]\nauxbasis = "cc-pvdz-ri"\n{mp2_lines}\n')
    return subprocess.run([BIN, str(toml)], cwd=tmp_path, capture_output=True, text=True,
                          timeout=600, check=False)


@pytest.mark.skipif(not os.access(BIN, os.X_OK), reason=f"no quelix launcher at {BIN}")
@pytest.mark.parametrize("kind, lines", [
    ("scs-mp2-2terfc", "r0_bonded = 1e-300"),
    ("mp2-v", "mp2v_r0 = 1e-300"),
    ("mp2-v", "mp2v_omega = 1e300"),
])
def test_command_refuses_operator_parameters_no_kernel_serves(tmp_path, kind, lines):
    p = run_command(tmp_path, kind, lines)
    assert p.returncode == 1, (p.stdout, p.stderr)
    assert "internal invariant" not in p.stderr
    last = p.stderr.strip().splitlines()[-1]
    assert last.startswith("error: ") and "operator: omega must be finite and within" in last, last
