"""Checks the machine code of the batched GEMV kernel units with cuobjdump.

For every unit and every architecture image: the unit's 18 kernels (144 over the eight units),
machine code only (no PTX), complete bodies (global loads and stores, warp shuffles, the one
block barrier, an exit), no local memory and no stack, and the weight form each kernel reads:
row-major on SM 7.0, column-interleaved on every later image. Prints registers, code size and
form per unit and image.

usage: check_gemv_images.py CUOBJDUMP ARCHS OBJECTS
(ARCHS and OBJECTS separated by commas or semicolons, e.g. "70,75,80,86,90")
Exit status 77 (skipped) when the architecture list is narrower than the five shipped images
and everything present passed.
"""

import collections
import os
import re
import subprocess
import sys

SHIPPED_ARCHS = ["70", "75", "80", "86", "90"]
KERNELS_PER_UNIT = 18
UNITS = [f"weightOnlyBatchedGemvBs{b}Int{w}b" for b in (1, 2, 3, 4) for w in (4, 8)]
KERNEL_PREFIX = "_ZN7kelvory7kernels32weight_only_batched_gemv_wrapper"
MIN_CODE_BYTES = 2048  # a stub or an empty body is a few hundred bytes
SKIPPED = 77
# The form each image must read: the one the preprocessor writes for its architecture (for
# SM 9.0, the form of SM 7.5 to 8.9).
EXPECTED_FORMS = {"70": "row-major", "75": "interleaved", "80": "interleaved", "86": "interleaved",
                  "90": "interleaved"}
# Widths and types of a global load's modifiers other than 4 bytes.
NOT_WORD = {"U8", "S8", "U16", "S16", "64", "128"}


def run(cuobjdump, flag, obj):
    return subprocess.run([cuobjdump, flag, obj], check=False, capture_output=True, text=True)


def by_arch(text, marker):
    """Splits cuobjdump output into {arch: [lines]} at lines matching marker."""
    sections = collections.defaultdict(list)
    arch = None
    for line in text.splitlines():
        m = re.search(marker, line)
        if m:
            arch = m.group(1)
            continue
        if arch is not None:
            sections[arch].append(line)
    return sections


def resource_usage(cuobjdump, obj):
    """{arch: {kernel: {REG, STACK, SHARED, LOCAL}}}"""
    out = {}
    for arch, lines in by_arch(run(cuobjdump, "-res-usage", obj).stdout, r"^arch = sm_(\d+)").items():
        kernels = {}
        name = None
        for line in lines:
            m = re.match(r"\s*Function (\S+):\s*$", line)
            if m:
                name = m.group(1)
                continue
            if name and "REG:" in line:
                kernels[name] = {k: int(v) for k, v in re.findall(r"(REG|STACK|SHARED|LOCAL):(\d+)", line)}
                name = None
        out[arch] = kernels
    return out


def code_sizes(cuobjdump, obj):
    """{arch: {kernel: bytes of .text}}"""
    out = {}
    for arch, lines in by_arch(run(cuobjdump, "-elf", obj).stdout, r"^arch = sm_(\d+)").items():
        sizes = {}
        for line in lines:
            # Section table: index, offset, size, ..., PROGBITS, ..., name.
            m = re.search(r"^\s*[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s.*PROGBITS.*\s\.text\.(\S+)\s*$", line)
            if m:
                sizes[m.group(2)] = int(m.group(1), 16)
        out[arch] = sizes
    return out


def opcodes(cuobjdump, obj):
    """{arch: {kernel: set of instructions with their modifiers, e.g. LDG.E.128.CONSTANT}}"""
    out = {}
    for arch, lines in by_arch(run(cuobjdump, "-sass", obj).stdout, r"code for sm_(\d+)").items():
        kernels = {}
        name = None
        for line in lines:
            m = re.match(r"\s*Function : (\S+)", line)
            if m:
                name = m.group(1)
                kernels[name] = set()
                continue
            m = re.match(r"\s*/\*[0-9a-f]{4,}\*/\s+(?:@!?U?P\w+\s+)?([A-Z][A-Z0-9_]*(?:\.[A-Z0-9_]+)*)", line)
            if name and m:
                kernels[name].add(m.group(1))
        out[arch] = kernels
    return out


def weight_form(instructions):
    """The weight form a kernel reads, from its global loads. The row-major kernels read 4-byte
    words through the read-only cache and, for rows that split words, single bytes; the
    column-interleaved ones read weights in 16-byte chunks only."""
    loads = [set(i.split(".")[1:]) for i in instructions if i.split(".")[0] == "LDG"]
    bytes_read = any(m & {"U8", "S8"} for m in loads)
    words_read = any("CONSTANT" in m and not m & NOT_WORD for m in loads)
    if bytes_read and words_read:
        return "row-major"
    if not bytes_read and not words_read:
        return "interleaved"
    return "unknown"


def main(argv):
    if len(argv) < 4:
        print(__doc__)
        return 2
    cuobjdump = argv[1]
    archs = [a for a in re.split(r"[,;]", argv[2]) if a]
    objects = {}
    for obj in (o for arg in argv[3:] for o in re.split(r"[,;]", arg) if o):
        for unit in UNITS:
            if os.path.basename(obj).startswith(unit + ".cu"):
                objects[unit] = obj
    failures = []

    def fail(text):
        failures.append(text)
        print("FAIL: " + text)

    missing = [u for u in UNITS if u not in objects]
    if missing:
        fail("units not built: " + ", ".join(missing))

    total = collections.Counter()
    print(f"{'unit':34} {'sm':>3} {'kernels':>7} {'registers':>10} {'code KB':>12}  form")
    for unit, obj in sorted(objects.items()):
        if run(cuobjdump, "-lptx", obj).stdout.strip():
            fail(f"{unit}: carries PTX")
        usage = resource_usage(cuobjdump, obj)
        sizes = code_sizes(cuobjdump, obj)
        ops = opcodes(cuobjdump, obj)
        if sorted(usage) != sorted(archs):
            fail(f"{unit}: images {sorted(usage)}, expected {sorted(archs)}")
        for arch in sorted(usage):
            kernels = usage[arch]
            names = sorted(kernels)
            forms = set()
            total[arch] += len(names)
            if len(names) != KERNELS_PER_UNIT:
                fail(f"{unit} sm_{arch}: {len(names)} kernels, expected {KERNELS_PER_UNIT}")
            for name in names:
                if not name.startswith(KERNEL_PREFIX):
                    fail(f"{unit} sm_{arch}: unexpected function {name}")
                r = kernels[name]
                if r.get("LOCAL", 0) or r.get("STACK", 0):
                    fail(f"{unit} sm_{arch}: {name} uses local memory or stack: {r}")
                size = sizes.get(arch, {}).get(name, 0)
                if size < MIN_CODE_BYTES:
                    fail(f"{unit} sm_{arch}: {name} has only {size} bytes of code")
                instructions = ops.get(arch, {}).get(name, set())
                body = {i.split(".")[0] for i in instructions}
                # Loads may be LDG or, for read-only data, LDG with .CONSTANT; stores STG.
                for needed in ("LDG", "STG", "SHFL", "BAR", "EXIT"):
                    if needed not in body:
                        fail(f"{unit} sm_{arch}: {name} has no {needed}")
                form = weight_form(instructions)
                forms.add(form)
                expected = EXPECTED_FORMS.get(arch)
                if expected and form != expected:
                    fail(f"{unit} sm_{arch}: {name} reads the {form} weight form, expected {expected}")
            regs = [kernels[n]["REG"] for n in names]
            kb = [sizes.get(arch, {}).get(n, 0) / 1024 for n in names]
            if regs:
                print(f"{unit:34} {arch:>3} {len(names):>7} {min(regs):>4}-{max(regs):<5} "
                      f"{min(kb):>5.1f}-{max(kb):<5.1f}  {'/'.join(sorted(forms))}")
    for arch in archs:
        if total[arch] != KERNELS_PER_UNIT * len(UNITS):
            fail(f"sm_{arch}: {total[arch]} kernels over all units, expected {KERNELS_PER_UNIT * len(UNITS)}")

    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    if sorted(archs) != sorted(SHIPPED_ARCHS):
        print(f"images present passed; the full check needs QV_CUDA_ARCHS={';'.join(SHIPPED_ARCHS)}")
        return SKIPPED
    print("all images complete")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
