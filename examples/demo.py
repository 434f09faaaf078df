"""Evaluate the kernel regression and its derivatives on a built-in noisy signal."""
import numpy as np

import _orvenna


def main() -> None:
    rng = np.random.default_rng(7)
    x_obs = np.sort(rng.uniform(0.0, 10.0, 400))
    y_obs = np.sin(x_obs) + 0.1 * rng.standard_normal(x_obs.size)
    points = np.linspace(0.5, 9.5, 7)
    values = _orvenna.gauss_kde_all_eval(points, x_obs, y_obs, 0.4)
    print(f"{'x':>8} {'m(x)':>12} {'dm/dx':>12} {'d2m/dx2':>12} {'d3m/dx3':>12}")
    for xi, row in zip(points, values):
        print(f"{xi:8.3f} " + " ".join(f"{v:12.6f}" for v in row))


if __name__ == "__main__":
    main()
