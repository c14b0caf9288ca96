// Batched GEMV kernels for 8-bit weights and 1 activation row.

#include "weight_only_gemv/weight_only_batched_gemv_kernel.h"

QV_GEMV_INSTANTIATE_UNIT(::kelvory::kernels::WeightOnlyQuantType::Int8b, 1)
