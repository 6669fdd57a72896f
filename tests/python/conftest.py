"""What the Python tests share: the water every peer reference on water was computed on,
and where the command is.

The test modules import the names below (`from conftest import WATER_XYZ`) or take the
`water_molecule` fixture; the geometry is written here and nowhere else.
"""

import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The launcher of the command (ctest names it in QUELIX_BIN), and a mark that skips a
# test where it has not been built.
BIN = os.environ.get("QUELIX_BIN", str(ROOT / "build" / "bin" / "quelix"))
needs_command = pytest.mark.skipif(
    not os.path.isfile(BIN) or not os.access(BIN, os.X_OK),
    reason=f"the quelix launcher {BIN} does not exist (built with the Python module)",
)

# Water: symbol and Angstrom position of each atom, in input order.
WATER_ATOMS = (("O", 0.0, 0.0, 0.1173), ("H", 0.0, 0.7572, -0.4692), ("H", 0.0, -0.7572, -0.4692))
# The same positions as a list of [x, y, z] rows, Angstrom.
WATER_COORDS = [[x, y, z] for _, x, y, z in WATER_ATOMS]


def water_xyz(comment="water", ghosts=(), extra=()):
    """The water as one XYZ frame (Angstrom); atoms whose index is in `ghosts` are written
    as ghosts, and the lines of `extra` (further atoms) follow the water's."""
    lines = [f"{'@' if k in ghosts else ''}{sym} {x:.6f} {y:.6f} {z:.6f}"
             for k, (sym, x, y, z) in enumerate(WATER_ATOMS)]
    lines += list(extra)
    return f"{len(lines)}\n{comment}\n" + "".join(line + "\n" for line in lines)


WATER_XYZ = water_xyz()


@pytest.fixture(scope="session")
def water_molecule():
    """The water as a quelix Molecule (neutral singlet)."""
    quelix = pytest.importorskip("quelix")
    return quelix.Molecule.from_xyz_string(WATER_XYZ)
