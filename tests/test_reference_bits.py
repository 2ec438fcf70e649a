"""Exact bits of the series of degrees 28 ... 34 against the reference file,
and that the comparison notices another math library.

From degree 28 on, a last-bit difference in the double-precision exp or log
of the math library survives the cancelling factorial sums into the
single-precision results.  The reference was made with glibc 2.36 on x86-64
with FMA; glibc's variants for CPUs without FMA, selected through
GLIBC_TUNABLES, are another math library on the same machine.  The table
itself is compared by the kernel test reference-bits.
"""

import os
import pathlib
import platform
import re
import subprocess
import sys

import numpy as np
import pytest

import sorvane

FIXTURE = pathlib.Path(__file__).parent / "fixtures" / "reference_bits.bin"
MAGIC = 0x31425253
TABLE_SIZE = 2109
NO_FMA = {"GLIBC_TUNABLES": "glibc.cpu.hwcaps=-AVX2,-FMA,-FMA4,-AVX512F"}
SIGN = np.uint32(0x80000000)


def load_reference():
    """The angles and {(l, i): (p bits, dp bits)} for i = 0 ... l; layout in
    fixtures/make_reference_bits.py."""
    words = np.fromfile(FIXTURE, "<u4").astype(np.uint32)
    magic, table_size, n, first, last = (int(w) for w in words[:5])
    assert (magic, table_size) == (MAGIC, TABLE_SIZE), f"{FIXTURE} is not a reference-bits file"
    at = 5 + table_size
    phi = words[at:at + n].view(np.float32)
    at += n
    series = {}
    for l in range(first, last + 1):
        for i in range(l + 1):
            series[l, i] = words[at:at + n], words[at + n:at + 2 * n]
            at += 2 * n
    assert at == words.size, f"{FIXTURE} is longer than its header announces"
    return phi, series


def negative_order(l, reference):
    # For odd l every coefficient of -i is the negation of that of i; the
    # accumulators start at +0 and never turn -0.
    if l % 2 == 0:
        return reference
    return np.where(reference == 0, reference, reference ^ SIGN)


def check_reference_bits():
    phi, series = load_reference()
    compared = 0
    differing = []
    for (l, i), words in series.items():
        for order in {i, -i}:
            expected = words if order >= 0 else [negative_order(l, w) for w in words]
            for name, actual, ref in zip(("p", "dp"), sorvane.pyplmpsi(l, order, phi.size, phi),
                                         expected):
                actual = actual.view(np.uint32)
                compared += actual.size
                differing += [(name, l, order, float(phi[k]), actual[k], ref[k])
                              for k in np.flatnonzero(actual != ref)]
    degrees = f"{min(series)[0]} ... {max(series)[0]}"
    first = "\n".join(f"  {name}(l={l}, i={i}, psi={psi!r}): {a:#010x}, reference {r:#010x}"
                      for name, l, i, psi, a, r in differing[:8])
    assert not differing, (
        f"{len(differing)} of {compared} series results (degrees {degrees}) differ from "
        f"the reference bits, the first:\n{first}\n"
        "Likely cause: this platform's math library. Its double-precision exp or log rounds "
        "differently in the last bit from the reference (glibc 2.36 on x86-64 with FMA), and "
        "the cancelling factorial sums magnify that from degree 28 on."
    )


def series_bits(first, last):
    """p and dp at the reference angles for every l in first ... last and
    every order of either sign, as one vector of words."""
    phi, _ = load_reference()
    return np.concatenate([np.concatenate(sorvane.pyplmpsi(l, i, phi.size, phi)).view(np.uint32)
                           for l in range(first, last + 1) for i in range(-l, l + 1)])


def no_fma_variants_unavailable():
    """Why GLIBC_TUNABLES cannot switch exp and log to glibc's variants
    without FMA here, or None."""
    libc, version = platform.libc_ver()
    if platform.machine() != "x86_64" or libc != "glibc":
        return "only glibc on x86-64 has math library variants chosen by GLIBC_TUNABLES"
    if tuple(int(v) for v in version.split(".")[:2]) < (2, 33):
        return "glibc before 2.33 names the hardware capabilities differently"
    flags = set()
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("flags"):
            flags.update(line.split(":", 1)[1].split())
    if not {"fma", "avx2"} <= flags:
        return "the CPU has no FMA: glibc's default exp and log already are the variants without it"
    return None


def run_without_fma(tmp_path, code):
    reason = no_fma_variants_unavailable()
    if reason:
        pytest.skip(reason)
    return subprocess.run(
        [sys.executable, "-c",
         f"import runpy, sorvane; sorvane.pyqlmninit(); t = runpy.run_path({str(__file__)!r}); "
         + code],
        capture_output=True, text=True, cwd=tmp_path, timeout=300,
        env={**os.environ, **NO_FMA},
    )


def test_series_match_the_reference_bits():
    check_reference_bits()


def test_check_reports_another_math_library(tmp_path):
    result = run_without_fma(tmp_path, "t['check_reference_bits']()")
    assert result.returncode == 1, result.stderr
    found = re.search(r"AssertionError: ([0-9]+) of [0-9]+ series results \(degrees 28 [.]{3} 34\) "
                      r"differ from the reference bits", result.stderr)
    assert found and int(found[1]) > 0, result.stderr
    assert "Likely cause: this platform's math library" in result.stderr


def ordered(words):
    # Adjacent floats map to adjacent integers, so differences count ulps.
    w = words.astype(np.int64)
    return np.where(w & 0x80000000, -(w & 0x7FFFFFFF), w)


# What glibc 2.36's variants without FMA change at the reference angles,
# every order of either sign: (differing results, results, median distance
# of the differing ones in ulps, largest absolute difference).  Even degrees
# from 36 on have lost most of their accuracy already; odd ones are residues
# of zero.
NO_FMA_CHANGES = [
    (0, 27, (0, 401408, None, None)),
    (28, 34, (154, 225792, 1.0, 2.0**-18)),
    (36, 60, (141416, 1241600, 149.0, 2772.0)),
]


@pytest.mark.parametrize("first, last, expected", NO_FMA_CHANGES)
def test_math_library_without_fma_changes_degrees_from_28_on(tmp_path, first, last, expected):
    if platform.libc_ver() != ("glibc", "2.36"):
        pytest.skip("the figures are those of glibc 2.36")
    out = tmp_path / "bits.npy"
    result = run_without_fma(tmp_path, f"import numpy; numpy.save({str(out)!r}, "
                                       f"t['series_bits']({first}, {last}))")
    assert result.returncode == 0, result.stderr
    ours, theirs = series_bits(first, last), np.load(out)
    changed = ours != theirs
    distance = abs(ordered(ours) - ordered(theirs))[changed]
    difference = abs(ours.view(np.float32).astype(np.float64) - theirs.view(np.float32))[changed]
    figures = (int(changed.sum()), ours.size,
               float(np.median(distance)) if changed.any() else None,
               float(difference.max()) if changed.any() else None)
    assert figures == expected


def test_pinned_coefficient_bits_are_the_exact_values_rounded_once():
    # The header that the kernel tests pin the first table entries with,
    # made anew from mpmath's exact values.
    script = FIXTURE.with_name("make_coefficient_bits.py")
    result = subprocess.run([sys.executable, str(script), "--check"], capture_output=True,
                            text=True, cwd=FIXTURE.parents[2])
    assert result.returncode == 0, result.stdout + result.stderr
