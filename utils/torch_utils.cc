/*
 * Maps the two PyTorch dtypes that name a quantization to QuantType; any other ends in
 * torchCheckFail, which throws, so no return follows.
 */
#include "utils/torch_utils.h"

namespace quorvane {

QuantType get_qv_quant_type(c10::ScalarType quant_type)
{
    switch (quant_type) {
    case c10::ScalarType::Char: return QuantType::Int8;
    case c10::ScalarType::QUInt4x2: return QuantType::Int4;
    default: break;
    }
    ::c10::detail::torchCheckFail("get_qv_quant_type", "/build/source/utils/torch_utils", 64,
                                  "Invalid quantization type");
}

}  // namespace quorvane
