// Body of a residual kernel-instance unit: the unit defines QV_MIXED_GEMM_RESIDUAL_UNIT_<group> 1
// for the group of the residual instance table it compiles, then includes this file once.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher_template.h"

namespace quorvane {

#define QV_MIXED_GEMM_RESIDUAL_UNIT(unit) QV_MIXED_GEMM_RESIDUAL_UNIT_##unit
#define QV_MIXED_GEMM_RESIDUAL_INSTANCE(...) QV_MIXED_GEMM_RESIDUAL_LAUNCHER_INSTANCE(template, __VA_ARGS__)
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_instances.def"
#undef QV_MIXED_GEMM_RESIDUAL_INSTANCE
#undef QV_MIXED_GEMM_RESIDUAL_UNIT

}  // namespace quorvane
