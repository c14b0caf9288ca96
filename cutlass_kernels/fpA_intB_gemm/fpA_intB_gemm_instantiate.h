// Body of a kernel-instance unit: the unit defines QV_MIXED_GEMM_UNIT_<group> 1 for each group
// of the instance table it compiles, then includes this file once.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher_template.h"

namespace quorvane {

#define QV_MIXED_GEMM_UNIT(unit) QV_MIXED_GEMM_UNIT_##unit
#define QV_MIXED_GEMM_INSTANCE(...) QV_MIXED_GEMM_LAUNCHER_INSTANCE(template, __VA_ARGS__)
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_instances.def"
#undef QV_MIXED_GEMM_INSTANCE
#undef QV_MIXED_GEMM_UNIT

}  // namespace quorvane
