#!/usr/bin/python3
"""Builds the built-in basis library from Debian's basis data.

Reads psi4-data Gaussian-94 files, nwchem-data libraries and libecpint's ECP
XML files, and writes one Basis Set Exchange JSON document (schema "complete")
per built-in name as data/basis/<name>.json, restricted to H-Xe and to the
elements each set is defined for. It also writes the provenance README and the
test fixtures tests/data/bse/expected_shells.tsv and expected_ecps.tsv, whose
numbers are computed here from the source files (not from the written
documents), so that the tests check the documents and the reader together.

Usage: tools/make_basis_library.py [--psi4 DIR] [--nwchem DIR] [--libecpint DIR] [--out REPO]
"""

import argparse
import json
import math
import os
import re
import sys
import xml.etree.ElementTree as ET

SYMBOLS = ("H He Li Be B C N O F Ne Na Mg Al Si P S Cl Ar K Ca Sc Ti V Cr Mn Fe Co Ni "
           "Cu Zn Ga Ge As Se Br Kr Rb Sr Y Zr Nb Mo Tc Ru Rh Pd Ag Cd In Sn Sb Te I Xe "
           "Cs Ba La Ce Pr Nd Pm Sm Eu Gd Tb Dy Ho Er Tm Yb Lu Hf Ta W Re Os Ir Pt Au Hg "
           "Tl Pb Bi Po At Rn").split()
Z_OF = {s.lower(): i + 1 for i, s in enumerate(SYMBOLS)}
MAX_Z = 54  # molecules hold H to Xe only
SHELL_LETTERS = "SPDFGHIKLM"
NUMBER = re.compile(r"^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?$")


def symbol_z(text):
    return Z_OF.get(text.lower())


def number_text(text):
    """A number as the reader takes it: the source text, with a Fortran D exponent as E."""
    out = text.replace("D", "E").replace("d", "e")
    if not NUMBER.match(out):
        raise ValueError(f"not a number: {text!r}")
    return out


def elements(spec):
    """'H-Ar,Ca-Kr' or 'H,B-F' -> set of atomic numbers."""
    out = set()
    for part in spec.split(","):
        if "-" in part:
            a, b = part.split("-")
            out.update(range(Z_OF[a.lower()], Z_OF[b.lower()] + 1))
        else:
            out.add(Z_OF[part.lower()])
    return {z for z in out if z <= MAX_Z}


def range_text(zs):
    """Sorted atomic numbers -> 'H-Ar, Ga-Kr'."""
    zs = sorted(zs)
    runs, start, prev = [], None, None
    for z in zs:
        if start is None:
            start = prev = z
        elif z == prev + 1:
            prev = z
        else:
            runs.append((start, prev))
            start = prev = z
    if start is not None:
        runs.append((start, prev))
    parts = []
    for a, b in runs:
        if a == b:
            parts.append(SYMBOLS[a - 1])
        elif b == a + 1:
            parts.append(f"{SYMBOLS[a - 1]}, {SYMBOLS[b - 1]}")
        else:
            parts.append(f"{SYMBOLS[a - 1]}-{SYMBOLS[b - 1]}")
    return ", ".join(parts) if parts else "none"


# A shell block: {"am": [l, ...], "exps": [text, ...], "cols": [[text, ...], ...]}
# An ECP: {"n_core": int, "channels": [(l, [(n, exp_text, coef_text), ...]), ...]}


class Source:
    """Shells and ECPs per atomic number read from one file."""

    def __init__(self, path, spherical, shells, ecps):
        self.path = path
        self.spherical = spherical
        self.shells = shells
        self.ecps = ecps


def read_gbs(path):
    spherical = True
    shells, ecps = {}, {}
    with open(path, encoding="latin-1") as f:
        lines = [ln.rstrip("\n") for ln in f]
    i, z, harmonic_seen = 0, None, False
    while i < len(lines):
        raw = lines[i]
        line = raw.strip()
        i += 1
        if not line or line.startswith("!") or line == "*":
            continue
        if not harmonic_seen and line.lower() in ("spherical", "cartesian"):
            spherical = line.lower() == "spherical"
            harmonic_seen = True
            continue
        if line == "****":
            z = None
            continue
        toks = line.split()
        if len(toks) == 2 and toks[1] == "0" and symbol_z(toks[0]):
            z = symbol_z(toks[0])
            nxt = next((ln.strip() for ln in lines[i:] if ln.strip() and not ln.strip().startswith("!")), "")
            if z in shells and not nxt.split()[0].upper().endswith("-ECP"):
                # A repeated element block; the file's first one is kept when the two agree.
                block = read_gbs_element(lines, i)
                if block[0] != shells[z]:
                    raise ValueError(f"{path}: element {SYMBOLS[z - 1]} given twice, differently")
                i = block[1]
                z = None
                continue
            shells.setdefault(z, [])
            continue
        if toks[0].upper().endswith("-ECP") and len(toks) == 3:
            ez = symbol_z(toks[0][:-4])
            lmax, n_core = int(toks[1]), int(toks[2])
            channels = []
            for _ in range(lmax + 1):
                header = lines[i].strip()
                i += 1
                letter = header.split()[0].lower()
                l = lmax if letter in ("ul", "ul-potential") or not letter[0].isalpha() \
                    else "spdfghik".index(letter[0])
                count = int(lines[i].split()[0])
                i += 1
                terms = []
                for _ in range(count):
                    n, e, c = lines[i].split()[:3]
                    i += 1
                    terms.append((int(n), number_text(e), number_text(c)))
                channels.append((l, terms))
            ecps[ez] = {"n_core": n_core, "channels": channels}
            continue
        if z is None:
            # Free text between element blocks (a title line in some files).
            print(f"note: {path}:{i}: skipped {line[:40]!r}", file=sys.stderr)
            continue
        if not toks[0].isalpha():
            # Primitive lines without a shell header: the rest of this element
            # block is unreadable and dropped up to the next "****".
            print(f"note: {path}:{i}: stray primitive line; skipped to the next '****'",
                  file=sys.stderr)
            while i < len(lines) and lines[i].strip() != "****":
                i += 1
            continue
        try:
            block, i = read_gbs_shell(path, lines, i - 1)
        except (ValueError, IndexError) as e:
            raise ValueError(f"{path}:{i}: {e}") from e
        shells[z].append(block)
    for z in list(shells):
        if not shells[z]:
            del shells[z]
    return Source(path, spherical, shells, ecps)


def read_gbs_shell(path, lines, i):
    toks = lines[i].split()
    kind, nprim, scale = toks[0].upper(), int(toks[1]), float(toks[2].replace("D", "E"))
    if scale != 1.0:
        raise ValueError(f"{path}:{i + 1}: scale factor {scale} not supported")
    am = [0, 1] if kind == "SP" else [SHELL_LETTERS.index(kind)]
    exps, cols = [], [[] for _ in am]
    for k in range(nprim):
        fields = lines[i + 1 + k].split()
        if nprim == 1 and len(fields) == 1:
            # A lone primitive written without its coefficient; any nonzero
            # value gives the same normalised function.
            fields.append("1.0")
        exps.append(number_text(fields[0]))
        for c in range(len(am)):
            cols[c].append(number_text(fields[1 + c]))
    return {"am": am, "exps": exps, "cols": cols}, i + 1 + nprim


def read_gbs_element(lines, i):
    blocks = []
    while i < len(lines) and lines[i].strip() != "****":
        if lines[i].strip() and not lines[i].strip().startswith("!"):
            block, i = read_gbs_shell("", lines, i)
            blocks.append(block)
        else:
            i += 1
    return blocks, i + 1


def read_nwchem(path):
    """Orbital basis blocks of an NWChem library file (all columns of a header kept)."""
    shells = {}
    spherical = True
    with open(path, encoding="latin-1") as f:
        lines = [ln.split("#")[0].strip() for ln in f]
    in_basis, cur = False, None
    for line in lines:
        if not line:
            continue
        toks = line.split()
        low = toks[0].lower()
        if low == "basis":
            in_basis = True
            spherical = "SPHERICAL" in line.upper()
            continue
        if low == "end":
            in_basis, cur = False, None
            continue
        if not in_basis:
            continue
        if len(toks) == 2 and symbol_z(toks[0]) and toks[1].upper() in ("S", "P", "D", "F", "G", "H", "I", "SP"):
            z = symbol_z(toks[0])
            kind = toks[1].upper()
            am = [0, 1] if kind == "SP" else [SHELL_LETTERS.index(kind)]
            cur = {"am": am, "exps": [], "cols": None}
            shells.setdefault(z, []).append(cur)
            continue
        fields = toks
        if cur["cols"] is None:
            cur["cols"] = [[] for _ in fields[1:]]
        cur["exps"].append(number_text(fields[0]))
        for c, v in enumerate(fields[1:]):
            cur["cols"][c].append(number_text(v))
    return Source(path, spherical, shells, {})


def read_nwchem_ecps(path):
    """ECP blocks of an NWChem library file; the "ul" channel gets l = highest l + 1."""
    ecps = {}
    with open(path, encoding="latin-1") as f:
        lines = [ln.split("#")[0].strip() for ln in f]
    in_ecp, cur = False, None
    for line in lines:
        if not line:
            continue
        toks = line.split()
        if toks[0].lower() == "ecp":
            in_ecp = True
            continue
        if toks[0].lower() == "end":
            in_ecp = False
            continue
        if not in_ecp:
            continue
        z = symbol_z(toks[0])
        if z is not None and len(toks) == 3 and toks[1].lower() == "nelec":
            ecps[z] = {"n_core": int(toks[2]), "channels": []}
            continue
        if z is not None and len(toks) == 2:
            cur = [toks[1].lower(), []]
            ecps[z]["channels"].append(cur)
            continue
        cur[1].append((int(toks[0]), number_text(toks[1]), number_text(toks[2])))
    for ecp in ecps.values():
        ls = ["spdfghik".index(k) for k, _ in ecp["channels"] if k != "ul"]
        ecp["channels"] = [(max(ls) + 1 if k == "ul" else "spdfghik".index(k), terms)
                           for k, terms in ecp["channels"]]
    return ecps


def check_same_ecps(a, b, zs, what):
    """The potentials of two sources agree term by term (to the digits both print)."""
    for z in zs:
        ca, cb = a[z], b[z]
        ok = ca["n_core"] == cb["n_core"] and len(ca["channels"]) == len(cb["channels"])
        for (la, ta), (lb, tb) in zip(ca["channels"], cb["channels"]):
            ok = ok and la == lb and len(ta) == len(tb) and all(
                x[0] == y[0] and abs(float(x[1]) - float(y[1])) <= 1e-6 and
                abs(float(x[2]) - float(y[2])) <= 1e-6 for x, y in zip(ta, tb))
        if not ok:
            raise ValueError(f"{what}: ECPs of {SYMBOLS[z - 1]} differ")


def read_libecpint(path):
    ecps = {}
    root = ET.parse(path).getroot()
    for el in root:
        z = symbol_z(el.tag)
        if z is None:
            continue
        channels = []
        for shell in el.findall("Shell"):
            terms = [(int(t.get("n").strip()), number_text(t.get("x").strip()),
                      number_text(t.get("c").strip())) for t in shell.findall("nxc")]
            channels.append((int(shell.get("lval")), terms))
        ecps[z] = {"n_core": int(el.get("ncore")), "channels": channels}
    return Source(path, True, {}, ecps)


def merge_by_l(blocks):
    """One block per angular momentum, BSE style: every exponent of that l in
    every column (zero where a contraction lacks it), columns in source order."""
    order, groups = [], {}
    for b in blocks:
        if len(b["am"]) != 1:
            raise ValueError("combined block in a set written per angular momentum")
        l = b["am"][0]
        if l not in groups:
            order.append(l)
            groups[l] = []
        groups[l].append(b)
    out = []
    for l in order:
        exps, seen = [], {}
        for b in groups[l]:
            for e in b["exps"]:
                v = float(e)
                if v not in seen:
                    seen[v] = len(exps)
                    exps.append(e)
        cols = []
        for b in groups[l]:
            for col in b["cols"]:
                full = ["0.0"] * len(exps)
                for e, c in zip(b["exps"], col):
                    full[seen[float(e)]] = c
                cols.append(full)
        out.append({"am": [l], "exps": exps, "cols": cols})
    return out


def function_type(spherical, l):
    if spherical:
        return "gto_spherical"
    return "gto" if l <= 1 else "gto_cartesian"


def element_json(blocks, spherical, ecp):
    el = {"references": []}
    if blocks:
        el["electron_shells"] = [{
            "function_type": function_type(spherical, max(b["am"])),
            "region": "",
            "angular_momentum": b["am"],
            "exponents": b["exps"],
            "coefficients": b["cols"],
        } for b in blocks]
    if ecp:
        el["ecp_electrons"] = ecp["n_core"]
        el["ecp_potentials"] = [{
            "ecp_type": "scalar_ecp",
            "angular_momentum": [l],
            "r_exponents": [t[0] for t in terms],
            "gaussian_exponents": [t[1] for t in terms],
            "coefficients": [[t[2] for t in terms]],
        } for l, terms in ecp["channels"]]
    return el


# ---------------------------------------------------------------------------
# The sets. Each part: (source key, elements taken from it, merged per l?).

PSI4, NWCHEM, ECPINT = "psi4", "nwchem", "libecpint"

SETS = [
    # name, published name, version, role, table elements, parts, ecp parts
    ("sto-3g", "STO-3G", "1", "orbital", "H-Ar", [(PSI4, "sto-3g.gbs", None, False)], []),
    ("6-31g", "6-31G", "1", "orbital", "H-Ar", [(PSI4, "6-31g.gbs", None, False)], []),
    ("cc-pvdz", "cc-pVDZ", "1", "orbital", "H-Ar", [(PSI4, "cc-pvdz.gbs", None, True)], []),
    ("cc-pvtz", "cc-pVTZ", "1", "orbital", "H-Ar,Ca-Kr", [(PSI4, "cc-pvtz.gbs", None, True)], []),
    ("aug-cc-pvdz", "aug-cc-pVDZ", "1", "orbital", "H-Ar,Sc-Kr",
     [(PSI4, "aug-cc-pvdz.gbs", None, True)], []),
    ("aug-cc-pvtz", "aug-cc-pVTZ", "1", "orbital", "H-Ar,Sc-Kr",
     [(PSI4, "aug-cc-pvtz.gbs", None, True)], []),
    ("aug-cc-pvqz", "aug-cc-pVQZ", "1", "orbital", "H-Ar,Sc-Kr",
     [(PSI4, "aug-cc-pvqz.gbs", None, True)], []),
    ("cc-pvdz-f12", "cc-pVDZ-F12", "0", "orbital", "H,B-F,Al-Cl",
     [(PSI4, "cc-pvdz-f12.gbs", None, True)], []),
    ("cc-pvdz-f12-optri", "cc-pVDZ-F12-OPTRI", "0", "optri", "H,B-F,Al-Cl",
     [(NWCHEM, "cc-pvdz-f12_optri", None, False)], []),
    ("def2-svp", "def2-SVP", "1", "orbital", "H-Ca,Br,Rb,I,Xe",
     [(PSI4, "def2-svp.gbs", None, False)], [(PSI4, "def2-svp.gbs", None)]),
    ("def2-tzvp", "def2-TZVP", "1", "orbital", "H-Xe",
     [(PSI4, "def2-tzvp.gbs", None, False)], [(PSI4, "def2-tzvp.gbs", None)]),
    ("def2-qzvp", "def2-QZVP", "1", "orbital", "H-Xe",
     [(PSI4, "def2-qzvp.gbs", None, False)], [(PSI4, "def2-qzvp.gbs", None)]),
    ("aug-cc-pvdz-pp", "aug-cc-pVDZ-PP", "0", "orbital", "H,C,Al,Cl,Ag,I,Xe",
     [(NWCHEM, "aug-cc-pvdz-pp", "Ag,I,Xe", True), (PSI4, "aug-cc-pvdz.gbs", "H,C,Al,Cl", True)],
     [(ECPINT, "ecp28mdf.xml", "Ag,I,Xe")]),
    ("aug-cc-pvtz-pp", "aug-cc-pVTZ-PP", "0", "orbital", "H,C,Al,Cl,Ag,I,Xe",
     [(NWCHEM, "aug-cc-pvtz-pp", "Ag,I,Xe", True), (PSI4, "aug-cc-pvtz.gbs", "H,C,Al,Cl", True)],
     [(ECPINT, "ecp28mdf.xml", "Ag,I,Xe")]),
    ("cc-pvdz-ri", "cc-pVDZ-RIFIT", "1", "rifit", "H-Ar,Ga-Kr",
     [(PSI4, "cc-pvdz-ri.gbs", None, False)], []),
    ("cc-pvtz-rifit", "cc-pVTZ-RIFIT", "1", "rifit", "H-Ar,Sc-Kr",
     [(PSI4, "cc-pvtz-ri.gbs", None, False)], []),
    ("aug-cc-pvdz-rifit", "aug-cc-pVDZ-RIFIT", "1", "rifit", "H-K,Sc-Kr",
     [(PSI4, "aug-cc-pvdz-ri.gbs", None, False), (PSI4, "aug-cc-pvtz-ri.gbs", "Sc-Zn", False),
      (PSI4, "def2-tzvp-ri.gbs", "Li,Na,K", False)], []),
    ("aug-cc-pvtz-rifit", "aug-cc-pVTZ-RIFIT", "1", "rifit", "H-K,Sc-Kr",
     [(PSI4, "aug-cc-pvtz-ri.gbs", None, False), (PSI4, "def2-tzvp-ri.gbs", "Li,Na,K", False)], []),
    ("aug-cc-pvqz-rifit", "aug-cc-pVQZ-RIFIT", "1", "rifit", "H,He,Be-Ne,Mg-Ar,Sc-Kr",
     [(PSI4, "aug-cc-pvqz-ri.gbs", None, False)], []),
    ("def2-svp-rifit", "def2-SVP-RIFIT", "1", "rifit", "H-Xe",
     [(PSI4, "def2-svp-ri.gbs", None, False)], []),
    ("def2-tzvp-rifit", "def2-TZVP-RIFIT", "1", "rifit", "H-Xe",
     [(PSI4, "def2-tzvp-ri.gbs", None, False)], []),
    ("def2-tzvpp-rifit", "def2-TZVPP-RIFIT", "1", "rifit", "H-Xe",
     [(PSI4, "def2-tzvpp-ri.gbs", None, False)], []),
    ("def2-qzvp-rifit", "def2-QZVP-RIFIT", "1", "rifit", "H-Ca,Ga-Sr,In-Xe",
     [(PSI4, "def2-qzvp-ri.gbs", None, False)], []),
    ("def2-qzvpp-rifit", "def2-QZVPP-RIFIT", "1", "rifit", "H-Xe",
     [(PSI4, "def2-qzvpp-ri.gbs", None, False)], []),
    ("def2-universal-jkfit", "def2-universal-JKFIT", "1", "jkfit", "H-Xe",
     [(PSI4, "def2-qzvpp-jkfit.gbs", None, False)], []),
]


class Library:
    def __init__(self, dirs):
        self.dirs = dirs
        self.cache = {}

    def get(self, kind, name):
        key = (kind, name)
        if key not in self.cache:
            path = os.path.join(self.dirs[kind], name)
            reader = {PSI4: read_gbs, NWCHEM: read_nwchem, ECPINT: read_libecpint}[kind]
            self.cache[key] = reader(path)
        return self.cache[key]


def normalised(exps, col, l):
    a = [float(e) for e in exps]
    c = [float(x) for x in col]
    s = 0.0
    for i in range(len(a)):
        for j in range(len(a)):
            s += c[i] * c[j] * (2.0 * math.sqrt(a[i] * a[j]) / (a[i] + a[j])) ** (l + 1.5)
    if s > 0:
        c = [x / math.sqrt(s) for x in c]
    return a, c


def build(lib, entry):
    name, pub, version, role, table, parts, ecp_parts = entry
    wanted = elements(table)
    chosen = {}     # z -> (source, blocks as read)
    for kind, fname, only, merge in parts:
        src = lib.get(kind, fname)
        take = elements(only) if only else wanted
        for z in sorted(src.shells):
            if z in take and z in wanted and z not in chosen:
                chosen[z] = (src, src.shells[z], merge)
    ecps = {}
    for kind, fname, only in ecp_parts:
        src = lib.get(kind, fname)
        take = elements(only) if only else wanted
        for z, ecp in src.ecps.items():
            if z in take and z in chosen and z not in ecps:
                ecps[z] = (src, ecp)

    doc_elements = {}
    shell_rows, ecp_rows = [], []
    for z in sorted(chosen):
        src, blocks, merge = chosen[z]
        written = merge_by_l(blocks) if merge else blocks
        ecp = ecps.get(z, (None, None))[1]
        doc_elements[str(z)] = element_json(written, src.spherical, ecp)
        # Expected content, from the source blocks as read (not the written ones).
        per_l = {}
        for b in blocks:
            # One shell per column; in a combined block column k has angular momentum k.
            pairs = [(b["am"][0], col) for col in b["cols"]] if len(b["am"]) == 1 \
                else list(zip(b["am"], b["cols"]))
            for l, col in pairs:
                a, c = normalised(b["exps"], col, l)
                row = per_l.setdefault(l, [0, 0, 0.0, 0.0])
                row[0] += 1
                row[1] += (2 * l + 1) if (src.spherical and l >= 2) else (l + 1) * (l + 2) // 2
                row[2] += sum(c)
                row[3] += sum(x * y for x, y in zip(a, c))
        for l in sorted(per_l):
            n, nf, sc, sca = per_l[l]
            pure = 1 if (src.spherical and l >= 2) else 0
            shell_rows.append(f"{name}\t{z}\t{l}\t{n}\t{nf}\t{pure}\t{sc!r}\t{sca!r}")
        if ecp:
            ls = ",".join(str(l) for l, _ in ecp["channels"])
            nterms = sum(len(t) for _, t in ecp["channels"])
            csum = sum(float(t[2]) for _, terms in ecp["channels"] for t in terms)
            ecp_rows.append(f"{name}\t{z}\t{ecp['n_core']}\t{ls}\t{nterms}\t{csum!r}")

    doc = {
        "molssi_bse_schema": {"schema_type": "complete", "schema_version": "0.1"},
        "revision_description": "Converted from Debian basis data",
        "revision_date": "2026-12-18",
        "name": pub,
        "version": version,
        "role": role,
        "description": pub,
        "function_types": sorted({sh["function_type"] for el in doc_elements.values()
                                  for sh in el.get("electron_shells", [])}),
        "names": [pub],
        "tags": [],
        "family": "",
        "auxiliaries": {},
        "elements": doc_elements,
    }
    provenance = {
        "parts": [(kind, fname, only, "") for kind, fname, only, _ in parts] +
                 [(kind, fname, only, " (ECPs)") for kind, fname, only in ecp_parts],
        "have": set(chosen),
        "missing": wanted - set(chosen),
        "ecps": sorted(ecps),
    }
    return doc, shell_rows, ecp_rows, provenance


def dump(doc):
    """JSON text with lists of numbers on one line each."""
    def fmt(v, depth):
        pad, inner = " " * depth, " " * (depth + 1)
        if isinstance(v, dict):
            if not v:
                return "{}"
            items = [f"{inner}{json.dumps(k)}: {fmt(x, depth + 1)}" for k, x in v.items()]
            return "{\n" + ",\n".join(items) + "\n" + pad + "}"
        if isinstance(v, list):
            if all(not isinstance(x, (dict, list)) for x in v):
                return json.dumps(v)
            return "[\n" + ",\n".join(inner + fmt(x, depth + 1) for x in v) + "\n" + pad + "]"
        return json.dumps(v)
    return fmt(doc, 0) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--psi4", default="/usr/share/psi4/basis")
    ap.add_argument("--nwchem", default="/usr/share/nwchem/libraries")
    ap.add_argument("--libecpint", default="/usr/share/libecpint/xml")
    ap.add_argument("--out", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args = ap.parse_args()
    lib = Library({PSI4: args.psi4, NWCHEM: args.nwchem, ECPINT: args.libecpint})
    # libecpint's ECP28MDF and nwchem-data's dhf-ECP hold the same potentials.
    check_same_ecps(lib.get(ECPINT, "ecp28mdf.xml").ecps,
                    read_nwchem_ecps(os.path.join(args.nwchem, "dhf-ecp")),
                    elements("Ag,I,Xe"), "ecp28mdf.xml vs dhf-ecp")
    data_dir = os.path.join(args.out, "data", "basis")
    fixture_dir = os.path.join(args.out, "tests", "data", "bse")
    os.makedirs(data_dir, exist_ok=True)
    os.makedirs(fixture_dir, exist_ok=True)

    shell_rows = ["# set\tZ\tl\tshells\tfunctions\tpure\tsum_coefficients\tsum_coefficient_x_exponent"]
    ecp_rows = ["# set\tZ\tn_core\tchannel_l\tterms\tsum_coefficients"]
    readme = [README_HEAD]
    for entry in SETS:
        doc, rows, erows, prov = build(lib, entry)
        with open(os.path.join(data_dir, entry[0] + ".json"), "w", encoding="utf-8") as f:
            f.write(dump(doc))
        shell_rows += rows
        ecp_rows += erows
        readme.append(f"## {entry[0]}\n")
        readme.append(f"- Set: {entry[1]} (version {entry[2]}); elements of the set in H-Xe: "
                      f"{range_text(elements(entry[4]))}.")
        for kind, fname, only, what in prov["parts"]:
            where = {PSI4: "psi4-data", NWCHEM: "nwchem-data", ECPINT: "libecpint"}[kind]
            src_dir = {PSI4: "/usr/share/psi4/basis", NWCHEM: "/usr/share/nwchem/libraries",
                       ECPINT: "/usr/share/libecpint/xml"}[kind]
            scope = f" ({range_text(elements(only))})" if only else ""
            readme.append(f"- Source{what}: {where} `{src_dir}/{fname}`{scope}.")
        readme.append(f"- Elements written: {range_text(prov['have'])}.")
        if prov["ecps"]:
            readme.append(f"- ECPs: {range_text(prov['ecps'])}.")
        readme.append(f"- Elements no local source has: {range_text(prov['missing'])}.\n")
    with open(os.path.join(fixture_dir, "expected_shells.tsv"), "w") as f:
        f.write("\n".join(shell_rows) + "\n")
    with open(os.path.join(fixture_dir, "expected_ecps.tsv"), "w") as f:
        f.write("\n".join(ecp_rows) + "\n")
    with open(os.path.join(data_dir, "README.md"), "w") as f:
        f.write("\n".join(readme))
    return 0


README_HEAD = """# Built-in basis sets

One Basis Set Exchange JSON document (schema "complete", version "0.1") per
built-in name: `<name>.json`, plain UTF-8 text. The build embeds these files
into the core library as read-only data; nothing is read from elsewhere at run
time.

The documents are generated by `tools/make_basis_library.py` from Debian's
basis data (packages psi4-data, nwchem-data and libecpint) and restricted to
hydrogen to xenon and to the elements each set is defined for. Do not edit them
by hand: change the converter and run it again, which also rewrites this file
and the test fixtures `tests/data/bse/expected_shells.tsv` and
`tests/data/bse/expected_ecps.tsv`.

How the documents are written:

- Number strings are the source texts (a Fortran `D` exponent becomes `E`).
- Correlation-consistent orbital sets (cc-pVXZ, aug-cc-pVXZ, their -F12 and -PP
  forms) are written as the Basis Set Exchange writes them: one block per
  angular momentum holding every exponent of that angular momentum in every
  contraction column, with zero coefficients kept. The function space is the
  one of the source file.
- All other sets keep the source's blocks (SP blocks of the Pople sets as
  combined blocks with angular momenta 0 and 1).
- Blocks of sets the source calls spherical have "function_type"
  "gto_spherical" (the reader makes only l >= 2 pure); Cartesian sources use
  "gto" for s and p and "gto_cartesian" above.
- ECP channels are written in source order; every term has r exponent 2.
  Element keys are atomic numbers.

Elements that no local source has are missing from a set; asking for them
gives the usual "no basis shells" error.

Defects of the source files and how the converter treats them:

- psi4-data `def2-qzvp.gbs`: single-primitive shells of Rb and Sr (and of Cs
  and Ba, beyond xenon) give the exponent without a coefficient; the converter
  writes coefficient 1.0 (a lone primitive normalises to the same function
  whatever its coefficient). psi4 1.3.2 itself refuses these elements.
- psi4-data `def2-svp-ri.gbs`: a line holding only `*` inside the strontium
  block is skipped (psi4 refuses strontium there).
- psi4-data `def2-qzvp-ri.gbs`: after calcium the file holds a copy of the
  gallium block without its `****`/`Ga 0`/first shell header lines; it is
  dropped (the complete gallium block follows later in the file). The blocks of
  Ge-Kr are given twice, identically; the converter takes them once (psi4 would
  join both copies and double those elements' functions).
- Title lines between element blocks (`def2-qzvp.gbs`, `def2-qzvpp-jkfit.gbs`)
  are skipped.
- The ECP28MDF potentials of Ag, I and Xe come from libecpint's
  `ecp28mdf.xml` (nwchem-data's aug-cc-pVXZ-PP libraries hold only the orbital
  shells); its numbers carry six decimals. The converter checks them term by
  term against nwchem-data's `dhf-ecp`, which holds the same potentials.
"""

if __name__ == "__main__":
    sys.exit(main())
