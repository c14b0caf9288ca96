#include "utils/cuda_utils.h"

#include "tests/sim_cuda/sim_cuda.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// Turns a thrown std::runtime_error into its text, so that one comparison covers both the throw
// and the message; without a throw, the marker returned matches none of the expected messages.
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
    // 35 and 100: a driver too old for the runtime, and no device at all.
    for (int status : {1, 2, 35, 100, 700, 999}) {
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

TEST(FormatToString, TextOfIntMaxCharactersIsAFormattingError)
{
    // Its length plus the terminating zero does not fit an int.
    try {
        // The width INT_MAX pads the text to 2147483647 characters, so no argument of that size is
        // needed.
        quorvane::format_to_string("%*s", INT_MAX, "");
        ADD_FAILURE() << "no exception";
    }
    catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Error during formatting.");
    }
}

TEST(GetSmVersion, ReadsTheCurrentDevice)
{
    for (int sm : {70, 75, 80, 86, 89, 90}) {
        qvsim::useDevice(sm);
        EXPECT_EQ(quorvane::get_sm_version(), sm);
    }
    // The current device, not device 0.
    qvsim::setDevices({qvsim::preset(75), qvsim::preset(86)});
    // Device 0 is SM 75 and device 1 is SM 86, so a query that ignored the current device would
    // return 75.
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(quorvane::get_sm_version(), 86);
    qvsim::reset();
}

TEST(GetSmVersion, EachFailedCallReportsItsLine)
{
    struct Case {
        qvsim::Call call;
        int skip;
        int line;
    };
    // The two DeviceGetAttribute cases differ in skip: 0 fails the first attribute query, reported
    // at 69, and 1 lets that one pass and fails the second, reported at 70.
    for (Case c : {Case{qvsim::Call::GetDevice, 0, 66}, Case{qvsim::Call::DeviceGetAttribute, 0, 69},
                   Case{qvsim::Call::DeviceGetAttribute, 1, 70}}) {
        qvsim::useDevice(80);
        qvsim::failCall(c.call, cudaErrorInvalidDevice, c.skip);
        try {
            quorvane::get_sm_version();
            ADD_FAILURE() << "line " << c.line << " did not throw";
        }
        catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()), "[QV][ERROR] CUDA runtime error: <unknown> /build/source/utils/cuda_utils:"
                                                 + std::to_string(c.line) + " \n");
        }
        qvsim::reset();
    }
}

}  // namespace
