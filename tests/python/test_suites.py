"""Runs each module suite in its own pytest process (see conftest.py)."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
MODULE_NAME = "_quantization_vexl_b3d5a06"

# What a simulated-device suite preloads, from <build>/sim_runtime: the simulated device as the
# CUDA runtime of PyTorch itself, so that the suite can make CUDA tensors, and the stand-in for
# the driver library that PyTorch opens.
SIM_PRELOAD = ["libqv_sim_runtime.so", "libcuda.so.1"]

# (suite folder, module folder in the build tree, extra environment)
SUITES = {
    "shipped": ("shipped", "module", {}),
    # The simulated device answers the SM version the layout is made for.
    "sim-sm80": ("sim", "sim_module", {"QV_SIM_SM": "80"}),
    "sim-sm70": ("sim", "sim_module", {"QV_SIM_SM": "70"}),
    "sim-sm90": ("sim", "sim_module", {"QV_SIM_SM": "90"}),
}


@pytest.mark.parametrize("name", list(SUITES))
def test_suite(name):
    suite, folder, extra_env = SUITES[name]
    build_dir = os.environ.get("QV_BUILD_DIR")
    if not build_dir:
        pytest.fail("QV_BUILD_DIR must name a build tree (make test-python sets it)")
    module_dir = Path(build_dir).resolve() / folder
    if not list(module_dir.glob(MODULE_NAME + "*.so")):
        pytest.fail(f"no {MODULE_NAME} module in {module_dir}: build the tree first")

    env = {k: v for k, v in os.environ.items() if not k.startswith("QV_SIM_")}
    env.update(extra_env, QV_MODULE_DIR=str(module_dir))
    if suite == "sim":
        preload = [Path(build_dir).resolve() / "sim_runtime" / name for name in SIM_PRELOAD]
        missing = [str(p) for p in preload if not p.exists()]
        if missing:
            pytest.fail(f"simulated runtime not built: {missing}")
        env["LD_PRELOAD"] = " ".join([str(p) for p in preload] + env.get("LD_PRELOAD", "").split())
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-rfE", "-p", "no:cacheprovider", str(HERE / suite)],
        cwd=HERE, env=env, capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, (
        f"suite {name} ({suite}/ with {module_dir}, {extra_env or 'no extra environment'}) failed:\n"
        f"{proc.stdout[-30000:]}\n{proc.stderr[-5000:]}")
