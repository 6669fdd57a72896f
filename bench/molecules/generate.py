#!/usr/bin/python3
"""Writes the benchmark geometries (XYZ, Ångström) into this directory.

Everything is built from standard bond lengths and angles, without random numbers,
so running the script again reproduces the committed files exactly:

  water.xyz      O-H 0.9572 Å, H-O-H 104.52°
  benzene.xyz    regular hexagon, C-C 1.397 Å, C-H 1.084 Å
  caffeine.xyz   purine skeleton of a regular hexagon fused with a regular pentagon
                 (ring bonds 1.39 Å), C=O 1.23 Å, N-CH3 1.47 Å, C-H 1.09 Å (C8-H 1.08 Å),
                 tetrahedral staggered methyl groups
  water16.xyz    16 waters on a 4x2x2 grid with 2.8 Å O-O spacing; orientations are
                 picked in a fixed order from a fixed candidate list so that no two
                 atoms of different molecules come closer than 1.7 Å
  acetone.xyz    planar C2v heavy-atom frame, C=O 1.22 Å, C-C 1.51 Å, C-C-C 117°,
                 tetrahedral methyl groups with C-H 1.09 Å, one H of each in the plane
  pyridine.xyz   regular hexagon with ring bonds 1.39 Å, C-H 1.08 Å
  cn.xyz         the CN radical (doublet), C-N 1.172 Å (its experimental bond length)
  no2.xyz        the NO2 radical (doublet), N-O 1.194 Å, O-N-O 134.1° (experimental)
  no2_skew.xyz   NO2 (doublet) at a distorted geometry: N (0, 0, 1.2), O (0, 0, 0),
                 O (0, 1.05, 1.7) Å, whose atomic-density UHF start reaches a saddle point
  oh.xyz         the OH radical (doublet), O-H 0.97 Å
  n2_stretched.xyz  N2 (singlet) stretched to 2.0 Å, whose lowest UHF solution breaks
                 the spin symmetry (alpha spin on one atom, beta on the other)
  alkane_cN.xyz  all-trans n-alkanes CnH2n+2 for n = 4, 8, 12, 16, 24, 32, 48: zig-zag
                 chain, C-C 1.54 Å, C-H 1.09 Å, tetrahedral angles, staggered methyls

Usage: bench/molecules/generate.py  (writes next to itself)
"""

import math
import os

TETRAHEDRAL = math.acos(-1.0 / 3.0)  # 109.4712...°

HERE = os.path.dirname(os.path.abspath(__file__))


# ---- small vector helpers ------------------------------------------------------------

def add(a, b):
    return (a[0] + b[0], a[1] + b[1], a[2] + b[2])


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def scale(a, s):
    return (a[0] * s, a[1] * s, a[2] * s)


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def norm(a):
    return math.sqrt(dot(a, a))


def unit(a):
    n = norm(a)
    return (a[0] / n, a[1] / n, a[2] / n)


def dist(a, b):
    return norm(sub(a, b))


def methyl_hydrogens(carbon, axis, ref, bond=1.09):
    """Three tetrahedral hydrogens on `carbon`; `axis` points from the bonded heavy atom
    to the carbon; the first hydrogen lies in the plane of `axis` and `ref`."""
    u = unit(axis)
    v = sub(ref, scale(u, dot(ref, u)))
    v = unit(v)
    w = cross(u, v)
    theta = math.pi - TETRAHEDRAL  # angle between the C-H bonds and the axis
    out = []
    for k in range(3):
        phi = 2.0 * math.pi * k / 3.0
        d = add(scale(u, math.cos(theta)),
                scale(add(scale(v, math.cos(phi)), scale(w, math.sin(phi))), math.sin(theta)))
        out.append(add(carbon, scale(d, bond)))
    return out


def xyz_text(atoms, comment):
    lines = [str(len(atoms)), comment]
    for sym, p in atoms:
        lines.append(f"{sym:<2} {p[0]:15.8f} {p[1]:15.8f} {p[2]:15.8f}")
    return "\n".join(lines) + "\n"


# ---- molecules -----------------------------------------------------------------------

def water(origin=(0.0, 0.0, 0.0), rot=None):
    r, angle = 0.9572, math.radians(104.52)
    local = [("O", (0.0, 0.0, 0.0)),
             ("H", (r * math.sin(angle / 2), 0.0, r * math.cos(angle / 2))),
             ("H", (-r * math.sin(angle / 2), 0.0, r * math.cos(angle / 2)))]
    out = []
    for sym, p in local:
        q = p if rot is None else matvec(rot, p)
        out.append((sym, add(origin, q)))
    return out


def benzene():
    cc, ch = 1.397, 1.084
    atoms = []
    for k in range(6):
        a = math.radians(60.0 * k)
        atoms.append(("C", (cc * math.cos(a), cc * math.sin(a), 0.0)))
    for k in range(6):
        a = math.radians(60.0 * k)
        atoms.append(("H", ((cc + ch) * math.cos(a), (cc + ch) * math.sin(a), 0.0)))
    return atoms


def caffeine():
    ring = 1.39
    # Hexagon N1 C2 N3 C4 C5 C6 (counter-clockwise), C4-C5 the shared edge on the x = +R side.
    R6 = ring  # circumradius of a regular hexagon equals its side
    hex_names = ["N1", "C2", "N3", "C4", "C5", "C6"]
    # angles: C4 at -30°, C5 at +30°, then C6 90°, N1 150°, C2 210°, N3 270°
    hex_angles = {"C4": -30.0, "C5": 30.0, "C6": 90.0, "N1": 150.0, "C2": 210.0, "N3": 270.0}
    pos = {n: (R6 * math.cos(math.radians(a)), R6 * math.sin(math.radians(a)), 0.0)
           for n, a in hex_angles.items()}
    hex_centre = (0.0, 0.0, 0.0)
    # Regular pentagon C4 C5 N7 C8 N9 on the outer side of the C4-C5 edge.
    apothem5 = ring / (2.0 * math.tan(math.pi / 5.0))
    edge_mid = scale(add(pos["C4"], pos["C5"]), 0.5)
    pent_centre = add(edge_mid, (apothem5, 0.0, 0.0))
    R5 = ring / (2.0 * math.sin(math.pi / 5.0))
    c5_angle = math.atan2(pos["C5"][1] - pent_centre[1], pos["C5"][0] - pent_centre[0])
    for k, name in enumerate(["N7", "C8", "N9"], start=1):
        a = c5_angle - math.radians(72.0 * k)
        pos[name] = (pent_centre[0] + R5 * math.cos(a), pent_centre[1] + R5 * math.sin(a), 0.0)

    def outward(name, centre):
        return unit(sub(pos[name], centre))

    atoms = [(n[0], pos[n]) for n in hex_names] + [(n[0], pos[n]) for n in ["N7", "C8", "N9"]]
    # Carbonyl oxygens on C2 and C6.
    for c in ["C2", "C6"]:
        atoms.append(("O", add(pos[c], scale(outward(c, hex_centre), 1.23))))
    # H on C8.
    atoms.append(("H", add(pos["C8"], scale(outward("C8", pent_centre), 1.08))))
    # Methyl groups on N1, N3 (hexagon) and N7 (pentagon).
    z = (0.0, 0.0, 1.0)
    for n, centre in [("N1", hex_centre), ("N3", hex_centre), ("N7", pent_centre)]:
        u = outward(n, centre)
        c = add(pos[n], scale(u, 1.47))
        atoms.append(("C", c))
        for h in methyl_hydrogens(c, u, z):
            atoms.append(("H", h))
    return atoms


def matvec(m, p):
    return tuple(m[i][0] * p[0] + m[i][1] * p[1] + m[i][2] * p[2] for i in range(3))


def rotation(alpha, beta, gamma):
    """Z-Y-Z Euler rotation matrix."""
    def rz(t):
        c, s = math.cos(t), math.sin(t)
        return ((c, -s, 0.0), (s, c, 0.0), (0.0, 0.0, 1.0))

    def ry(t):
        c, s = math.cos(t), math.sin(t)
        return ((c, 0.0, s), (0.0, 1.0, 0.0), (-s, 0.0, c))

    def mul(a, b):
        return tuple(tuple(sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3))
                     for i in range(3))

    return mul(rz(alpha), mul(ry(beta), rz(gamma)))


def water_cluster(nx=4, ny=2, nz=2, spacing=2.8, min_contact=1.7):
    # Candidate orientations: a fixed low-discrepancy sequence of Euler angles
    # (golden-ratio steps), tried in order for every molecule.
    golden = (math.sqrt(5.0) - 1.0) / 2.0
    candidates = []
    for k in range(200):
        alpha = 2.0 * math.pi * ((k * golden) % 1.0)
        beta = math.acos(1.0 - 2.0 * (((k * golden * golden) + 0.5 / 200) % 1.0))
        gamma = 2.0 * math.pi * ((k * 0.7548776662466927) % 1.0)
        candidates.append(rotation(alpha, beta, gamma))
    atoms = []
    index = 0
    for ix in range(nx):
        for iy in range(ny):
            for iz in range(nz):
                origin = (ix * spacing, iy * spacing, iz * spacing)
                chosen = None
                for j in range(len(candidates)):
                    rot = candidates[(index * 37 + j) % len(candidates)]
                    mol = water(origin, rot)
                    if all(dist(p, q) >= min_contact for _, p in mol for _, q in atoms):
                        chosen = mol
                        break
                if chosen is None:
                    raise RuntimeError(f"no orientation fits for water {index}")
                atoms.extend(chosen)
                index += 1
    return atoms


def alkane(n, cc=1.54, ch=1.09):
    half = TETRAHEDRAL / 2.0
    dx, dy = cc * math.sin(half), cc * math.cos(half)
    carbons = [(i * dx, (dy / 2.0) * (1 if i % 2 else -1), 0.0) for i in range(n)]
    atoms = [("C", c) for c in carbons]
    z = (0.0, 0.0, 1.0)
    for i, c in enumerate(carbons):
        if i == 0 or i == n - 1:
            nb = carbons[1] if i == 0 else carbons[n - 2]
            nb2 = carbons[2] if i == 0 else carbons[n - 3]
            # Staggered: the in-plane hydrogen is anti to the carbon two bonds away.
            ref = sub(nb, nb2)
            for h in methyl_hydrogens(c, sub(c, nb), scale(ref, -1.0), ch):
                atoms.append(("H", h))
        else:
            a, b = carbons[i - 1], carbons[i + 1]
            d = unit(scale(add(sub(a, c), sub(b, c)), -1.0))
            for sign in (1.0, -1.0):
                v = add(scale(d, math.cos(half)), scale(z, sign * math.sin(half)))
                atoms.append(("H", add(c, scale(v, ch))))
    return atoms


def acetone(co=1.22, cc=1.51, angle_ccc=117.0):
    c = (0.0, 0.0, 0.0)
    o = (0.0, 0.0, co)
    half = math.radians(angle_ccc) / 2.0
    atoms = [("O", o), ("C", c)]
    for sign in (1.0, -1.0):
        m = (0.0, sign * cc * math.sin(half), -cc * math.cos(half))
        atoms.append(("C", m))
        # The in-plane hydrogen points away from the oxygen side.
        for h in methyl_hydrogens(m, sub(m, c), (0.0, sign, 0.0)):
            atoms.append(("H", h))
    return atoms


def pyridine(ring=1.39, ch=1.08):
    atoms = []
    for k in range(6):
        phi = math.pi / 2.0 + 2.0 * math.pi * k / 6.0
        u = (math.cos(phi), math.sin(phi), 0.0)
        atoms.append(("N" if k == 0 else "C", scale(u, ring)))
    for k in range(1, 6):
        phi = math.pi / 2.0 + 2.0 * math.pi * k / 6.0
        u = (math.cos(phi), math.sin(phi), 0.0)
        atoms.append(("H", scale(u, ring + ch)))
    return atoms


def cn(r=1.172):
    return [("C", (0.0, 0.0, 0.0)), ("N", (0.0, 0.0, r))]


def no2(r=1.194, angle=134.1):
    half = math.radians(angle) / 2.0
    return [("N", (0.0, 0.0, 0.0)),
            ("O", (0.0, r * math.sin(half), r * math.cos(half))),
            ("O", (0.0, -r * math.sin(half), r * math.cos(half)))]


def no2_skew():
    return [("N", (0.0, 0.0, 1.2)), ("O", (0.0, 0.0, 0.0)), ("O", (0.0, 1.05, 1.7))]


def n2_stretched(r=2.0):
    return [("N", (0.0, 0.0, 0.0)), ("N", (0.0, 0.0, r))]


def oh(r=0.97):
    return [("O", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, r))]


def check(atoms, name, shortest=0.9):
    for i in range(len(atoms)):
        for j in range(i):
            d = dist(atoms[i][1], atoms[j][1])
            if d < shortest:
                raise RuntimeError(f"{name}: atoms {j} and {i} only {d:.3f} Å apart")


def main():
    molecules = {
        "water": (water(), "water, O-H 0.9572 A, H-O-H 104.52 deg"),
        "benzene": (benzene(), "benzene, C-C 1.397 A, C-H 1.084 A"),
        "caffeine": (caffeine(), "caffeine from standard bond lengths and angles"),
        "water16": (water_cluster(), "16 waters on a 4x2x2 grid, 2.8 A O-O spacing"),
        "acetone": (acetone(), "acetone, C=O 1.22 A, C-C 1.51 A, C-C-C 117 deg"),
        "pyridine": (pyridine(), "pyridine, regular hexagon, ring bonds 1.39 A, C-H 1.08 A"),
        "cn": (cn(), "CN radical, C-N 1.172 A"),
        "no2": (no2(), "NO2 radical, N-O 1.194 A, O-N-O 134.1 deg"),
        "no2_skew": (no2_skew(), "NO2 radical, N (0, 0, 1.2), O (0, 0, 0), O (0, 1.05, 1.7) A"),
        "oh": (oh(), "OH radical, O-H 0.97 A"),
        "n2_stretched": (n2_stretched(), "N2 singlet stretched, N-N 2.0 A"),
    }
    for n in (4, 8, 12, 16, 24, 32, 48):
        molecules[f"alkane_c{n}"] = (alkane(n), f"n-C{n}H{2 * n + 2}, all-trans zig-zag")
    for name, (atoms, comment) in molecules.items():
        check(atoms, name)
        with open(os.path.join(HERE, name + ".xyz"), "w", encoding="utf-8") as f:
            f.write(xyz_text(atoms, comment))


if __name__ == "__main__":
    main()
