import os

# Check failures then carry "Exception raised from <function> at <file>:<line>", which the
# tests compare; read by PyTorch once, so it is set before torch is imported.
os.environ.setdefault("TORCH_SHOW_CPP_STACKTRACES", "1")
os.environ.setdefault("TORCH_DISABLE_ADDR2LINE", "1")

import ctypes
import re

import pytest

# One line of the event log; see tests/sim_cuda/sim_control.cc.
EVENT = re.compile(r"(?P<kind>launch|memset) (?P<fields>.*)")


class SimulatedDevice:
    """The twin module's simulated device, through the C interface that the twin exports.

    PyTorch's own CUDA calls go to a second copy of the simulation (preloaded as the process's
    CUDA runtime): it holds the tensors' memory, while this one sees the module's calls."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.qvsim_event_log.restype = ctypes.c_char_p
        self.lib.qvsim_fail_call.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
        self.lib.qvsim_call_count.argtypes = [ctypes.c_char_p]

    def reset(self):
        self.lib.qvsim_reset()

    def use_device(self, sm):
        assert self.lib.qvsim_use_device(sm) == 0, sm

    def fail_call(self, call, error, skip=0, times=1):
        assert self.lib.qvsim_fail_call(call.encode(), error, skip, times) == 0, call

    def call_count(self, call=None):
        """Runtime calls of the module since the last reset (launches, queries, memsets ...)."""
        return self.lib.qvsim_call_count(call.encode() if call else None)

    def events(self):
        """[{"kind": "launch" | "memset", field: value, ...}] in call order; a launch's name last."""
        events = []
        for line in self.lib.qvsim_event_log().decode().splitlines():
            match = EVENT.fullmatch(line)
            head, _, name = match["fields"].partition(" name=")
            event = dict(item.split("=", 1) for item in head.split())
            event["kind"] = match["kind"]
            if name:
                event["name"] = name
            events.append(event)
        return events


@pytest.fixture(scope="session")
def simulated_device(qv_module):
    import torch

    assert torch.cuda.is_available(), (
        "PyTorch sees no CUDA device: run the sim suites with the simulated runtime preloaded "
        "(test_suites.py does; see tests/python/conftest.py)")
    return SimulatedDevice(qv_module.__file__)


@pytest.fixture
def sim(simulated_device):
    """The simulated device, reset to one SM 8.0 device for the test and reset after it."""
    simulated_device.reset()
    simulated_device.use_device(80)
    yield simulated_device
    simulated_device.reset()
