#!/usr/bin/env python3
"""Checks the device images of the mixed GEMM kernel-instance objects with cuobjdump.

Takes one or more instance tables: each table's unit objects are named after the table
(fpA_intB_gemm_instances.def: fpA_intB_gemm_<group>.cu.o, fpA_intB_gemm_residual_instances.def:
fpA_intB_gemm_residual_<group>.cu.o). For every instance object: machine code for exactly the
five shipped architectures and no PTX; every kernel of the object's rows of its table in every
image; a real body only in the images of the kernel's own architecture family and an empty one
elsewhere; no local memory (spills or stack) anywhere. Prints the registers and code size per kernel
and image, and the kernel count per kernel template.

Exits 77 (skipped) when the build targets fewer architectures than the five.
"""

import argparse
import collections
import concurrent.futures
import os
import re
import struct
import subprocess
import sys
import tempfile

SHIPPED = (70, 75, 80, 86, 90)
# Images that carry the real body of a kernel of each architecture tag.
FAMILY = {70: {70}, 75: {75}, 80: {80, 86}}
SKIP = 77
# An empty body returns at once (a few instructions, padded to 8 or 16 slots); a real one is
# thousands of instructions.
EMPTY_MAX_INSTRUCTIONS = 32
REAL_MIN_INSTRUCTIONS = 500


def run(cuobjdump, *args):
    return subprocess.run([cuobjdump, *args], check=True, capture_output=True, text=True).stdout


def table_groups(def_path):
    """Row count of each unit group of an instance table."""
    groups = collections.Counter()
    current = None
    for line in open(def_path):
        m = re.match(r"#if QV_\w+_UNIT\((\w+)\)", line)
        if m:
            current = m.group(1)
        elif line.startswith("#endif"):
            current = None
        elif re.match(r"QV_\w+_INSTANCE\(", line) and current:
            groups[current] += 1
    return groups


def unit_prefix(def_path):
    """Object-name prefix of a table's units: fpA_intB_gemm_residual_instances.def gives fpA_intB_gemm_residual_."""
    return os.path.basename(def_path)[: -len("instances.def")]


def elf_archs(cuobjdump, obj):
    return sorted(int(a) for a in re.findall(r"\.sm_(\d+)\.cubin", run(cuobjdump, "-lelf", obj)))


def has_ptx(cuobjdump, obj):
    return bool(re.search(r"PTX file\s+\d+:", run(cuobjdump, "-lptx", obj)))


def resource_usage(cuobjdump, obj):
    """{(arch, kernel): {"REG": n, "STACK": n, "SHARED": n, "LOCAL": n}}"""
    usage = {}
    arch = None
    kernel = None
    for line in run(cuobjdump, "-res-usage", obj).splitlines():
        m = re.match(r"\s*arch = sm_(\d+)", line)
        if m:
            arch = int(m.group(1))
            continue
        m = re.match(r"\s*Function (\S+):$", line)
        if m:
            kernel = m.group(1)
            continue
        if kernel and "REG:" in line:
            fields = dict((k, int(v)) for k, v in re.findall(r"(REG|STACK|SHARED|LOCAL):(\d+)", line))
            usage[(arch, kernel)] = fields
            kernel = None
    return usage


def code_sizes(cuobjdump, obj):
    """{(arch, kernel): instruction slots of the kernel's code, padding included}

    Read from the section headers of the object's cubins (a kernel's code is its .text.<name>
    section, 16 bytes per instruction from Volta on): far cheaper than disassembling them."""
    sizes = {}
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([cuobjdump, "-xelf", "all", os.path.abspath(obj)], cwd=tmp, check=True, capture_output=True)
        for name in os.listdir(tmp):
            m = re.search(r"\.sm_(\d+)\.cubin$", name)
            if not m:
                continue
            for section, size in elf_sections(os.path.join(tmp, name)):
                if section.startswith(".text."):
                    sizes[(int(m.group(1)), section[len(".text."):])] = size // 16
    return sizes


def elf_sections(path):
    """(name, size) of every section of a 64-bit little-endian ELF file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:5] != b"\x7fELF\x02":
        raise ValueError("{}: not a 64-bit ELF file".format(path))
    (shoff,) = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names = headers[shstrndx][4]
    for name, _type, _flags, _addr, _offset, size in headers:
        start = names + name
        yield data[start:data.index(b"\0", start)].decode(), size


# Functor names of the residual output operation as they appear in a mangled name.
RESIDUAL_FUNCTORS = {"8Identity": "identity", "4SiLu": "silu", "4plus": "plus", "10multiplies": "multiplies",
                     "4ReLu": "relu"}


def residual_functors(kernel):
    """activation_binary_unary of a LinearCombinationResidualBlock kernel, from its mangled name."""
    tail = kernel[kernel.index("LinearCombinationResidualBlock"):]
    found = re.findall(r"(?<![0-9])(" + "|".join(RESIDUAL_FUNCTORS) + r")E", tail)
    # Identity's first mention is spelled out; the unary Identity may be a back-reference (S..._).
    names = [RESIDUAL_FUNCTORS[f] for f in found[:3]]
    if len(names) == 2 and names[0] == "identity":
        names.append("identity")
    return "_".join(names)


def label(kernel, group):
    """Weight width, architecture, CTA tile, stages and output operation of a kernel, for the
    report, and a key that orders them so.

    Read from the mangled name: the toolchain's demanglers do not take every device name."""
    width = "int4" if "integer_subbyteILi4ELb0E" in kernel else "int8"
    arch = re.search(r"sm(\d\d)", group).group(1)
    tile = re.search(r"9GemmShapeILi(\d+)ELi128ELi64EE", kernel)
    tile = tile.group(1) if tile else "?"
    stages = "2"
    if "DqMmaMultistage" in kernel:
        m = re.search(r"Li(\d)ENS_\d+FastInterleavedAndBiasedNumericArrayConverter", kernel)
        stages = m.group(1) if m else "?"
    if "LinearCombinationResidualBlock" in kernel:
        tag = "Residual " + residual_functors(kernel)
    elif "LinearCombinationRelu" in kernel:
        tag = "BiasReLU"
    elif "GELU_taylor_fixed" in kernel:
        tag = "BiasQvGelu"
    elif "SiLu" in kernel:
        tag = "BiasSilu"
    else:
        tag = "NoBias" if "ScaleType4KindE0E" in kernel else "Bias"
    text = "{} Sm{} {}x128x64 s{} {}".format(width, arch, tile, stages, tag)
    return text, (width != "int8", tag, arch, int(tile) if tile.isdigit() else 0, stages)


def kernel_template(kernel):
    """The kernel template of a mangled cutlass::Kernel<...> name, e.g. GemmFpAIntBWithBroadcast."""
    m = re.match(r"_ZN7cutlass6KernelINS_4gemm6kernel(\d+)", kernel)
    return kernel[m.end():m.end() + int(m.group(1))] if m else "?"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cuobjdump", required=True)
    parser.add_argument("--archs", required=True, help="the build's QV_CUDA_ARCHS, ';'-separated")
    parser.add_argument("--instances", nargs="+", required=True, help="the instance tables (.def)")
    parser.add_argument("--objects", nargs="+", required=True)
    args = parser.parse_args()

    archs = sorted(int(a) for a in args.archs.replace(",", ";").split(";") if a.strip())
    if archs != sorted(SHIPPED):
        print("SKIPPED: QV_CUDA_ARCHS is {}; the image checks need all of {}".format(
            ";".join(map(str, archs)), ";".join(map(str, SHIPPED))))
        return SKIP

    # Units by object name; a group's name is only unique within its table.
    groups = {}
    for table in args.instances:
        for group, rows in table_groups(table).items():
            groups[unit_prefix(table) + group] = (group, rows)
    objects = {}
    # CTest hands a generator-expression list over as one ';'-separated argument.
    paths = [p for arg in args.objects for p in arg.split(";") if p]
    others = []
    for obj in paths:
        unit = os.path.basename(obj)[: -len(".cu.o")] if obj.endswith(".cu.o") else None
        if unit in groups:
            objects[unit] = obj
        elif unit:
            others.append(obj)
    errors = []
    # The runner and dispatch units reach the kernels through the extern launcher instances only.
    for obj in others:
        stray = {k for (_, k) in resource_usage(args.cuobjdump, obj) if "GemmFpAIntB" in k}
        if stray:
            errors.append("{}: instantiates {} mixed GEMM kernels outside the instance units".format(
                os.path.basename(obj), len(stray)))
    missing = sorted(set(groups) - set(objects))
    if missing:
        errors.append("no object for the instance groups: " + ", ".join(missing))

    report = []
    templates = collections.Counter()
    # cuobjdump runs are independent: one object per core.
    def dump(obj):
        return (elf_archs(args.cuobjdump, obj), has_ptx(args.cuobjdump, obj),
                resource_usage(args.cuobjdump, obj), code_sizes(args.cuobjdump, obj))

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        dumps = dict(zip(objects, pool.map(dump, objects.values())))

    for unit, obj in sorted(objects.items()):
        group, rows = groups[unit]
        family = FAMILY[int(re.search(r"sm(\d\d)", group).group(1))]
        images, ptx, usage, counts = dumps[unit]
        if images != sorted(SHIPPED):
            errors.append("{}: images {} instead of {}".format(unit, images, list(SHIPPED)))
        if ptx:
            errors.append("{}: carries PTX".format(unit))

        kernels = sorted({k for (_, k) in usage if "GemmFpAIntB" in k})
        if len(kernels) != rows:
            errors.append("{}: {} kernels for {} table rows".format(unit, len(kernels), rows))
        for kernel in kernels:
            templates[kernel_template(kernel)] += 1
            name, key = label(kernel, group)
            row = {"name": name, "key": key}
            for arch in SHIPPED:
                res = usage.get((arch, kernel))
                if res is None:
                    errors.append("{}: missing from the sm_{} image".format(name, arch))
                    continue
                if res.get("LOCAL", 0) or res.get("STACK", 0):
                    errors.append("{}: sm_{} uses local memory (LOCAL {} STACK {})".format(
                        name, arch, res.get("LOCAL"), res.get("STACK")))
                if res.get("SHARED", 0):
                    errors.append("{}: sm_{} has {} bytes of static shared memory".format(name, arch, res["SHARED"]))
                n = counts.get((arch, kernel), 0)
                if arch in family and n < REAL_MIN_INSTRUCTIONS:
                    errors.append("{}: sm_{} body has only {} instructions".format(name, arch, n))
                if arch not in family and n > EMPTY_MAX_INSTRUCTIONS:
                    errors.append("{}: sm_{} is outside the family but has {} instructions".format(name, arch, n))
                row[arch] = (res["REG"], n)
            report.append(row)

    print("{:<60}".format("kernel") + "".join("{:>16}".format("sm_{}".format(a)) for a in SHIPPED))
    print("{:<60}".format("") + "".join("{:>16}".format("regs/instrs") for _ in SHIPPED))
    for row in sorted(report, key=lambda r: r["key"]):
        cells = ["{:>16}".format("{}/{}".format(*row[a]) if a in row else "-") for a in SHIPPED]
        print("{:<60}".format(row["name"]) + "".join(cells))
    print("{} kernels in {} objects: {}".format(
        len(report), len(objects), ", ".join("{} {}".format(n, t) for t, n in sorted(templates.items()))))

    for e in errors:
        print("FAIL: " + e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
