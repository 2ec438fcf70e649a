"""Every code path of this CPU from Python: SORVANE_PATH makes the module use
one, and the bit-identity tests run again on each path in a child process."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
NAMES = ["avx512", "avx2", "neon", "portable"]
# The tests whose every result is bit for bit the plain per-angle evaluation.
BIT_IDENTITY = ["test_values.py", "test_reference_bits.py"]


def import_with_path(name, code="import sorvane"):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env={**os.environ, "SORVANE_PATH": name}, timeout=120)


def available_paths():
    refused = import_with_path("no such path")
    found = re.search(r"the paths here: (.*)$", refused.stderr.strip())
    assert refused.returncode != 0 and found, refused.stderr
    return found.group(1).split(", ")


AVAILABLE = available_paths()


def test_unknown_or_missing_path_refuses_the_import_naming_the_paths_here():
    assert AVAILABLE[-1] == "portable" and set(AVAILABLE) <= set(NAMES)
    for name in ["no such path", "AVX2", *(n for n in NAMES if n not in AVAILABLE)]:
        result = import_with_path(name)
        assert result.returncode == 1
        assert result.stderr.strip().endswith(
            f"ImportError: SORVANE_PATH={name} names no code path of this build and CPU; "
            f"the paths here: {', '.join(AVAILABLE)}"), result.stderr


# The fastest path is the one that this suite itself runs on.
@pytest.mark.parametrize("name", AVAILABLE[1:])
def test_bit_identity_holds_on_every_other_path(name):
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider",
         *(str(TESTS / f) for f in BIT_IDENTITY)],
        capture_output=True, text=True, cwd=TESTS.parent, timeout=600,
        env={**{k: v for k, v in os.environ.items() if k != "HYPOTHESIS_PROFILE"},
             "SORVANE_PATH": name})
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-2000:]
