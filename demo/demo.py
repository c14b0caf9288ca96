"""Weight-only quantization, end to end.

1. Quantizes weight matrices with the shapes of a 7B-parameter transformer layer to int8 and
   packed int4 (seeded random weights, no model is shipped with the project) and prints the
   quantization error and the re-laid-out size.
2. Runs the GEMM operator: on a GPU, w8_a16_gemm for a few row counts against an fp16
   torch.matmul, with the error and the time. Without a GPU it says so and shows, on the
   project's simulated device, which kernel each call would launch per architecture and with
   which grid. Nothing printed from the simulated device is a GPU result.
"""
import argparse
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import torch

MODULE_NAME = "_quantization_vexl_b3d5a06"
REPO = Path(__file__).resolve().parent.parent

# (name, k, n): the linear layers of one 7B-style decoder layer, as [in_features, out_features].
LAYERS = [
    ("attention q/k/v/o", 4096, 4096),
    ("mlp gate/up", 4096, 11008),
    ("mlp down", 11008, 4096),
]
ROWS = [1, 2, 4, 16, 128, 1024]
ARCHS = [70, 75, 80, 86, 89, 90]


def ops():
    return getattr(torch.ops, MODULE_NAME)


def weights(k, n, seed):
    """Roughly like trained weights: normal around 0 with std 0.02, one in 10^4 values an 8x outlier."""
    g = torch.Generator().manual_seed(seed)
    w = torch.randn(k, n, generator=g) * 0.02
    outliers = torch.rand(k, n, generator=g) < 1e-4
    w[outliers] *= 8
    return w.half()


def quantization_report():
    print("Quantization (host): per-column symmetric scales, error of q * scale against the fp16 weight")
    print(f"  {'layer':<18} {'[k, n]':>13} {'type':>5} {'rel. error':>10} {'max error':>10} "
          f"{'fp16 MiB':>9} {'packed MiB':>10} {'time s':>7}")
    for i, (name, k, n) in enumerate(LAYERS):
        w = weights(k, n, seed=i)
        w32 = w.float()
        for label, quant_type in [("int8", torch.int8), ("int4", torch.quint4x2)]:
            start = time.perf_counter()
            try:
                unprocessed, processed, scales = ops().quant_weights(w, quant_type, True)
            except RuntimeError as e:
                # No weight layout for this device (SM 9.0 and above).
                print(f"  refused: {str(e).splitlines()[0]}\n")
                return
            seconds = time.perf_counter() - start
            q = unpack(unprocessed, label)
            dequantized = q.float() * scales.float()
            diff = dequantized - w32
            rel = (diff.norm() / w32.norm()).item()
            print(f"  {name:<18} {f'[{k}, {n}]':>13} {label:>5} {rel:>10.2e} {diff.abs().max().item():>10.2e} "
                  f"{w.numel() * 2 / 2**20:>9.1f} {processed.numel() / 2**20:>10.1f} {seconds:>7.2f}")
    print()


def unpack(unprocessed, label):
    if label == "int8":
        return unprocessed.to(torch.int16)
    b = unprocessed.view(torch.uint8).to(torch.int16)
    q = torch.stack([b & 0xF, b >> 4], dim=-1).reshape(b.shape[0], -1)
    return torch.where(q >= 8, q - 16, q)


def gpu_report():
    device = torch.cuda.current_device()
    major, minor = torch.cuda.get_device_capability(device)
    print(f"GEMM on {torch.cuda.get_device_name(device)} (SM {major}{minor}): w8_a16_gemm against torch.matmul")
    print(f"  {'layer':<18} {'m':>5} {'path':>5} {'rel. error':>10} {'w8a16 us':>9} {'fp16 us':>8}")
    for i, (name, k, n) in enumerate(LAYERS):
        w = weights(k, n, seed=i)
        try:
            qweight, scale = ops().quant_weights(w, torch.int8, False)
        except RuntimeError as e:
            print(f"  {name}: no weight layout for this GPU: {str(e).splitlines()[0]}")
            return
        qweight, scale = qweight.cuda(), scale.cuda()
        w_gpu = w.cuda()
        for m in ROWS:
            x = torch.randn(m, k, device="cuda", dtype=torch.float16)
            y = ops().w8_a16_gemm(x, qweight, scale)
            ref = torch.matmul(x, w_gpu)
            rel = ((y.float() - ref.float()).norm() / ref.float().norm()).item()
            t_q = time_us(lambda: ops().w8_a16_gemm(x, qweight, scale))
            t_ref = time_us(lambda: torch.matmul(x, w_gpu))
            print(f"  {name:<18} {m:>5} {'gemv' if m <= 4 else 'gemm':>5} {rel:>10.2e} {t_q:>9.1f} {t_ref:>8.1f}")
    print()


def time_us(fn, iterations=50):
    for _ in range(5):
        fn()
    start, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
    start.record()
    for _ in range(iterations):
        fn()
    end.record()
    torch.cuda.synchronize()
    return start.elapsed_time(end) * 1000 / iterations


# ---------------------------------------------------------------------------------------
# Without a GPU: the simulated device of the test build


def find_sim_build():
    """A build tree with the simulated-device module and the launch-plan tool: $QV_BUILD_DIR,
    else build/ (make test), else build/demo-sim; the last one found missing is built."""
    given = os.environ.get("QV_BUILD_DIR")
    candidates = [Path(given)] if given else [REPO / "build", REPO / "build" / "demo-sim"]
    for build in candidates:
        if has_sim_artifacts(build):
            return build
    build = candidates[-1]
    print(f"Building the simulated-device module and the launch-plan tool in {build} "
          "(the first time this compiles the GEMM kernels, for one architecture: some minutes) ...", flush=True)
    if not (build / "CMakeCache.txt").exists():
        nvcc = os.environ.get("CUDACXX", "nvcc")
        configure = ["cmake", "-S", str(REPO), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                     f"-DPython_EXECUTABLE={sys.executable}", f"-DCMAKE_CUDA_COMPILER={nvcc}",
                     "-DQV_BUILD_TESTS=ON", "-DQV_CUDA_ARCHS=80"]
        if os.environ.get("CUDA_HOME"):
            configure.append(f"-DCUDAToolkit_ROOT={os.environ['CUDA_HOME']}")
        run_quiet(configure)
    # CUTLASS units take a few GB of memory each to compile.
    jobs = os.environ.get("JOBS", str(min(8, os.cpu_count() or 1)))
    run_quiet(["cmake", "--build", str(build), "-j", jobs, "--target", f"{MODULE_NAME}_sim", "qv_launch_plan"])
    print()
    return build


def run_quiet(command):
    proc = subprocess.run(command, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit(f"demo: {' '.join(command)} failed:\n{proc.stdout[-5000:]}\n{proc.stderr[-5000:]}")


def has_sim_artifacts(build):
    return (build / "demo" / "qv_launch_plan").exists() and any((build / "sim_module").glob(MODULE_NAME + "*.so"))


def parse_plan_line(line):
    fields = {}
    head, _, kernel = line.partition(" kernel=")
    head, _, error = head.partition(" error=")
    for item in head.split():
        key, _, value = item.partition("=")
        fields[key] = value
    fields["kernel"], fields["error"] = kernel, error
    return fields


def template_args(name, start):
    """The comma-separated template arguments of the template that opens at name[start] == '<'."""
    depth, args, current = 0, [], ""
    for ch in name[start:]:
        if ch == "<":
            depth += 1
            if depth == 1:
                continue
        elif ch == ">":
            depth -= 1
            if depth == 0:
                args.append(current.strip())
                return args
        elif ch == "," and depth == 1:
            args.append(current.strip())
            current = ""
            continue
        current += ch
    return args


def describe_kernel(fields):
    """The configuration in a kernel's name (demangled, or mangled where the demangler gives up)."""
    name = fields["kernel"]
    if fields["path"] == "gemv":
        anchor = "weight_only_batched_gemv_wrapper"
        columns, batch, threads = template_args(name, name.index(anchor + "<") + len(anchor))[-3:]
        return f"batched GEMV int8 per-channel, batch {batch}, {columns} column pairs per block"
    tile = re.search(r"GemmShape(?:ILi|<)(\d+)(?:ELi|, )(\d+)(?:ELi|, )(\d+)", name)
    archs = re.findall(r"Sm(\d\d)", name)
    if "DqMmaPipelined" in name:
        stages = "2"
    else:
        found = re.search(r"(?:Li|, )(\d+)(?:ENS_\d+|, cutlass::)FastInterleavedAndBiasedNumericArrayConverter", name)
        stages = found.group(1) if found else "?"
    text = "GemmFpAIntB"
    if archs:
        text += f" Sm{archs[-1]}"
    if tile:
        text += f", tile {'x'.join(tile.groups())}"
    split_k = fields["grid"].split(",")[2]
    return text + f", {stages} stages, split-K {split_k}"


def simulated_report(build):
    tool = build / "demo" / "qv_launch_plan"
    print("Launch plan on the simulated device (tests/sim_cuda): what w8_a16_gemm would launch.")
    print("These are the host decisions (path, kernel, grid) for presets of real GPUs; no kernel ran.")
    for name, k, n in LAYERS[:2]:
        print(f"\n  {name}: n = {n}, k = {k}")
        print(f"  {'SM':>3} {'m':>5} {'path':>5} {'grid':>12} {'block':>5} {'smem B':>7}  kernel configuration")
        out = subprocess.run([str(tool), ",".join(map(str, ARCHS)), str(n), str(k), ",".join(map(str, ROWS))],
                             check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            f = parse_plan_line(line)
            if f["error"]:
                print(f"  {f['sm']:>3} {f['m']:>5} {f['path']:>5} {'-':>12} {'-':>5} {'-':>7}  refused: "
                      f"{f['error'].strip()}")
                continue
            print(f"  {f['sm']:>3} {f['m']:>5} {f['path']:>5} {f['grid'].replace(',', 'x'):>12} {f['block']:>5} "
                  f"{f['smem']:>7}  {describe_kernel(f)}")
    print()


def run_quantization_on_sim(build, sm):
    env = dict(os.environ, QV_SIM_SM=str(sm))
    subprocess.run([sys.executable, __file__, "--quantize-with", str(build / "sim_module")], env=env, check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quantize-with", help=argparse.SUPPRESS)  # internal: module folder to use
    args = parser.parse_args()

    if args.quantize_with:
        sys.path.insert(0, args.quantize_with)
        import _quantization_vexl_b3d5a06  # noqa: F401
        quantization_report()
        return

    import _quantization_vexl_b3d5a06  # noqa: F401  (the installed module)

    print(f"{MODULE_NAME} from {_quantization_vexl_b3d5a06.__file__}")
    for name in ("quant_weights", "preprocess_weights", "w8_a16_gemm", "w8_a16_gemm_"):
        print("  ", getattr(ops(), name).default._schema)
    print()
    if torch.cuda.is_available():
        major, minor = torch.cuda.get_device_capability()
        print(f"Weight layout for SM {major}.{minor} (the current GPU).")
        quantization_report()
        gpu_report()
        return

    print("No CUDA GPU on this machine: the GEMM operators cannot run, and the installed module")
    print("cannot pick a weight layout (it needs the current GPU's SM version). The rest of this")
    print("demo runs the host code against the project's simulated CUDA device instead.\n")
    build = find_sim_build()
    print("Weight layout for SM 8.0 (simulated device; the quantization itself is real host work).")
    run_quantization_on_sim(build, 80)
    simulated_report(build)


if __name__ == "__main__":
    main()
