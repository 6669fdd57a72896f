"""Stretched H2 in STO-3G: no entry returns the ionic H+...H- state as converged.

Far apart, a run can settle on the self-consistent density with both electrons on one
atom, whose occupied orbital lies 0.70 Eh above the empty one. References, psi4 1.3.2,
scf_type pk, e_convergence 1e-12, d_convergence 1e-10: the two neutral atoms
-0.9331636991 (reference uhf, guess core, stability_analysis follow, at 15, 20 and 30
Angstrom; twice the hydrogen atom's -0.4665818495573), the closed-shell sigma_g^2
determinant (reference rhf, D2h symmetry, docc [1,0,0,0,0,0,0,0]), and the ionic state
that psi4's restricted run reaches in c1 (-0.1938362359 at 15 Angstrom).
"""

import re
import subprocess

import pytest

import quelix
from conftest import BIN, needs_command

TIGHT = dict(energy_conv=1e-10, density_conv=1e-8)
TWO_ATOMS = -0.9331636991
SIGMA_G2 = {15: -0.5634999675, 20: -0.5590901574, 30: -0.5546803473}


def _h2(r):
    return quelix.Molecule.from_xyz_string(f"2\n\nH 0 0 0\nH 0 0 {r}\n")


# Every ionic state lies above -0.3 Eh (Hartree-Fock -0.1938 at 15 Angstrom, -0.1762 at
# 30; PBE near -0.2), the neutral ones below -0.5.
IONIC_ABOVE = -0.3


@pytest.mark.parametrize("r", [15, 20])
def test_python_entries_never_return_the_ionic_state(r):
    mol = _h2(r)
    bs = quelix.BasisSet.bundled("sto-3g")
    u = quelix.run_uhf(mol, bs, **TIGHT)
    assert u.converged
    assert abs(u.energy - TWO_ATOMS) < 1e-8, u.energy
    rhf = quelix.run_rhf(mol, bs, **TIGHT)
    if rhf.converged:
        eps = rhf.orbital_energies()
        assert eps[0] < eps[1], eps
        assert abs(rhf.energy - SIGMA_G2[r]) < 1e-8, rhf.energy
    # The restricted Kohn-Sham entry raises where it reaches no aufbau solution.
    try:
        ks = quelix.run_dft(mol, bs, "PBE", **TIGHT)
    except RuntimeError as e:
        assert "did not converge" in str(e), e
    else:
        assert not ks.converged or ks.total_energy < IONIC_ABOVE, ks.total_energy


def _command(tmp_path, kind, r):
    (tmp_path / "h2.xyz").write_text(f"2\nstretched\nH 0 0 0\nH 0 0 {r}\n")
    dft = '\n[dft]\nfunctional = "PBE"\n' if kind == "ksdft" else ""
    (tmp_path / "in.toml").write_text(
        f'[molecule]\nxyz = "h2.xyz"\ncharge = 0\nmultiplicity = 1\n\n'
        f'[basis]\nname = "sto-3g"\n\n[method]\nkind = "{kind}"\ntask = "energy"\n\n'
        f"[scf]\nenergy_conv = 1e-10\ndensity_conv = 1e-8\n{dft}")
    return subprocess.run([BIN, "in.toml"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300, check=False)


# The command's kinds on H2 at 30 Angstrom: the unrestricted run reaches the two
# atoms; the restricted ones reach a neutral aufbau solution or say that they did not
# converge.
@needs_command
@pytest.mark.parametrize("kind", ["rhf", "uhf", "ksdft"])
def test_command_never_reports_the_ionic_state_as_converged(tmp_path, kind):
    p = _command(tmp_path, kind, 30)
    assert p.returncode == 0, p.stderr
    converged = re.search(r"^  converged  = (true|false)$", p.stdout, re.M)
    energy = re.search(r"^  energy     = (\S+) Hartree$", p.stdout, re.M)
    assert converged and energy, p.stdout
    e = float(energy.group(1))
    if kind == "uhf":
        assert converged.group(1) == "true"
        assert abs(e - TWO_ATOMS) < 1e-9
    elif converged.group(1) == "true":
        assert e < IONIC_ABOVE, p.stdout
        if kind == "rhf":
            assert abs(e - SIGMA_G2[30]) < 1e-9
    else:
        assert "did not fully converge" in p.stderr, p.stderr
