"""Timing of sorvane.pyplmpsi against SciPy and NumPy routes to the same values.

    python bench/bench.py            full grid, writes bench/results.md
    python bench/bench.py --quick    smoke run in seconds, prints only
    python bench/bench.py --cells    the five headline cells at N = 10^6 as ratios,
                                     the grids users pass and the one-angle call

Every contender returns P(psi) and dP/dpsi (per radian) for degree l, order i,
at float32 angles in degrees, uniform in 0..180.  Repetitions alternate between
the contenders (A, B, C, A, B, C, ...) and each cell reports the median, in ns
per angle, with the ratio contender / sorvane.  One thread throughout.

The NumPy series contenders use the Fourier coefficients A(l, i, s), obtained
here independently of the module (an exact discrete Fourier transform of
SciPy's normalized function) once per (l, i), outside the timing.  The SciPy
contenders time everything a user does: degrees to radians in double, cos,
the function, the chain rule to the angle derivative and the sign convention;
their results stay in double.
"""

import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse
import datetime
import functools
import importlib.metadata
import math
import platform
import statistics
import sys
import time
from pathlib import Path

import numpy as np
import scipy
from scipy import special

import sorvane

FULL = dict(
    orders=[(2, 0), (10, 3), (20, 0), (34, 0), (34, 17), (34, 34), (100, 7)],
    sizes=[1, 10**3, 10**5, 10**6],
    reps=7,
    budget=2.0,    # seconds per repetition; beyond it the cell runs at smaller N
    min_rep=0.02,  # seconds; short calls are looped to reach it
)
QUICK = dict(
    orders=[(2, 0), (34, 0), (34, 17), (100, 7)],
    sizes=[1, 10**3, 10**4],
    reps=5,
    budget=0.2,
    min_rep=0.005,
)

# Highest degree for which the single-precision algorithm keeps its accuracy;
# above it the coefficients are alternating sums that cancel.
MAX_CHECKED_DEGREE = 34
# Agreement demanded of every contender with the module, relative to max|P|
# and max|dP/dpsi|: the single-precision algorithm stays within about 4e-5
# up to l = 34 (its coefficients carry the cancellation), so a module off by
# more than a few times its own error is caught.
RELATIVE_TOLERANCE = 1e-4


# ---------------------------------------------------------------------------
# Fourier coefficients, independently of the module


def normalized_p(l, m, psi):
    """Normalized P_l^m(cos psi) without the (-1)^m phase, double precision,
    continued to all psi as the trigonometric polynomial it is (odd in psi for
    odd m)."""
    (p,) = special.assoc_legendre_p(l, m, np.cos(psi), norm=True)
    if m % 2:
        p = -p * np.where(np.sin(psi) < 0.0, -1.0, 1.0)
    return p


def fourier_coefficients(l, i):
    """A(l, i, s) for s = 0..l: the cosine (even |i|) or sine (odd |i|)
    coefficients of the series.  The trapezoidal rule over a full period with
    more than 2l + 1 points is exact for a trigonometric polynomial of
    degree l, so this projection is exact up to rounding.  The points are
    shifted off psi = 0 and pi: at x = +-1 exactly, SciPy 1.17 returns the
    unnormalized value for m = 0."""
    m = abs(i)
    points = 8 * (l + 1)
    psi = 2.0 * np.pi * (np.arange(points) + 0.5) / points
    basis = np.sin if m % 2 else np.cos
    coef = (2.0 / points) * (basis(np.outer(np.arange(l + 1), psi)) @ normalized_p(l, m, psi))
    if m % 2 == 0:
        coef[0] *= 0.5
    return coef


def reference_maxima(l, i, coef):
    """max|P| and max|dP/dpsi| over 0..pi from the double-precision series."""
    psi = np.linspace(0.0, np.pi, 20001)
    s = np.arange(l + 1)
    c, sn = np.cos(np.outer(psi, s)), np.sin(np.outer(psi, s))
    if abs(i) % 2 == 0:
        p, dp = c @ coef, -(sn @ (s * coef))
    else:
        p, dp = sn @ coef, c @ (s * coef)
    return np.abs(p).max(), np.abs(dp).max()


# ---------------------------------------------------------------------------
# Contenders: each returns a call without arguments that yields (P, dP/dpsi)


def sorvane_call(l, i, phi, coef):
    """The module, as a user calls it."""
    return functools.partial(sorvane.pyplmpsi, l, i, phi.size, phi)


def scipy_assoc_call(l, i, phi, coef):
    """scipy.special.assoc_legendre_p with its x-derivative, chain rule."""
    m = abs(i)
    sign = -1.0 if m % 2 else 1.0

    def call():
        psi = np.radians(phi, dtype=np.float64)
        p, dp_dx = special.assoc_legendre_p(l, m, np.cos(psi), norm=True, diff_n=1)
        return sign * p, (-sign) * np.sin(psi) * dp_dx

    return call


def scipy_lpmv_call(l, i, phi, coef):
    """scipy.special.lpmv for orders m and m + 1, normalized through gammaln:
    dP_l^m/dpsi = P_l^(m+1) + m cot(psi) P_l^m."""
    m = abs(i)

    def call():
        psi = np.radians(phi, dtype=np.float64)
        x = np.cos(psi)
        log_norm = 0.5 * (math.log(l + 0.5) + special.gammaln(l - m + 1)
                          - special.gammaln(l + m + 1))
        norm = (-1.0) ** m * np.exp(log_norm)
        p = special.lpmv(m, l, x)
        p_next = special.lpmv(m + 1, l, x)
        return norm * p, norm * (p_next + m * x / np.sin(psi) * p)

    return call


def numpy_direct_call(dtype, block=2048):
    """The series term by term: cos/sin of the outer product of angles and
    frequencies, times the coefficients (a matrix-vector product), in blocks
    of angles so that the term matrices stay in cache."""

    def make(l, i, phi, coef):
        s = np.arange(0, l + 1, 2).astype(dtype)
        a = coef[::2].astype(dtype)
        sa = s * a
        to_radians = dtype(np.pi / 180.0)
        odd = abs(i) % 2 == 1

        def call():
            psi = phi.astype(dtype) * to_radians
            p = np.empty(psi.size, dtype)
            dp = np.empty(psi.size, dtype)
            for start in range(0, psi.size, block):
                x = np.outer(psi[start : start + block], s)
                c, sn = np.cos(x), np.sin(x)
                stop = start + x.shape[0]
                if odd:
                    p[start:stop], dp[start:stop] = sn @ a, c @ sa
                else:
                    p[start:stop], dp[start:stop] = c @ a, -(sn @ sa)
            return p, dp

        return call

    return make


def numpy_clenshaw_call(dtype, block=32768):
    """The series as polynomials in theta = 2 psi, summed by Clenshaw's
    recurrence b_k = c_k + 2 cos(theta) b_(k+1) - b_(k+2): one cos and one sin
    per angle.  The value and the derivative share the recurrence, as the two
    rows of one array (row 0 the cosine series, row 1 the sine series), in
    blocks of angles that stay in cache."""

    def make(l, i, phi, coef):
        a = coef[::2]
        k = np.arange(a.size)
        odd = abs(i) % 2 == 1
        cos_series, sin_series = (2 * k * a, a) if odd else (a, -2 * k * a)
        rows = np.stack([cos_series, sin_series], axis=1)[:, :, None].astype(dtype)
        to_radians = dtype(2.0 * np.pi / 180.0)

        def call():
            theta = phi.astype(dtype) * to_radians
            c, sn = np.cos(theta), np.sin(theta)
            cos_sum = np.empty(theta.size, dtype)
            sin_sum = np.empty(theta.size, dtype)
            for start in range(0, theta.size, block):
                ct, st = c[start : start + block], sn[start : start + block]
                alpha = ct + ct
                b1 = np.zeros((2, ct.size), dtype)  # b_(k+1)
                b2 = np.zeros((2, ct.size), dtype)  # b_(k+2)
                bk = np.empty((2, ct.size), dtype)
                for row in rows[:0:-1]:  # k = l/2 .. 1
                    np.multiply(alpha, b1, out=bk)
                    bk -= b2
                    bk += row
                    b1, b2, bk = bk, b1, b2
                cos_sum[start : start + ct.size] = rows[0, 0] + b1[0] * ct - b2[0]
                sin_sum[start : start + ct.size] = b1[1] * st
            return (sin_sum, cos_sum) if odd else (cos_sum, sin_sum)

        return call

    return make


CONTENDERS = {
    "sorvane": sorvane_call,
    "SciPy assoc_legendre_p": scipy_assoc_call,
    "SciPy lpmv": scipy_lpmv_call,
    "NumPy series f32": numpy_direct_call(np.float32),
    "NumPy series f64": numpy_direct_call(np.float64),
    "NumPy Clenshaw f32": numpy_clenshaw_call(np.float32),
}
UFUNC = "np.sin, one element"
PAIRED = "sorvane / ufunc, paired"


def ufunc_call(l, i, phi, coef):
    """The floor of any NumPy call: a ufunc on a one-element float32 array."""
    return functools.partial(np.sin, np.ones(1, np.float32))


# ---------------------------------------------------------------------------
# Timing


def seconds(call, loops):
    start = time.perf_counter()
    for _ in range(loops):
        call()
    return time.perf_counter() - start


def plan(make, l, i, phi, coef, size, cfg):
    """(angles, loops, call) for one contender in one cell: N shrinks by
    decades while a repetition would exceed the budget; short calls loop."""
    probe_n = min(size, 1000)
    probe = make(l, i, phi[:probe_n], coef)
    probe()
    per_angle = seconds(probe, 1) / probe_n
    n = size
    while n > 1 and per_angle * n > cfg["budget"]:
        n //= 10
    call = make(l, i, phi[:n], coef)
    once = seconds(call, 1)
    loops = max(1, math.ceil(cfg["min_rep"] / max(once, 1e-9)))
    return n, loops, call


def measure_cell(l, i, size, phi, coef, cfg):
    """Median ns per angle of every contender, repetitions alternating;
    returns {name: (ns, angles, (P, dP))}."""
    makers = dict(CONTENDERS, **({UFUNC: ufunc_call} if size == 1 else {}))
    plans = {name: plan(make, l, i, phi, coef, size, cfg) for name, make in makers.items()}
    samples = {name: [] for name in plans}
    for _ in range(cfg["reps"]):
        for name, (n, loops, call) in plans.items():
            samples[name].append(seconds(call, loops) / (loops * n) * 1e9)
    cell = {
        name: (statistics.median(samples[name]), n, call())
        for name, (n, loops, call) in plans.items()
    }
    if size == 1:
        cell[PAIRED] = paired_ratio(plans["sorvane"], plans[UFUNC], 10 * cfg["reps"])
    return cell


def paired_ratio(ours, theirs, reps):
    """Median over adjacent pairs of short repetitions of our time / their time:
    a single call is short enough that load from elsewhere on the machine
    moves the medians of separate repetitions more than the ratio of
    neighbours."""
    ratios = []
    for _ in range(reps):
        (_, loops, call), (_, their_loops, their_call) = ours, theirs
        mine = seconds(call, max(1, loops // 10)) / max(1, loops // 10)
        other = seconds(their_call, max(1, their_loops // 10)) / max(1, their_loops // 10)
        ratios.append(mine / other)
    return statistics.median(ratios)


def disagreement(cell, name):
    """max |P - P_sorvane| and max |dP - dP_sorvane| over the angles both ran."""
    n = min(cell[name][1], cell["sorvane"][1])
    ours, theirs = cell["sorvane"][2], cell[name][2]
    return tuple(
        float(np.max(np.abs(np.asarray(t[:n], np.float64) - np.asarray(o[:n], np.float64))))
        for o, t in zip(ours, theirs)
    )


def worse(a, b):
    """The larger error, NaN winning."""
    return a if (math.isnan(a) or a > b) else b


# ---------------------------------------------------------------------------
# Report


def cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def fmt_n(n):
    k = round(math.log10(n))
    return str(n) if 10**k != n or k < 3 else f"10^{k}"


def fmt_ns(ns):
    return f"{ns:.0f}" if ns >= 100 else f"{ns:.3g}"


def markdown(rows, accuracy, maxima, meta):
    names = list(CONTENDERS)
    out = [
        "# Timing of `sorvane.pyplmpsi`",
        "",
        f"{meta['date']}, {meta['cpu']}, one thread; Python {platform.python_version()}, "
        f"NumPy {np.__version__}, SciPy {scipy.__version__}, sorvane {meta['version']}. "
        f"{meta['mode']} run: median of {meta['reps']} alternating repetitions per cell, "
        f"{meta['elapsed']:.0f} s in all.",
        "",
        "ns per angle for P and dP/dpsi together (ratio contender / sorvane: above 1, sorvane "
        "is faster). Angles: float32, uniform in 0..180 degrees. "
        f"[N=...]: measured at that smaller N, a repetition at the full N taking over "
        f"{meta['budget']:g} s.",
        "",
        "| l | i | N | " + " | ".join(names) + " |",
        "|---:|---:|---:|" + "---:|" * len(names),
    ]
    for l, i, size, cell in rows:
        base = cell["sorvane"][0]
        cells = []
        for name in names:
            ns, n, _ = cell[name]
            text = fmt_ns(ns) if name == "sorvane" else f"{fmt_ns(ns)} ({ns / base:.3g})"
            cells.append(text + (f" [N={fmt_n(n)}]" if n != size else ""))
        out.append(f"| {l} | {i} | {fmt_n(size)} | " + " | ".join(cells) + " |")

    out += [
        "",
        "One angle: the whole call, against a NumPy ufunc call on a one-element float32 array; "
        "the last column is the median ratio of adjacent short repetitions of the two.",
        "",
        f"| l | i | sorvane call (ns) | {UFUNC} (ns) | sorvane / ufunc | {PAIRED} |",
        "|---:|---:|---:|---:|---:|---:|",
    ]
    for l, i, size, cell in rows:
        if size == 1:
            ours, ufunc = cell["sorvane"][0], cell[UFUNC][0]
            out.append(
                f"| {l} | {i} | {fmt_ns(ours)} | {fmt_ns(ufunc)} | {ours / ufunc:.3g} "
                f"| {cell[PAIRED]:.3g} |"
            )

    out += [
        "",
        "Agreement with the module: max |P - P_sorvane| / max |dP - dP_sorvane| over every "
        "timed angle. Demanded for l <= "
        f"{MAX_CHECKED_DEGREE}: {RELATIVE_TOLERANCE:g} x max|P| and {RELATIVE_TOLERANCE:g} x "
        "max|dP| (double-precision series); FAIL marks a miss. Above that degree the "
        "single-precision algorithm loses its accuracy and the differences are only shown.",
        "",
        "| l | i | max abs P | max abs dP | " + " | ".join(names[1:]) + " |",
        "|---:|---:|---:|---:|" + "---:|" * (len(names) - 1),
    ]
    for (l, i), errors in accuracy.items():
        max_p, max_dp = maxima[(l, i)]
        cells = []
        for name in names[1:]:
            text = f"{errors[name][0]:.2g} / {errors[name][1]:.2g}"
            cells.append(text + (" FAIL" if failed(l, errors[name], maxima[(l, i)]) else ""))
        out.append(f"| {l} | {i} | {max_p:.4g} | {max_dp:.4g} | " + " | ".join(cells) + " |")

    out += [
        "",
        "Contenders: *sorvane*: `pyplmpsi(l, i, N, phi)` on a contiguous float32 vector. "
        "*SciPy assoc_legendre_p*: `assoc_legendre_p(l, |i|, cos(psi), norm=True, diff_n=1)`, "
        "dP/dpsi = -sin(psi) dP/dx. *SciPy lpmv*: `lpmv` at orders |i| and |i| + 1, "
        "normalized through `gammaln`, dP/dpsi = P^(m+1) + m cot(psi) P^m. Both SciPy routes "
        "include the conversion to double radians and return double. *NumPy series*: "
        "sum of A(l, i, s) cos(s psi) (or sin) from the outer product of angles and "
        "frequencies in blocks, times the coefficients, in float32 or float64. *NumPy "
        "Clenshaw f32*: the same series by Clenshaw's recurrence in 2 psi, one sin and cos per "
        "angle, float32. The NumPy coefficients come from an exact discrete Fourier transform "
        "of SciPy's normalized function, once per (l, i), outside the timing.",
        "",
    ]
    return "\n".join(out)


def failed(l, errors, scale):
    if l > MAX_CHECKED_DEGREE:
        return False
    return not all(e <= RELATIVE_TOLERANCE * s for e, s in zip(errors, scale))


# ---------------------------------------------------------------------------
# Headline cells: ratios at N = 10^6, grids, one angle

CELLS = [(2, 0), (20, 0), (34, 0), (34, 17), (100, 7)]
CELL_N = 10**6
CELL_REPS = 21


def grid_angles(kind, n, uniform):
    """Angles of the grids users pass: whole and half degrees over 0..180,
    and the uniform angles with every 8th one NaN (a masked grid)."""
    k = np.arange(n)
    if kind == "whole":
        return (k % 180).astype(np.float32)
    if kind == "half":
        return ((k % 360) * 0.5).astype(np.float32)
    masked = uniform.copy()
    masked[3::8] = np.nan
    return masked


def cells(output):
    """Markdown table of the headline cells; every time the fastest of
    alternating repetitions at the same N: on a shared machine, load from
    elsewhere only ever adds time, and moved the medians of single cells by
    up to 40%."""
    sorvane.pyqlmninit()
    rng = np.random.default_rng(20240601)
    phi = rng.uniform(0.0, 180.0, CELL_N).astype(np.float32)
    grids = {kind: grid_angles(kind, CELL_N, phi) for kind in ("whole", "half", "nan 1/8")}
    cfg = dict(FULL, reps=CELL_REPS, budget=60.0)
    lines = [
        "| l | i | sorvane (ns/angle) | ns per angle-term | NumPy Clenshaw f32 / sorvane | "
        "SciPy assoc_legendre_p / sorvane | whole / uniform | half / uniform | "
        "nan 1/8 / uniform | one angle: sorvane / ufunc, paired |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for l, i in CELLS:
        coef = fourier_coefficients(l, i)
        terms = l // 2 + 1 if i % 2 == 0 else (l - 2) // 2 + 1
        contenders = {
            "sorvane": sorvane_call(l, i, phi, coef),
            "clenshaw": numpy_clenshaw_call(np.float32)(l, i, phi, coef),
            "scipy": scipy_assoc_call(l, i, phi[: CELL_N // 10], coef),
        }
        # The grids alternate among sorvane's own calls: placed among the
        # contenders, the call after SciPy's paid for memory that SciPy had
        # handed back (at l = 2, 1.48 of the uniform time against 1.03).
        on_grids = {"uniform": contenders["sorvane"]}
        on_grids.update({kind: sorvane_call(l, i, angles, coef)
                         for kind, angles in grids.items()})
        sizes = {"scipy": CELL_N // 10}
        ns = {}
        for group in (contenders, on_grids):
            samples = {name: [] for name in group}
            for _ in range(CELL_REPS):
                for name, call in group.items():
                    samples[name].append(seconds(call, 1) / sizes.get(name, CELL_N) * 1e9)
            ns.update({name: min(v) for name, v in samples.items()})
        one = plan(sorvane_call, l, i, phi, coef, 1, cfg)
        ufunc = plan(ufunc_call, l, i, phi, coef, 1, cfg)
        paired = paired_ratio(one, ufunc, 10 * CELL_REPS)
        lines.append(
            f"| {l} | {i} | {ns['sorvane']:.3g} | {ns['sorvane'] / terms:.3g} | "
            f"{ns['clenshaw'] / ns['sorvane']:.3g} | {ns['scipy'] / ns['sorvane']:.3g} | "
            f"{ns['whole'] / ns['uniform']:.3g} | {ns['half'] / ns['uniform']:.3g} | "
            f"{ns['nan 1/8'] / ns['uniform']:.3g} | {paired:.3g} |")
        print(lines[-1], file=sys.stderr, flush=True)
    table = "\n".join(lines) + "\n"
    print(table)
    if output is not None:
        output.write_text(table)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="small grid, few repetitions")
    parser.add_argument("--output", type=Path, help="Markdown file to write (full run: "
                        "bench/results.md; quick run: none)")
    parser.add_argument("--cells", action="store_true", help="the headline cells as ratios")
    args = parser.parse_args()
    if args.cells:
        return cells(args.output)
    cfg = QUICK if args.quick else FULL
    output = args.output or (None if args.quick else Path(__file__).with_name("results.md"))

    started = time.perf_counter()
    sorvane.pyqlmninit()
    rng = np.random.default_rng(20240601)
    phi = rng.uniform(0.0, 180.0, max(cfg["sizes"])).astype(np.float32)

    rows, accuracy, maxima = [], {}, {}
    for l, i in cfg["orders"]:
        coef = fourier_coefficients(l, i)
        maxima[(l, i)] = reference_maxima(l, i, coef)
        errors = {name: (0.0, 0.0) for name in list(CONTENDERS)[1:]}
        for size in cfg["sizes"]:
            cell = measure_cell(l, i, size, phi, coef, cfg)
            rows.append((l, i, size, cell))
            for name in errors:
                errors[name] = tuple(map(worse, disagreement(cell, name), errors[name]))
            timings = {name: value for name, value in cell.items() if name != PAIRED}
            print(f"l={l} i={i} N={fmt_n(size)}: " + ", ".join(
                f"{name} {fmt_ns(ns)}" for name, (ns, _, _) in timings.items()) + " ns/angle",
                file=sys.stderr, flush=True)
        accuracy[(l, i)] = errors

    meta = dict(
        date=datetime.date.today().isoformat(), cpu=cpu_model(), reps=cfg["reps"],
        budget=cfg["budget"], mode="Quick" if args.quick else "Full",
        version=importlib.metadata.version("sorvane"),
        elapsed=time.perf_counter() - started,
    )
    table = markdown(rows, accuracy, maxima, meta)
    print(table)
    if output is not None:
        output.write_text(table)
        print(f"written to {output}", file=sys.stderr)
    failures = [(l, i, name) for (l, i), errors in accuracy.items()
                for name, e in errors.items() if failed(l, e, maxima[(l, i)])]
    for l, i, name in failures:
        print(f"DISAGREEMENT: {name} vs sorvane at l={l}, i={i}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
