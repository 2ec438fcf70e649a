"""Evaluate a few normalized associated Legendre functions and their derivatives.

Prints a short table of values P(psi) and derivatives dP/dpsi (per radian) over
0..180 degrees and, when matplotlib is installed (the "plot" extra), saves a
plot of them, by default next to this script as legendre.png:

    python examples/legendre_table.py [PNG]     # docs/legendre.png for the README
"""

import sys
from pathlib import Path

import numpy as np

import sorvane

ORDERS = [(0, 0), (2, 0), (2, 1), (4, 2), (10, 3), (20, 0), (34, 17)]

# Okabe and Ito's qualitative palette (its yellow left out: too faint on white),
# distinct in colour-blind vision as well; the constant l = 0 dashed.  Similar
# hues go to curves of very different shape.
STYLES = [("#000000", "--"), ("#E69F00", "-"), ("#56B4E9", "-"), ("#009E73", "-"),
          ("#D55E00", "-"), ("#0072B2", "-"), ("#CC79A7", "-")]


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

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(9.5, 7.5), sharex=True)
    for ((l, i), (values, derivatives)), (colour, line) in zip(results.items(), STYLES):
        label = f"l = {l}, i = {i}"
        top.plot(angles_deg, values, color=colour, linestyle=line, label=label)
        bottom.plot(angles_deg, derivatives / max(l, 1), color=colour, linestyle=line)
    top.set_title("Normalized associated Legendre functions P(ψ) of the angle ψ")
    top.set_ylabel("P(ψ)")
    # The derivative grows about in proportion to the degree: divided by l,
    # every curve fits one scale.
    bottom.set_title("Their derivatives, divided by the degree l to share one scale",
                     fontsize="medium")
    bottom.set_ylabel("(dP/dψ) ÷ l   (per radian)")
    bottom.set_xlabel("ψ (degrees)")
    top.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), title="degree, order")
    for axes in (top, bottom):
        axes.grid(alpha=0.3)
        axes.axhline(0, color="grey", linewidth=0.6)
    bottom.set_xlim(0, 180)
    bottom.set_xticks(range(0, 181, 30))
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
