#!/usr/bin/env python3
"""Writes the shadow include directory through which the GEMM emulation reaches its host twins.

    make_shadow_includes.py CUTLASS_INCLUDE_DIR OUTPUT_DIR
    make_shadow_includes.py --list      (the headers it writes, one a line)

Each header named below is read from the installed CUTLASS, edited and written to OUTPUT_DIR
under the same relative path; OUTPUT_DIR goes first on the include path of the emulation units,
so CUTLASS's own includes pick up the edited copies too. The edits replace inline PTX, the host
fallbacks that would hide a fault, and plain-pointer global reads that would escape the twins'
bounds check, with calls of the twins in device_twins.h.

Every edit names the text it changes; if that text is missing or ambiguous the script fails and
writes nothing, so a CUTLASS upgrade cannot silently leave a device-only path in place.
"""

import os
import re
import sys


class PatchError(Exception):
    pass


class Edit:
    """Replaces the first match of `target` after the single match of `anchor`."""

    def __init__(self, anchor, target, replacement, what):
        self.anchor = anchor
        self.target = target
        self.replacement = replacement
        self.what = what

    def apply(self, text):
        anchors = list(re.finditer(self.anchor, text))
        if len(anchors) != 1:
            raise PatchError(f"{self.what}: anchor /{self.anchor}/ found {len(anchors)} times, expected once")
        start = anchors[0].end()
        match = re.compile(self.target).search(text, start)
        if match is None:
            raise PatchError(f"{self.what}: /{self.target}/ not found after /{self.anchor}/")
        replacement = self.replacement(match) if callable(self.replacement) else self.replacement
        return text[: match.start()] + replacement + text[match.end() :]


def tokens(*parts):
    """A regex for C++ tokens separated by any whitespace."""
    return r"\s*".join(re.escape(p) for p in parts)


def mma_head(shape, a_layout, b_layout, c_type):
    return tokens("struct", "Mma<", "gemm::GemmShape<", *shape, ">,") + r"\s*\d+,\s*" + tokens(
        "half_t,", f"layout::{a_layout},", "half_t,", f"layout::{b_layout},", f"{c_type},", "layout::RowMajor,",
        "OpMultiplyAdd>", "{")


UP_TO_END_OF_NAMESPACE_ARCH = r"(?s).*?(?=\}\s*//\s*namespace arch)"
# The host branch of a cp.async copy: a synchronous copy, which would hide a missing wait.
HOST_COPY_BRANCH = r"(?s)#else\s*using AccessType\s*=.*?#endif"

GLOBAL_AND_SHARED_ACCESS = """
// Host twins of ld.global / st.global (predicated) and ld.shared / st.shared.
#define CUTLASS_ENABLE_L2_PREFETCH 0

template <typename AccessType, int LoadBytes, CacheOperation::Kind cache_op>
struct global_load {
  CUTLASS_DEVICE
  global_load(AccessType &D, void const *ptr, bool pred_guard) {
    ::qv_emulation::global_load<LoadBytes>(&D, ptr, pred_guard);
  }
};

template <typename AccessType, int StoreBytes>
struct global_store {
  CUTLASS_DEVICE
  global_store(AccessType const &D, void *ptr, bool pred_guard) {
    ::qv_emulation::global_store<StoreBytes>(ptr, &D, pred_guard);
  }
};

template <int Bytes>
CUTLASS_DEVICE void shared_load(void *dst, uint32_t ptr) {
  ::qv_emulation::shared_load<Bytes>(dst, ptr);
}

template <int Bytes>
CUTLASS_DEVICE void shared_store(uint32_t ptr, void const *src) {
  ::qv_emulation::shared_store<Bytes>(ptr, src);
}

"""


def cp_async_edit(kind, cache_op, zero_fill):
    return Edit(tokens(f"struct {kind}<SizeInBytes, CacheOperation::{cache_op}>", "{"), HOST_COPY_BRANCH,
                "#else\n      ::qv_emulation::cp_async<SizeInBytes>(smem_ptr, global_ptr, pred_guard, "
                f"{'true' if zero_fill else 'false'});\n    #endif",
                f"{kind} {cache_op}")


def ldsm_edit(layout, count):
    return Edit(tokens(f"CUTLASS_DEVICE void ldsm<layout::{layout}, {count}>("), re.escape("CUTLASS_NOT_IMPLEMENTED();"),
                f"::qv_emulation::ldmatrix<{'true' if layout == 'ColumnMajor' else 'false'}>(D, ptr);",
                f"ldsm {layout} x{count}")


def broadcast_read_edit(single_source):
    # The broadcast row is read through a plain pointer; the twin checks it against the operands.
    flag = "true" if single_source else "false"
    return Edit(tokens("IterationsUnroll,", flag, ">"),
                tokens("loaded", "=", "*reinterpret_cast<AccessType", "const", "*>(broadcast_ptr);"),
                "::qv_emulation::global_load<sizeof(AccessType)>(&loaded, broadcast_ptr, true);",
                f"broadcast vector read, {'one' if single_source else 'two'} source")


def index_edit(function, twin):
    return Edit(tokens(f"int {function}()", "{"), tokens("#else", "return 0;"),
                f"#else\n    return ::qv_emulation::{twin}();", function)


PATCHES = {
    "cutlass/cutlass.h": [
        index_edit("canonical_lane_idx", "lane_index"),
        index_edit("canonical_warp_idx_sync", "warp_index"),
        index_edit("canonical_warp_idx", "warp_index"),
    ],
    "cute/arch/util.hpp": [
        Edit(tokens("cast_smem_ptr_to_uint(void const* const ptr)"),
             tokens('printf("ERROR: cast_smem_ptr_to_uint not supported but used.\\n");', "return 0;"),
             "return ::qv_emulation::shared_address(ptr);", "cast_smem_ptr_to_uint"),
    ],
    "cutlass/arch/memory.h": [
        Edit(tokens("struct global_load;"), UP_TO_END_OF_NAMESPACE_ARCH, GLOBAL_AND_SHARED_ACCESS,
             "global and shared loads and stores"),
    ],
    "cutlass/arch/memory_sm75.h": [ldsm_edit(layout, count) for layout in ("RowMajor", "ColumnMajor")
                                   for count in (1, 2, 4)] + [
        # The ld.shared specialisations of shared_load_op; the generic one is a plain load.
        Edit(tokens("CUTLASS_DEVICE void shared_load(AccessType &D, void const *ptr)", "{") + r"[^}]*\}",
             UP_TO_END_OF_NAMESPACE_ARCH, "\n", "shared_load_op specialisations"),
    ],
    "cutlass/arch/memory_sm80.h": [
        cp_async_edit("cp_async", "Always", False),
        cp_async_edit("cp_async_zfill", "Always", True),
        cp_async_edit("cp_async", "Global", False),
        cp_async_edit("cp_async_zfill", "Global", True),
        Edit(tokens("void cp_async_fence()", "{"), re.escape("#endif"),
             "#else\n  ::qv_emulation::cp_async_commit();\n  #endif", "cp_async_fence"),
        Edit(tokens("template <int N>", "CUTLASS_DEVICE void cp_async_wait()", "{"), re.escape("#endif"),
             "#else\n  ::qv_emulation::cp_async_wait_group(N);\n  #endif", "cp_async_wait<N>"),
        Edit(tokens("CUTLASS_DEVICE void cp_async_wait<0>()", "{"), re.escape("#endif"),
             "#else\n  ::qv_emulation::cp_async_wait_all();\n  #endif", "cp_async_wait<0>"),
    ],
    "cutlass/arch/mma_sm70.h": [
        Edit(mma_head(("8,", "8,", "4"), "RowMajor", "RowMajor", "float"), tokens("#else", "assert(0);"),
             "#else\n    ::qv_emulation::mma_m8n8k4_row_row(d, a, b, c);", "mma m8n8k4 row.row f32"),
    ],
    "cutlass/arch/mma_sm75.h": [
        Edit(mma_head(("16,", "8,", "8"), "RowMajor", "ColumnMajor", "float"), re.escape("CUTLASS_NOT_IMPLEMENTED();"),
             "::qv_emulation::mma_m16n8<8>(d, a, b, c);", "mma m16n8k8 row.col f32"),
    ],
    "cutlass/arch/mma_sm80.h": [
        Edit(mma_head(("16,", "8,", "16"), "RowMajor", "ColumnMajor", "float"),
             re.escape("CUTLASS_NOT_IMPLEMENTED();"), "::qv_emulation::mma_m16n8<16>(d, a, b, c);",
             "mma m16n8k16 row.col f32"),
    ],
    "cutlass/epilogue/threadblock/epilogue_with_broadcast.h": [broadcast_read_edit(single) for single in (False, True)],
    "cutlass/semaphore.h": [
        Edit(tokens("void fetch()", "{"), r"(?s)#if defined\(__CUDA_ARCH__\).*?#endif",
             "state = ::qv_emulation::semaphore_fetch(lock);", "Semaphore::fetch"),
        # The twin waits for the status itself, so that it can tell a wait nothing can satisfy; it
        # learns which block acquires a release, and holds the releasing one until it ends.
        Edit(tokens("void wait(int status = 0)", "{"), tokens("fetch();", "}"),
             "if (wait_thread) {\n        state = ::qv_emulation::semaphore_wait(lock, status);\n      }\n    }\n"
             "    if (wait_thread) {\n      ::qv_emulation::semaphore_acquired(lock, status);\n    }",
             "Semaphore::wait"),
        Edit(tokens("void release(int status = 0)", "{"), r"(?s)#if defined\(__CUDA_ARCH__\).*?#endif",
             "::qv_emulation::semaphore_release(lock, status);", "Semaphore::release"),
    ],
}

BANNER = "// Generated by tests/gemm_emulation/make_shadow_includes.py from {source}: the host twins of\n" \
         "// its device-only code for the GEMM emulation. Do not edit.\n"


def main(argv):
    if argv[1:] == ["--list"]:
        print("\n".join(PATCHES))
        return 0
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    source_dir, output_dir = argv[1], argv[2]
    outputs = {}
    try:
        for header, edits in PATCHES.items():
            path = os.path.join(source_dir, header)
            try:
                with open(path, encoding="utf-8") as f:
                    text = f.read()
            except OSError as e:
                raise PatchError(f"cannot read {path}: {e.strerror}")
            for edit in edits:
                try:
                    text = edit.apply(text)
                except PatchError as e:
                    raise PatchError(f"{header}: {e}")
            outputs[header] = BANNER.format(source=path) + text
    except PatchError as e:
        print(f"make_shadow_includes.py: error: {e}", file=sys.stderr)
        return 1

    for header, text in outputs.items():
        out = os.path.join(output_dir, header)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        old = None
        if os.path.exists(out):
            with open(out, encoding="utf-8") as f:
                old = f.read()
        if old != text:  # unchanged files keep their time stamps, so nothing rebuilds
            with open(out, "w", encoding="utf-8") as f:
                f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
