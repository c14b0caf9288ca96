"""The shipped module on a machine without a GPU: it imports after torch, registers the four
operators with their exact schemas and dispatch keys, and binds to the real CUDA runtime."""
import ctypes
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
import torch

NS = "_quantization_vexl_b3d5a06"

SCHEMAS = {
    "w8_a16_gemm": ("w8_a16_gemm(Tensor input, Tensor weight, Tensor scale) -> Tensor", "CUDA"),
    "w8_a16_gemm_": ("w8_a16_gemm_(Tensor input, Tensor weight, Tensor scale, Tensor(a!) output, int m, int n, int k)"
                     " -> Tensor(a!)", "CUDA"),
    "preprocess_weights": ("preprocess_weights(Tensor origin_weight, bool is_int4) -> Tensor", "CPU"),
    "quant_weights": ("quant_weights(Tensor origin_weight, ScalarType quant_type,"
                      "bool return_unprocessed_quantized_tensor) -> Tensor[]", "CPU"),
}


def test_module_is_empty(qv_module):
    assert qv_module.__name__ == NS
    assert set(dir(qv_module)) <= {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}
    assert qv_module.__file__.endswith(".abi3.so")


@pytest.mark.parametrize("name", list(SCHEMAS))
def test_schema_and_dispatch_key(ops, name):
    text, key = SCHEMAS[name]
    registered = getattr(ops, name).default._schema
    assert str(registered) == str(torch._C.parse_schema(f"{NS}::{text}"))
    qualified = f"{NS}::{name}"
    other = "CPU" if key == "CUDA" else "CUDA"
    assert torch._C._dispatch_has_kernel_for_dispatch_key(qualified, key)
    assert not torch._C._dispatch_has_kernel_for_dispatch_key(qualified, other)


def test_output_of_w8_a16_gemm_is_marked_written(ops):
    args = ops.w8_a16_gemm_.default._schema.arguments
    assert [a.name for a in args] == ["input", "weight", "scale", "output", "m", "n", "k"]
    assert args[3].alias_info is not None and args[3].alias_info.is_write
    assert all(a.alias_info is None for i, a in enumerate(args) if i != 3)


def test_gemm_on_host_tensors_has_no_kernel(ops):
    x = torch.zeros(4, 64, dtype=torch.float16)
    w = torch.zeros(64, 64, dtype=torch.int8)
    s = torch.zeros(64, dtype=torch.float16)
    with pytest.raises(NotImplementedError, match="CPU"):
        ops.w8_a16_gemm(x, w, s)


def test_without_a_device_quantization_fails_at_the_sm_query(ops):
    # The real runtime finds no device: the first runtime call of the SM-version query fails.
    message = "[QV][ERROR] CUDA runtime error: <unknown> /build/source/utils/cuda_utils:66 "
    weight = torch.randn(64, 64, dtype=torch.float16)
    with pytest.raises(RuntimeError) as error:
        ops.quant_weights(weight, torch.int8, False)
    assert message in str(error.value)
    with pytest.raises(RuntimeError) as error:
        ops.preprocess_weights(torch.zeros(64, 64, dtype=torch.int8), False)
    assert message in str(error.value)


def test_get_workspace_size_is_exported(qv_module):
    library = ctypes.CDLL(qv_module.__file__)
    get_workspace_size = library["_Z16getWorkspaceSizeiii"]
    get_workspace_size.restype = ctypes.c_int
    get_workspace_size.argtypes = [ctypes.c_int] * 3
    assert get_workspace_size(1, 1, 0) == 28
    assert get_workspace_size(33, 129, 64) == 112
    assert get_workspace_size(0, 0, 0) == 0


@pytest.mark.skipif(shutil.which("readelf") is None, reason="readelf not installed")
def test_links_the_shared_runtime_and_never_the_driver(qv_module):
    dynamic = subprocess.run(["readelf", "-d", qv_module.__file__], capture_output=True, text=True,
                             check=True).stdout
    needed = [line.split("[")[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]
    assert "libcudart.so.12" in needed
    assert not [lib for lib in needed if lib.startswith("libcuda.so")], needed


def test_second_copy_fails_to_import_instead_of_ending_the_process(qv_module, tmp_path):
    # A second copy of the library finds its namespace taken: that is an ImportError.
    copy = tmp_path / Path(qv_module.__file__).name
    shutil.copy(qv_module.__file__, copy)
    script = (
        "import importlib.util, sys, torch\n"
        f"sys.path.insert(0, {str(Path(qv_module.__file__).parent)!r})\n"
        "import _quantization_vexl_b3d5a06\n"
        f"spec = importlib.util.spec_from_file_location('_quantization_vexl_b3d5a06', {str(copy)!r})\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print('ImportError:', e)\n"
        "print(hasattr(torch.ops._quantization_vexl_b3d5a06, 'quant_weights'))\n")
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "ImportError: _quantization_vexl_b3d5a06: operator registration failed" in proc.stdout
    assert proc.stdout.strip().endswith("True")
