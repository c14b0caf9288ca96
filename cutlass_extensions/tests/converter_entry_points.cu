// One kernel per converter entry point, built to PTX for every target architecture and run
// by the PTX interpreter (converter_device_code_test.cc). One thread; the words come from and
// go to global memory, so nothing of the converters is folded away.

#include "cutlass_extensions/tests/converter_entry_points.h"

#define QV_CONVERTER_ENTRY(name, in_words, out_words, kind) \
  extern "C" __global__ void name(uint32_t const* in, uint32_t* out) { qv_converter_entry::name(in, out); }
#include "cutlass_extensions/tests/converter_entry_points.def"
#undef QV_CONVERTER_ENTRY
