"""quant_weights and preprocess_weights through the dispatcher, on the simulated device whose
SM version QV_SIM_SM chooses (80 when unset)."""
import os
import re

import numpy as np
import pytest
import torch

import qv_reference as ref

SM = int(os.environ.get("QV_SIM_SM", "80"))
HAS_LAYOUT = 70 <= SM <= 89
needs_layout = pytest.mark.skipif(not HAS_LAYOUT, reason=f"no weight layout for SM {SM}")
WRAPPER = "/build/source/cutlass_kernels/fpA_intB_gemm_wrapper"

QUANT_TYPES = {8: torch.int8, 4: torch.quint4x2}


def make_weight(shape, dtype, seed):
    """Seeded random weights with the columns that matter: all zero, exact extremes, halves,
    a NaN and an infinity."""
    g = torch.Generator().manual_seed(seed)
    w = torch.randn(shape, generator=g, dtype=torch.float32) * 0.05
    w[..., :, 0] = 0.0
    w[..., :4, 1] = torch.tensor([2.0, -2.0, 1.0, 0.015625])
    w[..., 4:, 1] = 0.5
    w[..., 0, 2] = 1.0  # scale 1/128 for 8-bit: the next two sit on halves
    w[..., 1, 2] = 2.5 / 128
    w[..., 2, 2] = -2.5 / 128
    w[..., 5, 3] = float("nan")  # stored as 127 (8-bit) or -8 (4-bit); the scale ignores it
    w[..., 6, 4] = float("inf")  # an infinite scale: the column's finite values become 0
    return w.to(dtype).contiguous()


def expected(weight, bits, sm):
    """(unprocessed, processed, scales) as numpy arrays, slice by slice."""
    w = weight.numpy()
    q, scales = ref.quantize(w, bits)
    unprocessed = ref.pack(q, bits)
    q3 = q.reshape(-1, *q.shape[-2:])
    processed = np.stack([ref.preprocess(s, bits, sm) for s in q3]).reshape(unprocessed.shape)
    return unprocessed, processed, scales


CASES = [
    pytest.param(shape, dtype, bits, id=f"{'x'.join(map(str, shape))}-{str(dtype)[6:]}-int{bits}")
    for shape in [(128, 192), (3, 64, 128)]
    for dtype in [torch.float16, torch.float32]
    for bits in [8, 4]
]


@needs_layout
@pytest.mark.parametrize("shape, dtype, bits", CASES)
def test_quant_weights_matches_reference(ops, shape, dtype, bits):
    weight = make_weight(shape, dtype, seed=len(shape) * 10 + bits)
    before = weight.clone()
    unprocessed, processed, scales = ops.quant_weights(weight, QUANT_TYPES[bits], True)

    row_bytes = shape[-1] * bits // 8
    assert unprocessed.dtype == processed.dtype == torch.int8
    assert unprocessed.shape == processed.shape == (*shape[:-1], row_bytes)
    assert scales.dtype == dtype and scales.shape == (*shape[:-2], shape[-1])
    assert weight.numpy().tobytes() == before.numpy().tobytes()

    want_unprocessed, want_processed, want_scales = expected(weight, bits, SM)
    np.testing.assert_array_equal(scales.numpy(), want_scales)
    np.testing.assert_array_equal(unprocessed.numpy(), want_unprocessed)
    np.testing.assert_array_equal(processed.numpy(), want_processed)

    # Without the unprocessed tensor: the same processed weight and scales.
    processed2, scales2 = ops.quant_weights(weight, QUANT_TYPES[bits], False)
    assert torch.equal(processed2, processed) and torch.equal(scales2, scales)


@needs_layout
@pytest.mark.parametrize("bits", [8, 4])
def test_preprocess_weights_matches_reference_and_quant_weights(ops, bits):
    g = torch.Generator().manual_seed(bits)
    K, N = 128, 128
    raw = torch.randint(-128, 128, (K, N * bits // 8), generator=g, dtype=torch.int8)
    before = raw.clone()
    out = ops.preprocess_weights(raw, bits == 4)
    assert out.dtype == torch.int8 and out.shape == raw.shape
    assert torch.equal(raw, before)
    q = raw.numpy().astype(np.int64) if bits == 8 else ref.unpack_int4(raw.numpy())
    np.testing.assert_array_equal(out.numpy().ravel(), ref.preprocess(q, bits, SM))

    # The unprocessed tensor of quant_weights re-lays out to its processed tensor.
    unprocessed, processed, _ = ops.quant_weights(make_weight((K, N), torch.float16, 3), QUANT_TYPES[bits], True)
    assert torch.equal(ops.preprocess_weights(unprocessed, bits == 4), processed)


@needs_layout
def test_layout_follows_simulated_sm(ops):
    """The module reads the SM version from the (simulated) current device."""
    raw = torch.randint(-128, 128, (128, 64), generator=torch.Generator().manual_seed(7), dtype=torch.int8)
    out = ops.preprocess_weights(raw, False).numpy().ravel()
    q = raw.numpy().astype(np.int64)
    other_sm = 80 if SM < 75 else 70
    np.testing.assert_array_equal(out, ref.preprocess(q, 8, SM))
    assert not np.array_equal(out, ref.preprocess(q, 8, other_sm))


@pytest.mark.skipif(HAS_LAYOUT, reason=f"SM {SM} has a weight layout")
def test_unsupported_sm_is_refused(ops):
    with pytest.raises(RuntimeError, match="Unsupported Arch"):
        ops.quant_weights(make_weight((64, 64), torch.float16, 1), torch.int8, False)
    with pytest.raises(RuntimeError, match="Unsupported Arch"):
        ops.preprocess_weights(torch.zeros(64, 64, dtype=torch.int8), False)


def location(function, line):
    return re.escape(f"Exception raised from {function} at {WRAPPER}:{line} ")


QUANT_REFUSALS = [
    # (weight, quant_type, message, line); when several checks fail the first one reports
    ("transposed", torch.randn(64, 32, dtype=torch.float16).t(), torch.int8, "weight must be contiguous", 34),
    ("empty-2d", torch.empty(0, 64, dtype=torch.float16), torch.int8, "weight should not be empty tensor", 35),
    ("empty-1d", torch.empty(0, dtype=torch.float16), torch.int8, "weight should not be empty tensor", 35),
    ("1d", torch.randn(64, dtype=torch.float16), torch.int8, "Invalid dim. The dim of weight should be 2 or 3", 36),
    ("4d", torch.randn(2, 2, 64, 64, dtype=torch.float16), torch.int8,
     "Invalid dim. The dim of weight should be 2 or 3", 36),
    ("bf16", torch.randn(64, 64, dtype=torch.bfloat16), torch.int8, "Invalid datatype. Weight must be FP16 or FP32", 39),
    ("int8-weight", torch.zeros(64, 64, dtype=torch.int8), torch.int8,
     "Invalid datatype. Weight must be FP16 or FP32", 39),
    ("float-type", torch.randn(64, 64, dtype=torch.float16), torch.float, "Must be int4 or int8 quantization", 40),
    ("half-type", torch.randn(64, 64), torch.half, "Must be int4 or int8 quantization", 40),
    ("bf16-4d", torch.randn(1, 1, 64, 64, dtype=torch.bfloat16), torch.float,
     "Invalid dim. The dim of weight should be 2 or 3", 36),
]


@pytest.mark.parametrize("weight, quant_type, message, line", [c[1:] for c in QUANT_REFUSALS],
                         ids=[c[0] for c in QUANT_REFUSALS])
def test_quant_weights_refusals(ops, weight, quant_type, message, line):
    with pytest.raises(RuntimeError) as error:
        ops.quant_weights(weight, quant_type, True)
    text = str(error.value)
    assert text.startswith(message), text[:300]
    assert re.search(location("symmetric_quantize_last_axis_of_tensor", line), text), text[:500]


PREPROCESS_REFUSALS = [
    ("fp16", torch.zeros(64, 64, dtype=torch.float16), "origin_weight must be an int8 tensor", 113),
    ("uint8", torch.zeros(64, 64, dtype=torch.uint8), "origin_weight must be an int8 tensor", 113),
    ("3d", torch.zeros(2, 64, 64, dtype=torch.int8), "origin_weight must be 2-D", 114),
    ("1d", torch.zeros(64, dtype=torch.int8), "origin_weight must be 2-D", 114),
    ("transposed", torch.zeros(32, 64, dtype=torch.int8).t(), "origin_weight must be contiguous", 115),
    # An expanded view has 64 rows over one row of storage.
    ("expanded", torch.zeros(1, 64, dtype=torch.int8).expand(64, 64), "origin_weight must be contiguous", 115),
]


@pytest.mark.parametrize("weight, message, line", [c[1:] for c in PREPROCESS_REFUSALS],
                         ids=[c[0] for c in PREPROCESS_REFUSALS])
@pytest.mark.parametrize("is_int4", [False, True])
def test_preprocess_weights_refusals(ops, weight, message, line, is_int4):
    with pytest.raises(RuntimeError) as error:
        ops.preprocess_weights(weight, is_int4)
    text = str(error.value)
    assert text.startswith(message), text[:300]
    assert re.search(location("preprocess_weights_cuda", line), text), text[:500]
