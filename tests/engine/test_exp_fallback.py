"""Where libm runs another build of exp than the one the vector exp follows,
the module must fall back to libm by itself and keep giving libm's bits.

GLIBC_TUNABLES=glibc.cpu.hwcaps=-FMA (the name of glibc 2.36) makes libm
pick its build without FMA, whose exp differs from the FMA build's by one
ulp on some arguments. A fresh interpreter under that setting compares the
module with the reference, whose math.exp is then that build too.
"""

import subprocess
import sys

import pytest

from support.checks import child_environment

NO_FMA = "glibc.cpu.hwcaps=-FMA"

# For every pass that calls exp: whether the module equals the reference bit
# for bit, and the reference's results as hex strings.
PROBE = """
import json
import numpy as np
import _orvenna
from support import reference as ref
from orvenna import _native
from support.leave_one_out import loo_reference

rng = np.random.default_rng(31)
x_obs = np.sort(rng.uniform(0.0, 10.0, 400))
y_obs = np.sin(x_obs) + 0.2 * rng.standard_normal(400)
x = np.linspace(-1.0, 11.0, 150)
bw = 0.35
results = {
    "all": (_orvenna.gauss_kde_all_eval(x, x_obs, y_obs, bw, False).tolist(),
            ref.gauss_kde_all_eval(x, x_obs, y_obs, bw, False)),
    "order1": (_orvenna.gauss_kde_eval(x, x_obs, y_obs, bw, 1, True, 5.0).tolist(),
               ref.gauss_kde_eval(x, x_obs, y_obs, bw, 1, True, 5.0)),
    "points": ([_orvenna.kde_deriv_scalar(t, x_obs, y_obs, bw, 2, False, 5.0) for t in x],
               [ref.kde_deriv_scalar(t, x_obs, y_obs, bw, 2, False, 5.0) for t in x]),
    "leave_one_out": (list(_native.leave_one_out(x_obs, y_obs, np.arange(400), bw, False, 5.0)),
                      list(loo_reference(x_obs.tolist(), y_obs.tolist(), range(400), bw, False,
                                         5.0))),
}
print(json.dumps({name: {"same": ref.same_bits(got, want, any_nan=True),
                         "reference": repr([float(v).hex() for v in np.ravel(want)])}
                  for name, (got, want) in results.items()}))
"""


def run_probe(tunables):
    import json

    env = child_environment()
    env.pop("GLIBC_TUNABLES", None)
    if tunables:
        env["GLIBC_TUNABLES"] = tunables
    run = subprocess.run(
        [sys.executable, "-c", PROBE],
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert run.returncode == 0, run.stderr[-4000:]
    return json.loads(run.stdout)


def test_module_gives_the_bits_of_the_exp_build_libm_runs():
    default, no_fma = run_probe(None), run_probe(NO_FMA)
    if all(default[k]["reference"] == no_fma[k]["reference"] for k in default):
        pytest.skip(f"libm ignores {NO_FMA}, or its builds agree on this data")
    assert all(r["same"] for r in default.values()), default.keys()
    assert {k: r["same"] for k, r in no_fma.items()} == {k: True for k in no_fma}
