"""Python tests of the module, loaded from a build tree ($QV_BUILD_DIR).

The shipped module (<build>/module) and its simulated-device twin (<build>/sim_module) share
one name and one operator namespace, so a process can hold only one of them: test_suites.py
runs the suites under shipped/ and sim/ each in a pytest process of its own, with
QV_MODULE_DIR naming the folder to import from. The sim/ suites also preload the simulated
device as PyTorch's own CUDA runtime (see test_suites.py). Run one directly with e.g.
  LD_PRELOAD="build/sim_runtime/libqv_sim_runtime.so build/sim_runtime/libcuda.so.1" \
  QV_MODULE_DIR=build/sim_module QV_SIM_SM=80 python -m pytest tests/python/sim
"""
import importlib
import os
import sys
from pathlib import Path

import pytest

MODULE_NAME = "_quantization_vexl_b3d5a06"

# Outside a suite process only the launcher and the module-free tests are collected.
collect_ignore = [] if os.environ.get("QV_MODULE_DIR") else ["shipped", "sim"]


@pytest.fixture(scope="session")
def qv_module():
    import torch  # noqa: F401  (the module needs PyTorch's libraries loaded first)

    module_dir = Path(os.environ["QV_MODULE_DIR"]).resolve()
    sys.path.insert(0, str(module_dir))
    module = importlib.import_module(MODULE_NAME)
    assert Path(module.__file__).resolve().parent == module_dir, module.__file__
    return module


@pytest.fixture(scope="session")
def ops(qv_module):
    import torch

    return getattr(torch.ops, MODULE_NAME)
