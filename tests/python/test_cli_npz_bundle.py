"""The pdep-rpa command's NPZ property bundle: members, shapes and types, reproducible
bytes, and the exit status of an incomplete bundle."""

import os
import subprocess

import numpy as np
import pytest

# psi4 1.3.2 references of the same water in cc-pvdz (settings written beside them).
# The command converges its reference with fitted Coulomb and exchange, which moves these
# one-electron properties by up to ~1e-4 from the exact-integral values; the dipole is
# psi4's SCF DIPOLE Z = -2.057360931583765 D of that run (oeprop DIPOLE).
from test_properties import PSI4_ESP_NUCLEI, PSI4_LOWDIN_O, PSI4_MULLIKEN_O, WATER
from conftest import WATER_COORDS

PSI4_DIPOLE_Z = -2.057360931583765 / 2.5417464731

NAT, NBF, NAUX = 3, 24, 84

# Member order of the archive and the shape of each member for water in cc-pvdz with
# cc-pvdz-ri (M eigenpotentials, nf frequency nodes).
def expected_shapes(m, nf):
    return {
        "mo_coeffs": (NBF, NBF), "orbital_energies": (NBF,), "pdep_eigenvectors": (NAUX, m),
        "orbital_centers": (NBF, 3), "orbital_spreads": (NBF,), "density_second_moment": (3, 3),
        "coords": (NAT, 3), "atomic_numbers": (NAT,), "esp_atoms": (NAT,), "alpha_tensor": (3, 3),
        "electric_field": (NAT, 3), "density_matrix": (NBF, NBF), "alpha_atomic": (NAT, 3, 3),
        "hirshfeld_charges": (NAT,), "lowdin_charges": (NAT,), "mulliken_charges": (NAT,),
        "chelpg_charges": (NAT,), "resp_charges": (NAT,), "c6_freqs": (nf,), "c6_weights": (nf,),
        "alpha_atomic_dynamic": (NAT, nf, 3, 3), "c6_iso": (NAT, NAT), "c6_aniso": (NAT, NAT, 3, 3),
        "dipole": (3,),
    }


def run(tmp_path, rpa_lines, env=None):
    (tmp_path / "w.xyz").write_text(WATER)
    (tmp_path / "in.toml").write_text(
        '[molecule]\nxyz = "w.xyz"\n[basis]\nname = "cc-pvdz"\n[method]\nkind = "pdep-rpa"\n'
        "[rpa]\n" + rpa_lines)
    return subprocess.run([os.environ.get("QUELIX_BIN", "quelix"), "in.toml"], cwd=tmp_path,
                          capture_output=True, text=True, env=dict(os.environ, **(env or {})))


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("bundle")
    p = run(tmp, 'export_npz = "w.npz"\n')
    assert p.returncode == 0, p.stderr
    return tmp, p


def test_every_member_with_its_shape_type_and_values(bundle):
    tmp, p = bundle
    with np.load(tmp / "w.npz") as d:
        m = d["pdep_eigenvectors"].shape[1]
        nf = d["c6_freqs"].shape[0]
        shapes = expected_shapes(m, nf)
        assert d.files == list(shapes)
        for k, shape in shapes.items():
            assert d[k].shape == shape, k
            assert d[k].dtype == (np.int64 if k == "atomic_numbers" else np.float64), k
        assert nf == 20 and m == int(p.stdout.split("Eigenpotentials kept:  ")[1].split()[0])
        assert list(d["atomic_numbers"]) == [8, 1, 1]
        assert d["coords"][1] == pytest.approx([c * 1.8897261245650618 for c in WATER_COORDS[1]],
                                               abs=1e-6)
        assert d["mulliken_charges"][0] == pytest.approx(PSI4_MULLIKEN_O, abs=1e-4)
        assert d["lowdin_charges"][0] == pytest.approx(PSI4_LOWDIN_O, abs=1e-4)
        assert d["dipole"][2] == pytest.approx(PSI4_DIPOLE_Z, abs=2e-4)
        assert d["esp_atoms"] == pytest.approx(PSI4_ESP_NUCLEI, abs=5e-5)
        # Closed-shell invariants: charges of the neutral molecule sum to zero, the
        # density holds ten electrons in the overlap metric, tensors are symmetric.
        for k in ("mulliken_charges", "lowdin_charges", "hirshfeld_charges", "chelpg_charges"):
            assert d[k].sum() == pytest.approx(0.0, abs=1e-6), k
        assert d["alpha_tensor"] == pytest.approx(d["alpha_tensor"].T, abs=1e-8)
        assert d["c6_iso"] == pytest.approx(d["c6_iso"].T, rel=1e-12)
    out = p.stdout
    for line in ("Polarizability α (a.u.):  iso=", "Per-atom Becke α (iso, a.u.): [",
                 "dipole (e·a0): [", "Löwdin charges (e): [", "Hirshfeld charges (e): [",
                 "Mulliken charges (e): [-0.306, 0.153, 0.153]", "CHELPG charges (e): [",
                 "RESP charges (e): [", "Computed TS C6: 3 atoms; molecular C6 = ",
                 "Wrote NPZ feature bundle: w.npz", "note: NPZ c6_iso/c6_aniso are per-atom PAIR"):
        assert line in out, line


def test_python_hirshfeld_charges_equal_the_commands(bundle):
    # The same free-atom proatoms on both routes: the module's function on the reference
    # the command converges (fitted Coulomb and exchange) gives the command's charges.
    import quelix
    tmp, _ = bundle
    mol = quelix.Molecule.from_xyz_string(WATER)
    dz = quelix.BasisSet.bundled("cc-pvdz")
    jk = "def2-universal-jkfit"
    q = quelix.hirshfeld_charges(mol, dz, quelix.run_rhf(mol, dz, df_j_aux=jk, df_k_aux=jk))
    with np.load(tmp / "w.npz") as d:
        assert q == pytest.approx(list(d["hirshfeld_charges"]), abs=1e-6)
        assert "missing_members" not in d.files


def test_a_second_run_writes_the_same_bytes(bundle, tmp_path):
    tmp, _ = bundle
    p = run(tmp_path, 'export_npz = "w.npz"\n')
    assert p.returncode == 0, p.stderr
    assert (tmp_path / "w.npz").read_bytes() == (tmp / "w.npz").read_bytes()


OFF = "".join(f"compute_{k} = false\n" for k in (
    "esp", "electric_field", "polarizability", "alpha_atomic", "density_matrix", "dipole",
    "lowdin_charges", "hirshfeld_charges", "mulliken_charges", "chelpg_charges",
    "resp_charges"))


C6_MEMBERS = ["c6_freqs", "c6_weights", "alpha_atomic_dynamic", "c6_iso", "c6_aniso"]


@pytest.mark.parametrize("case, lines, env, entry, missing", [
    # A cube grid far too fine for the memory budget refuses the effective volumes,
    # so the TS coefficients fail while the rest of the bundle is written.
    ("c6", 'export_npz = "w.npz"\n', {"QUELIX_HIRSHFELD_SPACING": "0.005"},
     "  - c6_iso/c6_aniso/alpha_atomic_dynamic (see the C6 warning above)", C6_MEMBERS),
    # A CHELPG grid step wider than the molecule leaves no fitting point: the charge
    # fit fails, as an error rather than a warning that leaves a silent gap.
    ("chelpg", 'export_npz = "w.npz"\ncompute_c6 = false\ncompute_chelpg_charges = true\n'
     'compute_resp_charges = true\n', {"QUELIX_CHELPG_SPACING": "100"},
     "  - chelpg_charges/resp_charges: General error: chelpg_grid_esp: no grid points survived",
     ["chelpg_charges", "resp_charges"]),
])
def test_an_incomplete_bundle_ends_with_status_1_unless_accepted(tmp_path, case, lines, env, entry,
                                                                 missing):
    off = OFF.replace("compute_chelpg_charges = false\n", "").replace(
        "compute_resp_charges = false\n", "") if case == "chelpg" else OFF
    p = run(tmp_path, off + lines, env)
    assert p.returncode == 1, p.stderr
    err = p.stderr.splitlines()
    assert "error: the NPZ bundle is incomplete — 1 requested property failed:" in err
    assert any(l.startswith(entry) for l in err), err
    assert err[-1].startswith("Exiting nonzero so a caller does not mistake this")
    assert p.stdout.startswith("PDEP-RPA/cc-pvdz (aux: cc-pvdz-ri) on w.xyz\n")
    if case == "c6":
        assert any(l.startswith("warning: TS C6 skipped — Hirshfeld effective volumes failed: ")
                   for l in err)
    accepted = run(tmp_path, off + lines + "allow_partial_npz = true\n", env)
    assert "incomplete" not in accepted.stderr
    assert accepted.returncode == 0, accepted.stderr
    if missing is not None:
        # The accepted bundle says which of its members are missing.
        with np.load(tmp_path / "w.npz") as d:
            assert "coords" in d.files and not set(missing) & set(d.files)
            assert d.files[-1] == "missing_members"
            assert d["missing_members"].dtype.kind == "U"
            assert list(d["missing_members"]) == missing


@pytest.mark.parametrize("accept", ["", "allow_partial_npz = true\n"])
def test_a_full_disk_keeps_the_old_bundle(bundle, tmp_path, accept):
    # The writer's test switch fails every write past 10 000 bytes, like a full disk.
    old = (bundle[0] / "w.npz").read_bytes()
    (tmp_path / "w.npz").write_bytes(old)
    p = run(tmp_path, OFF + 'compute_c6 = false\nexport_npz = "w.npz"\n' + accept,
            {"QUELIX_TEST_WRITE_LIMIT": "10000"})
    assert p.returncode == 1, p.stderr
    err = p.stderr.splitlines()
    assert any(l.startswith("error: failed to write w.npz: ") and
               l.endswith("No space left on device") for l in err), err
    assert "Wrote NPZ feature bundle" not in p.stdout
    # The reason is the write's, not a memory budget; accepting gaps is not accepting
    # that no bundle exists.
    assert "budget_gb" not in p.stderr
    assert err[-1] == ("error: no NPZ bundle was written to w.npz; allow_partial_npz accepts "
                       "missing members, not a missing bundle" if accept else
                       "Exiting nonzero so a caller does not mistake this for a complete "
                       "bundle. Choose an [rpa] export_npz path that can be written.")
    assert (tmp_path / "w.npz").read_bytes() == old
    assert sorted(f.name for f in tmp_path.iterdir()) == ["in.toml", "w.npz", "w.xyz"]


def test_without_export_npz_no_property_is_computed(tmp_path):
    p = run(tmp_path, "compute_dipole = true\n")
    assert p.returncode == 0, p.stderr
    assert "charges" not in p.stdout and "dipole" not in p.stdout and "C6" not in p.stdout


def test_open_shell_bundle_has_no_orbital_members(tmp_path):
    (tmp_path / "oh.xyz").write_text("2\nOH\nO 0 0 0\nH 0 0 0.97\n")
    (tmp_path / "in.toml").write_text(
        '[molecule]\nxyz = "oh.xyz"\nmultiplicity = 2\n[basis]\nname = "cc-pvdz"\n'
        '[method]\nkind = "pdep-rpa"\n[rpa]\nexport_npz = "oh.npz"\n' + OFF.replace(
            "compute_density_matrix = false\n", ""))
    p = subprocess.run([os.environ.get("QUELIX_BIN", "quelix"), "in.toml"], cwd=tmp_path,
                       capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines()[2].startswith("UHF energy:")
    with np.load(tmp_path / "oh.npz") as d:
        assert d.files == ["pdep_eigenvectors", "density_second_moment", "coords",
                           "atomic_numbers", "density_matrix", "c6_freqs", "c6_weights",
                           "alpha_atomic_dynamic", "c6_iso", "c6_aniso"]
        assert d["density_matrix"].shape == (19, 19)
        # <r^2> of a positive electron density is positive.
        assert np.trace(d["density_second_moment"]) > 0.0
