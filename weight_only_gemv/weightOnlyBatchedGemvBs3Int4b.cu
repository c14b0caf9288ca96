// Batched GEMV kernels for 4-bit weights and 3 activation rows.

#include "weight_only_gemv/weight_only_batched_gemv_kernel.h"

QV_GEMV_INSTANTIATE_UNIT(::kelvory::kernels::WeightOnlyQuantType::Int4b, 3)
