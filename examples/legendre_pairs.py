"""Every degree and order up to a degree, over one grid of angles, into one array.

Row k of the two arrays holds P(psi) and dP/dpsi (per radian) of the pair
pairs[k] = (l, i), for every even degree l <= LMAX and order 0 <= i <= l (odd
degrees have no function in this series, and -i gives the same function as i).
Prints the shape and, when matplotlib is installed (the "plot" extra), saves
the array as an image, by default next to this script as legendre_pairs.png:

    python examples/legendre_pairs.py [PNG [LMAX]]   # docs/legendre_pairs.png: LMAX 20
"""

import sys
from pathlib import Path

import numpy as np

import sorvane


def legendre_pairs(lmax, angles_deg):
    """(pairs, values, slopes): one row of values and of slopes per (l, i) pair."""
    angles_deg = np.ascontiguousarray(angles_deg, dtype=np.float32).ravel()
    pairs = [(l, i) for l in range(0, lmax + 1, 2) for i in range(l + 1)]
    values = np.empty((len(pairs), angles_deg.size), np.float32)
    slopes = np.empty_like(values)
    for row, (l, i) in enumerate(pairs):
        values[row], slopes[row] = sorvane.pyplmpsi(l, i, angles_deg.size, angles_deg)
    return pairs, values, slopes


def save_plot(pairs, values, angles_deg, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(figsize=(8, 7))
    # Values of both signs around zero: a diverging map, symmetric about 0.
    limit = float(np.abs(values).max())
    image = axes.imshow(values, aspect="auto", interpolation="nearest", cmap="RdBu_r",
                        vmin=-limit, vmax=limit,
                        extent=(angles_deg[0], angles_deg[-1], len(pairs) - 0.5, -0.5))
    # A line between degrees, and each degree named at the middle of its rows.
    first_rows = [k for k, (l, i) in enumerate(pairs) if i == 0]
    for k in first_rows[1:]:
        axes.axhline(k - 0.5, color="black", linewidth=0.5)
    middles = [k + pairs[k][0] / 2 for k in first_rows]
    axes.set_yticks(middles, [f"l = {pairs[k][0]}" for k in first_rows], fontsize="x-small")
    axes.set_ylabel("row of the array: (l, i), orders i = 0 … l within each degree")
    axes.set_xlabel("ψ (degrees)")
    axes.set_xticks(range(0, 181, 30))
    axes.set_title(f"P(ψ) for every even l ≤ {pairs[-1][0]} and 0 ≤ i ≤ l: one array,"
                   f" {values.shape[0]} rows × {values.shape[1]} angles")
    fig.colorbar(image, ax=axes, label="P(ψ)")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    path = Path(argv[0]) if argv else Path(__file__).with_name("legendre_pairs.png")
    lmax = int(argv[1]) if len(argv) > 1 else 20

    sorvane.pyqlmninit()
    angles_deg = np.linspace(0, 180, 721, dtype=np.float32)
    pairs, values, slopes = legendre_pairs(lmax, angles_deg)
    print(f"{len(pairs)} pairs (l, i) up to l = {lmax}, {angles_deg.size} angles: "
          f"values and slopes of shape {values.shape}")
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("matplotlib is not installed: no plot (pip install '.[plot]')")
        return 0
    save_plot(pairs, values, angles_deg, path)
    print(f"plot saved to {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
