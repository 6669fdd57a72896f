"""A molecule too large for the memory budget is refused by the plan of its set-up (the
basis on the molecule, the Schwarz bounds, the one-electron and first SCF matrices), with
the budget text, before any of them is made: every entry that builds an electronic
structure on a Molecule and a BasisSet passes through the same plan."""

import pytest

quelix = pytest.importorskip("quelix")


def hydrogen_lattice(side):
    """side^3 hydrogen atoms 1.5 angstrom apart: one sto-3g function a shell and an atom."""
    n = side ** 3
    lines = [str(n), "hydrogen lattice"]
    lines += [f"H {1.5 * i} {1.5 * j} {1.5 * k}"
              for i in range(side) for j in range(side) for k in range(side)]
    return quelix.Molecule.from_xyz_string("\n".join(lines) + "\n")


@pytest.fixture(scope="module")
def lattice():
    # 216 atoms: the set-up's nbf x nbf matrices (eight of them, 216^2 x 8 bytes each) need
    # about 3 MB, over a budget of 2^20 bytes (memory_budget_gb = 2^-10).
    return hydrogen_lattice(6), quelix.BasisSet.bundled("sto-3g"), quelix.BasisSet.bundled(
        "cc-pvdz-ri")


TINY = 2.0 ** -10  # GiB: 1 MiB

# (name, call on (mol, basis, aux) with the budget keyword).
ENTRIES = [
    ("run_rhf", lambda m, b, a: quelix.run_rhf(m, b, memory_budget_gb=TINY)),
    ("run_uhf", lambda m, b, a: quelix.run_uhf(m, b, memory_budget_gb=TINY)),
    ("run_rohf", lambda m, b, a: quelix.run_rohf(m, b, memory_budget_gb=TINY)),
    ("run_dft", lambda m, b, a: quelix.run_dft(m, b, "PBE", memory_budget_gb=TINY)),
    ("run_rimp2", lambda m, b, a: quelix.run_rimp2(m, b, a, memory_budget_gb=TINY)),
    ("run_gw", lambda m, b, a: quelix.run_gw(m, b, a, memory_budget_gb=TINY)),
    ("run_tdhf_static_polarizability",
     lambda m, b, a: quelix.run_tdhf_static_polarizability(m, b, a, "PBE",
                                                            memory_budget_gb=TINY)),
]


@pytest.mark.parametrize("name, call", ENTRIES, ids=[e[0] for e in ENTRIES])
def test_the_set_up_is_planned_against_the_given_budget(lattice, capfd, name, call):
    capfd.readouterr()
    with pytest.raises(RuntimeError) as e:
        call(*lattice)
    text = str(e.value)
    assert "molecular set-up (216 atoms, 216 shells, 216 basis functions) requires " in text, text
    assert "budget is 0.00 GB (1.00 MiB)" in text, text
    assert capfd.readouterr().out == ""


def test_without_a_budget_keyword_the_automatic_budget_holds(capfd, monkeypatch):
    # 27 000 atoms: every nbf x nbf matrix is 27000^2 x 8 bytes = 5.8 GB, so the set-up
    # needs about 47 GB, over the tests' 8 GiB (QUELIX_MEM_BUDGET_GB=8). The plan refuses
    # it at once; the allocator never sees the matrices.
    monkeypatch.setenv("QUELIX_MEM_BUDGET_GB", "8")
    mol = hydrogen_lattice(30)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as e:
        quelix.run_rhf(mol, quelix.BasisSet.bundled("sto-3g"))
    text = str(e.value)
    assert "molecular set-up (27000 atoms, 27000 shells, 27000 basis functions) requires " in text
    assert "bad_alloc" not in text
    assert capfd.readouterr().out == ""
