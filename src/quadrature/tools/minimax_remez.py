#!/usr/bin/python3
"""Generates the stored minimax Laplace quadrature rows (src/quadrature/minimax_tables.inc).

Each row is the k-term best uniform approximation of 1/y on [1, R] by an exponential
sum, sum_j w_j exp(-t_j y): the parameters minimise max |1/y - sum_j w_j exp(-t_j y)|.
The error curve of the best approximation equioscillates at 2k + 1 points, the first at
y = 1 and the last at y = R, starting positive. The Remez exchange below finds it:

1. Given 2k + 1 alternation points y_i, solve the 2k + 1 nonlinear equations
   1/y_i - s(y_i) = (-1)^i E for (t, w, E) by Newton's method (extended precision).
2. Move the points to the extrema of the new error curve: its zeros split [1, R] into
   2k + 1 intervals; each inner point goes to the extremum of |error| in its interval.
3. Repeat until the extrema agree with |E| to a relative 1e-12.

Start values come from continuation: a crude least-squares fit for the smallest range
of each k, then every next range starts from the previous solution with its points
stretched in log y. Run: /usr/bin/python3 src/quadrature/tools/minimax_remez.py > \
src/quadrature/minimax_tables.inc
"""

import math
import sys

import mpmath as mp
import numpy as np
from scipy.optimize import least_squares

mp.mp.dps = 32

TABLES = {3: [5, 10, 20, 50, 100], 5: [5, 10, 20, 50, 100, 500, 1000],
          7: [5, 10, 20, 50, 100, 500, 1000]}


def err(t, w, y):
    return 1.0 / y - sum(wj * mp.e ** (-tj * y) for tj, wj in zip(t, w))


def err_f(t, w, y):
    y = np.asarray(y, dtype=float)
    return 1.0 / y - np.sum(np.asarray(w, float)[:, None] *
                            np.exp(-np.outer(np.asarray(t, float), y)), axis=0)


def newton(t, w, pts):
    k = len(t)
    x = [mp.mpf(v) for v in list(t) + list(w)] + [mp.mpf(0)]
    # A start for E: the mean alternating error.
    x[-1] = sum((-1) ** i * err(x[:k], x[k:2 * k], mp.mpf(p)) for i, p in enumerate(pts)) / len(pts)
    for _ in range(100):
        tt, ww, e = x[:k], x[k:2 * k], x[-1]
        f = mp.matrix(2 * k + 1, 1)
        jac = mp.matrix(2 * k + 1, 2 * k + 1)
        for i, p in enumerate(pts):
            p = mp.mpf(p)
            f[i] = sum(wj * mp.e ** (-tj * p) for tj, wj in zip(tt, ww)) + (-1) ** i * e - 1 / p
            for j in range(k):
                ex = mp.e ** (-tt[j] * p)
                jac[i, j] = -ww[j] * p * ex
                jac[i, k + j] = ex
            jac[i, 2 * k] = (-1) ** i
        dx = mp.lu_solve(jac, -f)
        step = 1.0
        # Damped step: keep exponents and weights positive.
        while any(x[j] + step * dx[j] <= 0 for j in range(2 * k)) and step > 1e-6:
            step /= 2
        x = [x[j] + step * dx[j] for j in range(2 * k + 1)]
        if mp.norm(dx) < mp.mpf(10) ** (-30) * (1 + mp.norm(mp.matrix(x))):
            break
    return x[:k], x[k:2 * k], x[-1]


def extremum(t, w, a, b, sign):
    """Maximiser of sign * error on [a, b] (golden section in log y, then refined)."""
    f = lambda ly: -sign * err(t, w, mp.e ** ly)
    lo, hi = mp.log(a), mp.log(b)
    g = (mp.sqrt(5) - 1) / 2
    c, d = hi - g * (hi - lo), lo + g * (hi - lo)
    fc, fd = f(c), f(d)
    for _ in range(200):
        if fc < fd:
            hi, d, fd = d, c, fc
            c = hi - g * (hi - lo)
            fc = f(c)
        else:
            lo, c, fc = c, d, fd
            d = lo + g * (hi - lo)
            fd = f(d)
        if hi - lo < mp.mpf(10) ** (-14):
            break
    return mp.e ** ((lo + hi) / 2)


def new_points(t, w, r, pts):
    k = len(t)
    grid = np.exp(np.linspace(0.0, math.log(r), 20000))
    ef = err_f([float(v) for v in t], [float(v) for v in w], grid)
    zeros = []
    for i in range(len(grid) - 1):
        if ef[i] == 0 or ef[i] * ef[i + 1] < 0:
            zeros.append(float(mp.findroot(lambda y: err(t, w, y),
                                           (mp.mpf(grid[i]), mp.mpf(grid[i + 1])),
                                           solver='anderson')))
    if len(zeros) != 2 * k:
        raise RuntimeError(f"expected {2 * k} zeros, found {len(zeros)}")
    edges = [1.0] + zeros + [float(r)]
    out = [mp.mpf(1)]
    for i in range(1, 2 * k):
        out.append(extremum(t, w, edges[i], edges[i + 1], (-1) ** i))
    out.append(mp.mpf(r))
    return out


def remez(t, w, r, pts, tol=1e-12):
    for _ in range(60):
        t, w, e = newton(t, w, pts)
        pts = new_points(t, w, r, pts)
        ext = [abs(err(t, w, p)) for p in pts]
        if max(ext) - min(ext) <= tol * abs(e):
            break
    else:
        raise RuntimeError(f"Remez did not converge for k={len(t)}, R={r}")
    return t, w, pts, e


def start(k, r):
    """Lawson's iteratively reweighted least squares towards the minimax fit, then the
    extrema of its error curve as alternation points."""
    y = np.exp(np.linspace(0, math.log(r), 3000))
    t0 = np.geomspace(0.3 / r, 3.0, k)
    p = np.concatenate([np.log(t0), np.log(t0 * 1.5)])
    lw = np.ones_like(y) / len(y)
    for _ in range(40):
        sol = least_squares(lambda q: np.sqrt(lw) * err_f(np.exp(q[:k]), np.exp(q[k:]), y), p,
                            xtol=1e-15, ftol=1e-15, gtol=1e-15, max_nfev=4000)
        p = sol.x
        e = np.abs(err_f(np.exp(p[:k]), np.exp(p[k:]), y))
        lw = lw * e
        lw /= lw.sum()
    t, w = np.exp(p[:k]), np.exp(p[k:])
    e = err_f(t, w, y)
    ext = [0]
    for i in range(1, len(y) - 1):
        if (e[i] - e[i - 1]) * (e[i + 1] - e[i]) < 0:
            ext.append(i)
    ext.append(len(y) - 1)
    if len(ext) != 2 * k + 1:
        raise RuntimeError(f"start for k={k}, R={r}: {len(ext)} extrema instead of {2 * k + 1}")
    return list(t), list(w), [mp.mpf(y[i]) for i in ext]


def continue_to(t, w, pts, r_now, target):
    """Follows the best approximation from range r_now to target in steps of 1.25."""
    while r_now != target:
        r_next = min(target, r_now * 1.25) if target > r_now else max(target, r_now / 1.25)
        scale = math.log(r_next) / math.log(r_now)
        pts = [mp.e ** (mp.log(p) * scale) for p in pts]
        t, w, pts, e = remez(t, w, r_next, pts)
        r_now = r_next
    return t, w, pts


def solve_table(k, ranges, r_start=50.0):
    t0, w0, p0 = start(k, r_start)
    t0, w0, p0, _ = remez(t0, w0, r_start, p0)
    rows = {}
    # Down from the start range, then up, so every row is reached by short steps.
    state = (t0, w0, p0, r_start)
    for target in sorted([r for r in ranges if r <= r_start], reverse=True):
        t, w, pts = continue_to(*state, target)
        state = (t, w, pts, target)
        rows[target] = (t, w, pts)
    state = (t0, w0, p0, r_start)
    for target in sorted(r for r in ranges if r > r_start):
        t, w, pts = continue_to(*state, target)
        state = (t, w, pts, target)
        rows[target] = (t, w, pts)
    out = []
    for target in ranges:
        t, w, pts = rows[target]
        e = max(abs(err(t, w, p)) for p in pts)
        pairs = sorted(zip(t, w))
        out.append((target, [float(a) for a, _ in pairs], [float(b) for _, b in pairs], float(e)))
    return out


def main():
    out = sys.stdout
    out.write("// Generated by src/quadrature/tools/minimax_remez.py: best uniform approximations of\n")
    out.write("// 1/y on [1, R_max] by k exponentials (Remez exchange, 32-digit arithmetic).\n")
    out.write("// Row: {R_max, equioscillation error, exponents t_1..t_k, weights w_1..w_k}.\n")
    for k, ranges in TABLES.items():
        out.write(f"inline constexpr MinimaxRow<{k}> kMinimaxRows{k}[] = {{\n")
        for r, t, w, e in solve_table(k, ranges):
            ts = ", ".join(repr(v) for v in t)
            ws = ", ".join(repr(v) for v in w)
            out.write(f"    {{{r}.0, {e!r}, {{{ts}}}, {{{ws}}}}},\n")
        out.write("};\n")


if __name__ == "__main__":
    main()
