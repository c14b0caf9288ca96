#include "utils/cuda_utils.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

std::string messageOf(void (*fn)())
{
    try {
        fn();
    }
    catch (std::runtime_error const& e) {
        return e.what();
    }
    return "<no exception>";
}

TEST(ThrowRuntimeError, MessageCarriesTextFileAndLine)
{
    EXPECT_EQ(messageOf([] { quorvane::throwRuntimeError("/build/source/x", 42, "bad shape"); }),
              "[QV][ERROR] bad shape Assertion fail: /build/source/x:42 \n");
    // An empty text leaves two blanks in a row after the prefix.
    EXPECT_EQ(messageOf([] { quorvane::throwRuntimeError("f", -3, ""); }),
              "[QV][ERROR]  Assertion fail: f:-3 \n");
}

TEST(Check, SuccessReturnsAndEveryFailureReadsUnknown)
{
    EXPECT_NO_THROW(quorvane::check(cudaSuccess, "call", "f", 1));
    for (int status : {1, 2, 700, 999}) {
        try {
            quorvane::check(static_cast<cudaError_t>(status), "cudaSomething()", "/build/source/utils/cuda_utils", 69);
            FAIL() << "status " << status << " did not throw";
        }
        catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "[QV][ERROR] CUDA runtime error: <unknown> /build/source/utils/cuda_utils:69 \n");
        }
    }
}

TEST(FormatToString, FormatsAndHandlesEmptyExpansion)
{
    EXPECT_EQ(quorvane::format_to_string("%s=%d/%ld", "k", 7, 123456789012L), "k=7/123456789012");
    EXPECT_EQ(quorvane::format_to_string(""), "");
    EXPECT_EQ(quorvane::format_to_string("%s", ""), "");
    std::string const long_text(10000, 'x');
    EXPECT_EQ(quorvane::format_to_string("%s", long_text.c_str()), long_text);
}

}  // namespace
