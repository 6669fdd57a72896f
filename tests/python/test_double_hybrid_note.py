"""A Kohn-Sham run on a double hybrid's name computes the Kohn-Sham part alone: run_dft,
run_ksdft and the command's ksdft kind keep that energy and say that the MP2 share is
missing and which entry or kind adds it; a plain hybrid says nothing."""

import subprocess
import warnings

import pytest

quelix = pytest.importorskip("quelix")
from conftest import BIN, WATER_XYZ, needs_command

# Every double hybrid of the functional table (the table test of the command's report
# holds the list to the table) and the kind of run_double_hybrid and of the command.
DOUBLE_HYBRIDS = [("B2PLYP", "b2plyp"), ("DSD-PBEP86", "dsd-pbep86")]
PLAIN = ["B3LYP", "PBE0"]


@pytest.fixture(scope="module")
def water():
    return quelix.Molecule.from_xyz_string(WATER_XYZ), quelix.BasisSet.bundled("sto-3g")


def run_caught(entry, water, functional):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = entry(*water, functional=functional)
    return r, [w for w in caught if issubclass(w.category, UserWarning)]


@pytest.mark.parametrize("name, kind", DOUBLE_HYBRIDS)
@pytest.mark.parametrize("entry", ["run_dft", "run_ksdft"])
def test_python_entries_warn_on_a_double_hybrid(water, entry, name, kind):
    r, caught = run_caught(getattr(quelix, entry), water, name)
    assert len(caught) == 1, [str(w.message) for w in caught]
    text = str(caught[0].message)
    assert text.startswith(f"{entry}: {name} is a double hybrid: total_energy is its Kohn-Sham "
                           "part without the MP2 share")
    assert f"run_double_hybrid(mol, basis_set, auxbasis, kind='{kind}') adds it" in text
    # The result says it as well: its str carries the same note after the energy.
    assert str(r) == (f"KS-DFT Energy: {r.total_energy:.10f} Ha (converged: true); note: "
                      + text[len(entry) + 2:])
    # The number stays the Kohn-Sham part: a warning turned into an error leaves no result.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            getattr(quelix, entry)(*water, functional=name)
    assert r.converged


@pytest.mark.parametrize("name", PLAIN)
def test_python_entries_say_nothing_on_a_plain_hybrid(water, name):
    r, caught = run_caught(quelix.run_dft, water, name)
    assert caught == []
    assert str(r).endswith(" Ha (converged: true)")


def test_docstrings_name_the_double_hybrid_entry():
    assert "run_double_hybrid" in quelix.run_dft.__doc__
    assert "run_double_hybrid" in quelix.run_ksdft.__doc__


def command(tmp_path, functional):
    (tmp_path / "m.xyz").write_text(WATER_XYZ)
    (tmp_path / "in.toml").write_text(
        '[molecule]\nxyz = "m.xyz"\n[basis]\nname = "sto-3g"\n[method]\nkind = "ksdft"\n'
        f'[dft]\nfunctional = "{functional}"\n')
    return subprocess.run([BIN, "in.toml"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=600)


def energy_of(stdout):
    line = next(l for l in stdout.splitlines() if l.startswith("  energy     = "))
    return float(line.split()[2])


@needs_command
@pytest.mark.parametrize("name, kind", DOUBLE_HYBRIDS)
def test_command_report_and_stderr_name_the_double_hybrid_kind(tmp_path, water, name, kind):
    p = command(tmp_path, name)
    assert p.returncode == 0, p.stderr
    assert p.stdout.startswith(f"KS-DFT[{name}]/sto-3g on m.xyz\n") or \
        f"\nKS-DFT[{name}]/sto-3g on m.xyz\n" in p.stdout, p.stdout
    assert (f"  note       = {name} is a double hybrid: this energy is its Kohn-Sham part "
            f"without the MP2 share; method.kind = \"{kind}\" adds it\n") in p.stdout
    assert (f'warning: [dft] functional = "{name}" is a double hybrid: method.kind = "ksdft" '
            f'computes its Kohn-Sham part without the MP2 share; method.kind = "{kind}" '
            "(task energy, closed shells) adds it\n") in p.stderr
    # The same Kohn-Sham part as run_dft's.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = quelix.run_dft(*water, functional=name)
    assert energy_of(p.stdout) == pytest.approx(r.total_energy, abs=1e-6)


@needs_command
def test_command_says_nothing_on_a_plain_hybrid(tmp_path):
    p = command(tmp_path, "B3LYP")
    assert p.returncode == 0, p.stderr
    assert "double hybrid" not in p.stdout + p.stderr
    assert "  note" not in p.stdout
