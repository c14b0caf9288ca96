// The PTX interpreter itself: it refuses what it does not know, and its packed fp16
// arithmetic rounds once, as the instruction set defines.

#include "cutlass_extensions/tests/exact_half_arithmetic.h"
#include "cutlass_extensions/tests/ptx_interpreter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// One kernel k(in, out) with the given body after the loads of its pointers.
std::string module_with_body(std::string const& body) {
  // Bodies find the input address in %rd3 and the output address in %rd4, and can use the %r
  // registers freely. They must supply their own ret, since the frame adds only the closing brace.
  return ".version 8.4\n.target sm_80\n.address_size 64\n\n"
         ".visible .entry k(\n\t.param .u64 k_param_0,\n\t.param .u64 k_param_1\n)\n{\n"
         "\t.reg .b32 %r<9>;\n\t.reg .b64 %rd<5>;\n"
         "\tld.param.u64 %rd1, [k_param_0];\n\tld.param.u64 %rd2, [k_param_1];\n"
         "\tcvta.to.global.u64 %rd3, %rd1;\n\tcvta.to.global.u64 %rd4, %rd2;\n" +
         body + "\n}\n";
}

// Runs kernel k on the input words; returns the output words.
std::vector<uint32_t> run_module(std::string const& ptx, std::vector<uint32_t> const& in, int out_words) {
  auto const kernels = qv_ptx::parse_module(ptx);
  qv_ptx::GlobalMemory memory;
  uint64_t const in_address = memory.map(in);
  // The output starts as zeros, so a word the kernel never stores reads back as 0.
  uint64_t const out_address = memory.map(std::vector<uint32_t>(out_words, 0));
  // The arguments follow the order of declaration: k_param_0 is the input, k_param_1 the output.
  qv_ptx::run(kernels.at("k"), {in_address, out_address}, memory);
  return memory.words(out_address);
}

struct Refused {
  char const* what;
  std::string ptx;
  // Matched as a substring, so the cases need not repeat the kernel name and statement that the
  // interpreter adds.
  char const* reason;  // part of the message
};

// Each case changes one thing in a frame that otherwise runs, and the message is checked so that a
// refusal for some other reason does not pass. The final run without any such change shows that
// the frame itself is accepted.
TEST(PtxInterpreter, RefusesWhatItDoesNotKnow) {
  std::string const load = "ld.global.u32 %r1, [%rd3];\n";
  Refused const cases[] = {
      {"unknown opcode", module_with_body(load + "add.u32 %r2, %r1, 1;\nst.global.u32 [%rd4], %r2;\nret;"),
       "opcode not interpreted: add.u32"},
      {"flush to zero", module_with_body(load + "sub.ftz.f16x2 %r2, %r1, %r1;\nst.global.u32 [%rd4], %r2;\nret;"),
       "opcode not interpreted: sub.ftz.f16x2"},
      {"saturation", module_with_body(load + "fma.rn.sat.f16x2 %r2, %r1, %r1, %r1;\nst.global.u32 [%rd4], %r2;\nret;"),
       "opcode not interpreted: fma.rn.sat.f16x2"},
      {"another permute mode",
       module_with_body(load + "prmt.b32.f4e %r2, %r1, %r1, %r1;\nst.global.u32 [%rd4], %r2;\nret;"),
       "opcode not interpreted: prmt.b32.f4e"},
      {"a branch", module_with_body(load + "$L__BB0_1:\nst.global.u32 [%rd4], %r1;\nbra.uni $L__BB0_1;"),
       "labels and branches"},
      {"a predicate", module_with_body(load + "@%p1 st.global.u32 [%rd4], %r1;\nret;"), "predicated"},
      {"local memory", module_with_body(".local .align 4 .b8 depot[8];\n" + load + "ret;"),
       "directive not interpreted: .local"},
      {"a register never written", module_with_body("st.global.u32 [%rd4], %r7;\nret;"),
       "read before it is written: %r7"},
      {"a store past the output", module_with_body(load + "st.global.u32 [%rd4+4], %r1;\nret;"),
       "store outside every mapped region"},
      {"a load past the input", module_with_body("ld.global.u32 %r1, [%rd3+4];\nret;"),
       "load outside every mapped region"},
      {"a 64-bit immediate", module_with_body("mov.u32 %r1, 0x100000000;\nst.global.u32 [%rd4], %r1;\nret;"),
       "wider than 32 bits"},
      {"a body without ret", module_with_body(load + "st.global.u32 [%rd4], %r1;"), "without ret"},
      {"a device function", ".version 8.4\n.target sm_80\n.address_size 64\n.func f()\n{\nret;\n}\n",
       "module text not interpreted: .func"},
  };
  for (Refused const& c : cases) {
    try {
      // Input and output are one word each, so [%rd3+4] and [%rd4+4] in the cases lie just past
      // their regions.
      run_module(c.ptx, {0x3C003C00u}, 1);
      // Reached only if parsing and running both finish without an exception.
      ADD_FAILURE() << c.what << " was run";
    } catch (qv_ptx::PtxError const& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.reason)) << c.what;
    }
  }
  // The same frame runs when nothing unknown is in it.
  EXPECT_EQ(run_module(module_with_body(load + "st.global.u32 [%rd4], %r1;\nret;"), {0x3C003C00u}, 1),
            std::vector<uint32_t>{0x3C003C00u});
}

TEST(PtxInterpreter, VectorMovesSplitAndJoinWords) {
  std::string const body =
      ".reg .b16 %rs<3>;\nld.global.u32 %r1, [%rd3];\nmov.b32 {%rs1, %rs2}, %r1;\n"
      "mov.b32 %r2, {%rs2, %rs1};\nst.global.u32 [%rd4], %r2;\nret;";
  // The split puts 0x5678 in %rs1 and 0x1234 in %rs2; joining them in swapped order makes 0x1234
  // the low half. The swap matters: joined in the same order, the word would come back unchanged
  // and two matching mistakes in half order would go unseen.
  EXPECT_EQ(run_module(module_with_body(body), {0x12345678u}, 1), std::vector<uint32_t>{0x56781234u});
}

struct HalfCase {
  char const* what;
  // Raw binary16 bits. Sums in the subtraction cases are written with a negative b: "2048 + 1"
  // subtracts 0xBC00, which is -1.
  uint16_t a, b, c;  // c unused by sub
  uint16_t expected;
};

// Results fixed by IEEE binary16 with one rounding to nearest even; 0x7FFF stands for any NaN.
HalfCase const kSubCases[] = {
    {"x - x is +0", 0x3C00, 0x3C00, 0, 0x0000},
    {"-0 - +0 is -0", 0x8000, 0x0000, 0, 0x8000},
    {"+0 - -0 is +0", 0x0000, 0x8000, 0, 0x0000},
    {"subnormal result", 0x0400, 0x0001, 0, 0x03FF},
    {"1 - 2^-11 is exact", 0x3C00, 0x1000, 0, 0x3BFF},
    {"1 - 2^-12 ties to even", 0x3C00, 0x0C00, 0, 0x3C00},
    {"2048 + 1 ties to even", 0x6800, 0xBC00, 0, 0x6800},
    {"65504 + 16 overflows", 0x7BFF, 0xCC00, 0, 0x7C00},
    {"65504 + 15.99 does not", 0x7BFF, 0xCBFF, 0, 0x7BFF},
    {"inf - inf", 0x7C00, 0x7C00, 0, 0x7FFF},
    {"x - inf", 0x3C00, 0x7C00, 0, 0xFC00},
    {"NaN operand", 0x7E00, 0x3C00, 0, 0x7FFF},
};

// The first three cases surround one tie. 3 * 683/2048 is 2049/2048, or 1 + 2^-11, halfway between
// 0x3C00 and 0x3C01. Alone it goes to the even 0x3C00; adding 2^-24 lifts it over the tie to
// 0x3C01. Rounding the product before the addition would lose that and give 0x3C00.
HalfCase const kFmaCases[] = {
    {"3 * (683/2048) + 2^-24 rounds once", 0x4200, 0x3556, 0x0001, 0x3C01},
    {"the same without the addend ties to even", 0x4200, 0x3556, 0x0000, 0x3C00},
    {"just below the tie", 0x4200, 0x3556, 0x8001, 0x3C00},
    {"2^-24 * 0.5 ties to +0", 0x0001, 0x3800, 0x0000, 0x0000},
    {"2^-24 * 0.75 rounds up", 0x0001, 0x3A00, 0x0000, 0x0001},
    {"-0 * 1 + -0 is -0", 0x8000, 0x3C00, 0x8000, 0x8000},
    {"-0 * 1 + +0 is +0", 0x8000, 0x3C00, 0x0000, 0x0000},
    {"1 * 1 - 1 is +0", 0x3C00, 0x3C00, 0xBC00, 0x0000},
    {"65504 * 2 overflows", 0x7BFF, 0x4000, 0x0000, 0x7C00},
    {"0 * inf", 0x0000, 0x7C00, 0x3C00, 0x7FFF},
    {"inf * 1 - inf", 0x7C00, 0x3C00, 0xFC00, 0x7FFF},
    {"1 * 1 + inf", 0x3C00, 0x3C00, 0x7C00, 0x7C00},
};

bool same_half(uint16_t result, uint16_t expected) {
  // An expected 0x7FFF accepts any NaN payload and sign. Other values are compared as bits, so +0
  // and -0 stay distinct, which several cases depend on.
  return expected == 0x7FFF ? qv_ptx::half_is_nan(result) : result == expected;
}

// Each case in the low half, with the next case in the high half of the same word.
template <size_t kCount>
void expect_cases(std::string const& instruction, int operands, HalfCase const (&cases)[kCount]) {
  // All three input words are loaded even for a two-operand instruction, so the same input layout
  // serves both tables.
  std::string body = "ld.global.u32 %r1, [%rd3];\nld.global.u32 %r2, [%rd3+4];\nld.global.u32 %r3, [%rd3+8];\n";
  body += instruction + " %r4, %r1, %r2" + (operands == 3 ? ", %r3;\n" : ";\n");
  body += "st.global.u32 [%rd4], %r4;\nret;";
  std::string const ptx = module_with_body(body);
  for (size_t i = 0; i < kCount; ++i) {
    HalfCase const& lo = cases[i];
    // The modulo pairs the last case with the first, so every case runs once in each half.
    // Differing neighbours also expose halves that are swapped or leak into each other.
    HalfCase const& hi = cases[(i + 1) % kCount];
    // For the first subtraction pair, a is 0x80003C00 and b is 0x00003C00. The low half gives +0
    // and the high half -0, so the result is 0x80000000.
    uint32_t const result =
        run_module(ptx, {lo.a | uint32_t(hi.a) << 16, lo.b | uint32_t(hi.b) << 16, lo.c | uint32_t(hi.c) << 16}, 1)[0];
    EXPECT_TRUE(same_half(uint16_t(result), lo.expected)) << lo.what << ": 0x" << std::hex << (result & 0xFFFF);
    EXPECT_TRUE(same_half(uint16_t(result >> 16), hi.expected)) << hi.what << ": 0x" << std::hex << (result >> 16);
  }
}

// The operand count must fit the opcode, because the handlers refuse any other number of operands.
TEST(PtxInterpreter, PackedHalfArithmeticRoundsOnce) {
  expect_cases("sub.f16x2", 2, kSubCases);
  expect_cases("fma.rn.f16x2", 3, kFmaCases);
}

}  // namespace
