"""w8_a16_gemm and w8_a16_gemm_ through the dispatcher with CUDA tensors, on the simulated
device: which path a call takes, what is refused (a refusal launches and writes nothing),
empty products, the zero product of k = 0, the outputs w8_a16_gemm_ accepts, and failed
launches. No kernel runs here: a launch is an entry of the simulated device's event log, and
the tensors' values are never computed."""
import pytest
import torch

K, N = 128, 256
GEMV_RANGE = "the batched GEMV (1 to 4 rows) runs on SM 7.0 to 9.x, but the input's device is "
GEMM_RANGE = ("the tiled GEMM (more than 4 rows, and every w8_a16_gemm_ call) runs on SM 7.0 to 8.9, "
              "but the input's device is ")
NO_CODE = ", for which the module has no machine code"
LAYOUT_K = "k must be a multiple of 64 on SM {sm}, whose weight layout holds k in whole tiles of 64 rows, got k = {k}"
GEMM_N = ("n must be at most 8388480 for the tiled GEMM (more than 4 rows, and every w8_a16_gemm_ call), whose grid "
          "holds 65535 tiles of 128 columns, got n = {n}")


def cuda(t):
    return t.to("cuda")


def operands(input_shape, k=K, n=N):
    g = torch.Generator().manual_seed(sum(input_shape) + k + n)
    return {
        "input": cuda(torch.randn(input_shape, generator=g).half()),
        "weight": cuda(torch.randint(-128, 128, (k, n), generator=g, dtype=torch.int8)),
        "scale": cuda(torch.rand(n, generator=g).half()),
    }


def sentinel(shape):
    """A host pattern and its CUDA copy, to tell whether anything wrote the output."""
    host = torch.full(shape, 7.0, dtype=torch.float16)
    return host, cuda(host)


def same_bytes(a, b):
    """Bit for bit (NaN patterns included)."""
    return a.numpy().tobytes() == b.numpy().tobytes()


def kernel_path(event):
    name = event["name"]
    return "gemv" if "weight_only_batched_gemv_wrapper" in name else "gemm" if "GemmFpAIntB" in name else name


def paths(sim):
    return [kernel_path(e) if e["kind"] == "launch" else "memset" for e in sim.events()]


@pytest.mark.parametrize("input_shape, path, output_shape", [
    ((1, K), "gemv", (1, N)),
    ((4, K), "gemv", (4, N)),
    ((5, K), "gemm", (5, N)),
    ((2, 2, K), "gemv", (2, 2, N)),
    ((1, 5, K), "gemm", (1, 5, N)),
    ((3, 7, K), "gemm", (3, 7, N)),
])
def test_rows_choose_the_path(ops, sim, input_shape, path, output_shape):
    t = operands(input_shape)
    y = ops.w8_a16_gemm(t["input"], t["weight"], t["scale"])
    assert (y.shape, y.dtype, y.device.type) == (output_shape, torch.float16, "cuda")
    assert paths(sim) == [path]


def shifted(t):
    """The same values in a CUDA tensor whose data starts 8 bytes past a 16-byte boundary."""
    step = 8 // t.element_size()
    flat = torch.empty(t.numel() + step, dtype=t.dtype, device="cuda")
    data = flat[step:].view(t.shape)
    data.copy_(t)  # contiguous, same dtype: a plain copy on the simulated device
    return data


def overlapping(t, name, m):
    """A [m, N] fp16 output whose first bytes lie in the last 16 bytes of t[name]."""
    operand = t[name]
    nbytes = operand.numel() * operand.element_size()
    storage = torch.empty(nbytes + 2 * m * N, dtype=torch.uint8, device="cuda")
    t[name] = storage[:nbytes].view(operand.dtype).view(operand.shape)
    return storage[nbytes - 16:nbytes - 16 + 2 * m * N].view(torch.float16).view(m, N)


def wide(t, m, n, output=False):
    """Weight and scale (and the output of w8_a16_gemm_) n columns wide. The weight is left
    uninitialised: the simulated device's memory is host memory that nothing here touches."""
    k = t["weight"].shape[0]
    t.update(n=n, weight=torch.empty(k, n, dtype=torch.int8, device="cuda"),
             scale=torch.empty(n, dtype=torch.float16, device="cuda"))
    if output:
        t["output"] = cuda(torch.zeros(m, n, dtype=torch.float16))


# (id, SM, operator, rows, k, change of the operands, message). The operator is "gemm"
# (w8_a16_gemm) or "gemm_" (w8_a16_gemm_ into a [m, N] output unless the change gives another
# output, or another n).
REFUSALS = [
    ("input-misaligned-gemv", 80, "gemm", 2, K, lambda t, m: t.update(input=shifted(t["input"])),
     "input must be 16-byte aligned, as the kernels read and write 16 bytes at a time, but its data starts 8 bytes "
     "past a 16-byte boundary (a slice of a larger tensor can; clone() it)"),
    ("weight-misaligned-gemm", 80, "gemm", 8, K, lambda t, m: t.update(weight=shifted(t["weight"])),
     "weight must be 16-byte aligned"),
    ("scale-misaligned", 80, "gemm_", 8, K, lambda t, m: t.update(scale=shifted(t["scale"])),
     "scale must be 16-byte aligned"),
    ("output-misaligned", 80, "gemm_", 8, K, lambda t, m: t.update(output=shifted(t["output"])),
     "output must be 16-byte aligned"),
    ("k96-sm80-gemv", 80, "gemm", 1, 96, None, LAYOUT_K.format(sm="8.0", k=96)),
    ("k96-sm75-gemm_", 75, "gemm_", 2, 96, None, LAYOUT_K.format(sm="7.5", k=96)),
    ("k96-sm70-gemm", 70, "gemm", 8, 96, None,
     "k must be a multiple of 64 for the tiled GEMM (more than 4 rows, and every w8_a16_gemm_ call) on SM 7.0, "
     "got k = 96"),
    ("sm61-gemv", 61, "gemm", 1, K, None, GEMV_RANGE + "SM 6.1" + NO_CODE),
    ("sm100-gemv", 100, "gemm", 4, K, None, GEMV_RANGE + "SM 10.0" + NO_CODE),
    ("sm90-gemm", 90, "gemm", 8, K, None, GEMM_RANGE + "SM 9.0"),
    ("sm90-gemm_", 90, "gemm_", 1, K, None, GEMM_RANGE + "SM 9.0"),
    ("sm100-gemm_", 100, "gemm_", 8, K, None, GEMM_RANGE + "SM 10.0" + NO_CODE),
    ("output-transposed", 80, "gemm_", 8, K, lambda t, m: t.update(output=cuda(torch.zeros(N, m).half())),
     f"output must be 1-D or have n = {N} values in its last dimension, got [{N}, 8]"),
    ("output-rows-wider", 80, "gemm_", 8, K, lambda t, m: t.update(output=cuda(torch.zeros(m, N + 8).half())),
     f"output must be 1-D or have n = {N} values in its last dimension, got [8, {N + 8}]"),
    ("output-overlaps-input", 80, "gemm_", 8, K, lambda t, m: t.update(output=overlapping(t, "input", m)),
     "output must not share memory with input: the kernel would read what it writes"),
    ("output-overlaps-weight", 80, "gemm_", 8, K, lambda t, m: t.update(output=overlapping(t, "weight", m)),
     "output must not share memory with weight"),
    ("output-overlaps-scale", 80, "gemm_", 3, K, lambda t, m: t.update(output=overlapping(t, "scale", m)),
     "output must not share memory with scale"),
    ("output-is-input", 80, "gemm_", 8, N, lambda t, m: t.update(output=t["input"]),
     "output must not share memory with input"),
    ("n-beyond-gemm-grid", 80, "gemm", 5, 64, lambda t, m: wide(t, m, 8388488), GEMM_N.format(n=8388488)),
    ("n-beyond-gemm-grid-gemm_", 75, "gemm_", 1, 64, lambda t, m: wide(t, m, 8388608, output=True),
     GEMM_N.format(n=8388608)),
]


@pytest.mark.parametrize("sm, op, m, k, change, message", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_refusals_launch_and_write_nothing(ops, sim, sm, op, m, k, change, message):
    t = operands((m, k), k=k)
    t["output"] = cuda(torch.full((m, N), 7.0, dtype=torch.float16))
    if change:
        change(t, m)
    before = t["output"].cpu()
    sim.use_device(sm)
    with pytest.raises(RuntimeError) as error:
        if op == "gemm":
            ops.w8_a16_gemm(t["input"], t["weight"], t["scale"])
        else:
            ops.w8_a16_gemm_(t["input"], t["weight"], t["scale"], t["output"], m, t.get("n", N), k)
    assert str(error.value).startswith(message), str(error.value)[:400]
    assert sim.events() == []
    assert same_bytes(t["output"].cpu(), before)

    # Nothing was left behind: the same call with good operands on a good device runs.
    sim.use_device(80)
    good = operands((m, 128))
    ops.w8_a16_gemm(good["input"], good["weight"], good["scale"])
    assert len(paths(sim)) == 1


@pytest.mark.parametrize("input_shape, n, output_shape", [
    ((0, K), N, (0, N)),
    ((2, 0, K), N, (2, 0, N)),
    ((0, 3, K), N, (0, 3, N)),
    ((3, K), 0, (3, 0)),
    ((8, K), 0, (8, 0)),
    ((2, 4, K), 0, (2, 4, 0)),
])
def test_empty_products(ops, sim, input_shape, n, output_shape):
    t = operands(input_shape, n=n)
    sim.use_device(100)  # no CUDA call at all, so not even the device matters
    y = ops.w8_a16_gemm(t["input"], t["weight"], t["scale"])
    assert (y.shape, y.dtype, y.device.type) == (output_shape, torch.float16, "cuda")
    assert sim.call_count() == 0 and sim.events() == []

    # The next calls, on either path, succeed with one launch each.
    sim.use_device(80)
    for m in (1, 8):
        good = operands((m, K))
        assert ops.w8_a16_gemm(good["input"], good["weight"], good["scale"]).shape == (m, N)
    assert paths(sim) == ["gemv", "gemm"]


@pytest.mark.parametrize("m, n, output_shape", [(0, N, (0, N)), (0, N, (4, N)), (3, 0, (3, 0)), (8, 0, (16,))])
def test_empty_products_leave_the_output(ops, sim, m, n, output_shape):
    t = operands((m, K), n=n)
    host, output = sentinel(output_shape)
    result = ops.w8_a16_gemm_(t["input"], t["weight"], t["scale"], output, m, n, K)
    assert result.data_ptr() == output.data_ptr() and result.shape == output_shape
    assert sim.call_count() == 0 and sim.events() == []
    assert same_bytes(output.cpu(), host)


# k = 0 is the zero product of an [m, 0] input and a [0, n] weight, as torch.matmul gives it:
# one memset of the m x n values, no kernel.
@pytest.mark.parametrize("m", [2, 8])
def test_k_zero_gives_zeros(ops, sim, m):
    t = operands((m, 0), k=0)
    y = ops.w8_a16_gemm(t["input"], t["weight"], t["scale"])
    assert y.shape == (m, N)
    host, output = sentinel((2 * m, N))
    ops.w8_a16_gemm_(t["input"], t["weight"], t["scale"], output, m, N, 0)
    assert sim.events() == [
        {"kind": "memset", "ptr": hex(p), "value": "0", "bytes": str(2 * m * N), "stream": "0x0"}
        for p in (y.data_ptr(), output.data_ptr())]


@pytest.mark.parametrize("input_shape, output_shape", [
    ((6, K), (6, N)),          # [m, n]
    ((2, 3, K), (2, 3, N)),    # [b, s, n]
    ((6, K), (32, N)),         # a static buffer for the largest batch
    ((6, K), (6 * N,)),        # a 1-D buffer of room
    ((1, K), (4 * N + 8,)),
])
def test_accepted_outputs(ops, sim, input_shape, output_shape):
    t = operands(input_shape)
    m = input_shape[0] * (input_shape[1] if len(input_shape) == 3 else 1)
    output = cuda(torch.zeros(output_shape, dtype=torch.float16))
    result = ops.w8_a16_gemm_(t["input"], t["weight"], t["scale"], output, m, N, K)
    assert result.data_ptr() == output.data_ptr() and result.shape == output_shape
    assert paths(sim) == ["gemm"]


@pytest.mark.parametrize("m, message", [
    (1, "CUDA error: no kernel image is available for execution on the device"),
    (8, "[QV Error][fpA_intB Runner] Failed to run cutlass fpA_intB gemm. Error: Error Internal"),
])
def test_failed_launch_is_raised(ops, sim, m, message):
    t = operands((m, K))
    sim.fail_call("LaunchKernel", 209)  # cudaErrorNoKernelImageForDevice
    with pytest.raises(RuntimeError) as error:
        ops.w8_a16_gemm(t["input"], t["weight"], t["scale"])
    assert str(error.value).startswith(message), str(error.value)[:400]
    # The error was taken: the next call runs.
    assert ops.w8_a16_gemm(t["input"], t["weight"], t["scale"]).shape == (m, N)
    assert len(paths(sim)) == 1


def test_schema_says_the_result_is_the_written_output(ops, sim):
    schema = ops.w8_a16_gemm_.default._schema
    output = schema.arguments[3]
    (result,) = schema.returns
    assert output.name == "output" and output.alias_info.is_write
    assert result.alias_info is not None and result.alias_info.is_write
    assert result.alias_info.before_set == output.alias_info.before_set
    assert all(a.alias_info is None for i, a in enumerate(schema.arguments) if i != 3)

    t = operands((8, K))
    out = cuda(torch.zeros(8, N, dtype=torch.float16))
    assert ops.w8_a16_gemm_(t["input"], t["weight"], t["scale"], out, 8, N, K) is out


def allclose_on_host(allclose):
    """torch.allclose on host copies: the simulated device runs none of PyTorch's kernels, and
    the schema check compares each argument before and after the call with allclose."""
    return lambda a, b, *args, **kwargs: allclose(a.cpu(), b.cpu(), *args, **kwargs)


# (id, operator, rows, output shape or None, paths launched)
SCHEMA_CALLS = [
    ("gemm-gemv", "gemm", 2, None, ["gemv"]),
    ("gemm-tiled", "gemm", 8, None, ["gemm"]),
    ("gemm_", "gemm_", 8, (8, N), ["gemm"]),
    ("gemm_-larger-buffer", "gemm_", 6, (32, N), ["gemm"]),
    ("gemm_-empty", "gemm_", 0, (4, N), []),
]


@pytest.mark.parametrize("op, m, output_shape, launched", [c[1:] for c in SCHEMA_CALLS],
                         ids=[c[0] for c in SCHEMA_CALLS])
def test_opcheck_schema(ops, sim, monkeypatch, op, m, output_shape, launched):
    t = operands((m, K))
    if op == "gemm":
        overload, args = ops.w8_a16_gemm.default, (t["input"], t["weight"], t["scale"])
    else:
        output = cuda(torch.zeros(output_shape, dtype=torch.float16))
        overload, args = ops.w8_a16_gemm_.default, (t["input"], t["weight"], t["scale"], output, m, N, K)
    monkeypatch.setattr(torch, "allclose", allclose_on_host(torch.allclose))
    assert torch.library.opcheck(overload, args, test_utils="test_schema") == {"test_schema": "SUCCESS"}
    assert paths(sim) == launched
