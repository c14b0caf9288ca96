#pragma once

// Tensor-side helpers of the operator functions.

#include <c10/core/ScalarType.h>
#include <c10/util/Exception.h>
#include <c10/util/StringUtil.h>

#include "cutlass_kernels/cutlass_preprocessors.h"

// A PyTorch check failure reported for a fixed function, file and line, so that messages do
// not depend on where the tree was built.
#define QV_TORCH_CHECK_AT(cond, func, file, line, ...)                                   \
    if (C10_UNLIKELY(!(cond))) {                                                         \
        ::c10::detail::torchCheckFail((func), (file), (line), ::c10::str(__VA_ARGS__)); \
    }

namespace quorvane {

// The quantization named by a PyTorch dtype: Char is int8, QUInt4x2 packed int4.
QuantType get_qv_quant_type(c10::ScalarType quant_type);

}  // namespace quorvane
