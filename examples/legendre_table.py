"""Evaluate a few normalized associated Legendre functions and their derivatives.

Prints a short table of values P(psi) and derivatives dP/dpsi (per radian) over
0..180 degrees and, when matplotlib is installed (the "plot" extra), saves a
plot of them next to this script as legendre.png.
"""

from pathlib import Path
import sys

import numpy as np

import sorvane

ORDERS = [(0, 0), (2, 0), (2, 1), (4, 2), (10, 3), (20, 0), (34, 17)]


def evaluate(angles_deg):
    """(l, i) -> (values, derivatives) on the given float32 angles."""
    return {(l, i): sorvane.pyplmpsi(l, i, angles_deg.size, angles_deg) for l, i in ORDERS}


def print_table(results, angles_deg, every=30):
    shown = [k for k, a in enumerate(angles_deg) if a % every == 0]
    header = "  l   i | " + " ".join(f"{angles_deg[k]:>9.0f}" for k in shown)
    print("P(psi), psi in degrees")
    print(header)
    for (l, i), (values, _) in results.items():
        print(f"{l:3d} {i:3d} | " + " ".join(f"{values[k]:9.5f}" for k in shown))
    print()
    print("dP/dpsi, per radian")
    print(header)
    for (l, i), (_, derivatives) in results.items():
        print(f"{l:3d} {i:3d} | " + " ".join(f"{derivatives[k]:9.4f}" for k in shown))


def save_plot(results, angles_deg, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(8, 7), sharex=True)
    for (l, i), (values, derivatives) in results.items():
        top.plot(angles_deg, values, label=f"l={l}, i={i}")
        bottom.plot(angles_deg, derivatives / max(l, 1), label=f"l={l}, i={i}")
    top.set_ylabel("P(psi)")
    bottom.set_ylabel("dP/dpsi / l  (per radian)")
    bottom.set_xlabel("psi (degrees)")
    top.set_title("Normalized associated Legendre functions of cos(psi)")
    top.legend(ncol=2, fontsize="small")
    for axes in (top, bottom):
        axes.grid(alpha=0.3)
    bottom.set_xlim(0, 180)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main():
    sorvane.pyqlmninit()
    angles_deg = np.linspace(0, 180, 361, dtype=np.float32)
    results = evaluate(angles_deg)
    print_table(results, angles_deg)
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("\nmatplotlib is not installed: no plot (pip install '.[plot]')")
        return 0
    path = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("legendre.png")
    save_plot(results, angles_deg, path)
    print(f"\nplot saved to {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
