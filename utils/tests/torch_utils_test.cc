// get_qv_quant_type: the PyTorch dtypes that name a quantization, and the check failure with
// its fixed location for any other.

#include "utils/torch_utils.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Char holds one int8 per element, while QUInt4x2 packs two 4-bit values into a byte.
TEST(GetQvQuantType, NamesInt8AndPackedInt4)
{
    EXPECT_EQ(quorvane::get_qv_quant_type(c10::ScalarType::Char), quorvane::QuantType::Int8);
    EXPECT_EQ(quorvane::get_qv_quant_type(c10::ScalarType::QUInt4x2), quorvane::QuantType::Int4);
}

TEST(GetQvQuantType, RefusesEveryOtherType)
{
    // QInt8 and Byte are 8 bits wide like Char, yet they are refused: the match is by exact dtype,
    // not by width.
    for (c10::ScalarType type : {c10::ScalarType::Half, c10::ScalarType::Float, c10::ScalarType::Byte,
                                 c10::ScalarType::QInt8, c10::ScalarType::QUInt2x4}) {
        SCOPED_TRACE(c10::toString(type));
        try {
            quorvane::get_qv_quant_type(type);
            ADD_FAILURE() << "accepted";
        }
        catch (const c10::Error& e) {
            EXPECT_EQ(e.msg(), "Invalid quantization type");
            // what() holds more than msg(), the raise location included, so the location is
            // searched for as a substring.
            EXPECT_NE(std::string(e.what()).find(
                          "Exception raised from get_qv_quant_type at /build/source/utils/torch_utils:64"),
                      std::string::npos)
                << e.what();
        }
    }
}

}  // namespace
