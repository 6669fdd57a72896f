"""How smooth the screened hybrids' energies are in the geometry.

libxc's GGA_X_WPBEH (the short-range exchange of HSE03 and HSE06) has a step in its
energy density where the reduced density gradient s crosses 1: at rho = 0.1 and
omega = 0.11, e_x jumps by 1.3e-4 of its value between s = 1 - 1e-6 and s = 1 + 1e-6
(libxc 5.2.3 called directly, outside quelix), while GGA_X_HJS_PBE, the same kind of
short-range PBE exchange hole in another form, is smooth there. Grid points crossing
s = 1 as an atom moves make the HSE energy jump, so central differences of it scatter
around the analytic gradient by up to a few 1e-4 Eh/bohr, erratically with the step;
with the HJS form the same machinery gives the derivative to 1e-6.
"""

import pytest

import quelix

BOHR = 1.8897261245650618
H = 1e-3  # bohr
TIGHT = dict(energy_conv=1e-11, density_conv=1e-9)

# Ammonia, Angstrom.
AMMONIA = [("N", 0.0, 0.0, 0.1173), ("H", 0.0, 0.9377, -0.2737),
           ("H", 0.8121, -0.4689, -0.2737), ("H", -0.8121, -0.4689, -0.2737)]


def molecule(dz=0.0):
    # The nitrogen displaced by dz bohr along z.
    lines = [f"{a} {x} {y} {z + (dz / BOHR if i == 0 else 0.0)}"
             for i, (a, x, y, z) in enumerate(AMMONIA)]
    return quelix.Molecule.from_xyz_string(f"{len(lines)}\n\n" + "\n".join(lines) + "\n")


@pytest.mark.parametrize("functional, tolerance", [
    # Smooth: differences with h = 1e-3 agreed to 8e-8 Eh/bohr.
    ("HYB_GGA_XC_HJS_PBE", 1e-6),
    # libxc's step at s = 1: 2.6e-4 Eh/bohr at h = 1e-3, 8e-5 at 3e-3, 3e-9 at 1e-4 (no
    # crossing); a quartic fit to 13 energies 2e-4 bohr apart left 2e-7 Eh and a slope
    # 3.5e-5 Eh/bohr from the analytic one.
    ("HYB_GGA_XC_HSE06", 5e-4),
])
def test_screened_hybrid_gradient_against_central_differences(functional, tolerance):
    basis = quelix.BasisSet.bundled("def2-svp")
    g = quelix.run_dft(molecule(), basis, functional, with_gradient=True, **TIGHT).gradient()
    ep = quelix.run_dft(molecule(H), basis, functional, **TIGHT).total_energy
    em = quelix.run_dft(molecule(-H), basis, functional, **TIGHT).total_energy
    assert abs(g[0, 2] - (ep - em) / (2 * H)) < tolerance
