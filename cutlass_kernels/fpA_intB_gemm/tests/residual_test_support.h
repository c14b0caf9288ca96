// What the residual runner and launcher tests share: fake operands, both weight widths, the
// shared-memory tables, the instance table and the kernels' names.
#pragma once

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher.h"
#include "cutlass_kernels/fpA_intB_gemm/tests/gemm_runner_test_operands.h"

#include "cutlass/integer_subbyte.h"
#include "cutlass/numeric_types.h"

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace qv_residual_test {

using cutlass::half_t;

// 16 GiB past C, so that no problem of the tests makes the two overlap (the runner refuses that).
inline half_t const* const kResidual = qv_gemm_test::fakeDevicePtr<half_t const>(0x7f0400040000);

// The residual GEMM of one width with the fake operands; the names and the pointers that the
// tests vary come first.
template <typename WeightType>
void residualGemm(std::string const& activation, std::string const& binary_op, std::string const& unary_op, int m,
                  int n, int k, char* workspace = nullptr, size_t workspace_bytes = 0,
                  half_t const* residual = kResidual, half_t* C = qv_gemm_test::kC,
                  half_t const* biases = qv_gemm_test::kBiases)
{
    quorvane::gemm_fp16_int_bias_act_residual<WeightType>(
        qv_gemm_test::kA, reinterpret_cast<WeightType const*>(qv_gemm_test::kB8), qv_gemm_test::kScales, biases,
        residual, C, activation, binary_op, unary_op, m, n, k, workspace, workspace_bytes, qv_gemm_test::kStream);
}

// Dynamic shared memory of the kernels in candidate order: (tile 3, 5, 7) x (stages 2 [, 3, 4]).
struct Width {
    int bits;
    std::vector<size_t> sm80, sm75, sm70;
};
inline Width const kInt8 = {8,
                            {24832, 37120, 49408, 33024, 49408, 65792, 49408, 73984, 98560},
                            {24832, 33024, 49408},
                            {41216, 49408, 65792}};
inline Width const kInt4 = {4,
                            {16640, 24832, 33024, 24832, 37120, 49408, 41216, 61696, 82176},
                            {16640, 24832, 41216},
                            {41216, 49408, 65792}};

template <typename WeightType>
Width const& width()
{
    return cutlass::sizeof_bits<WeightType>::value == 8 ? kInt8 : kInt4;
}

inline std::vector<size_t> const& sharedMemory(Width const& w, int sm)
{
    return sm >= 80 ? w.sm80 : sm >= 75 ? w.sm75 : w.sm70;
}

// The valid names; key() is how the kernel's output operation reads (mangledFunctors).
struct Names {
    std::string activation, binary_op, unary_op;
    std::string key() const { return activation + " " + binary_op + " " + unary_op; }
};
inline std::vector<Names> const kValidNames = {
    {"identity", "plus", "identity"}, {"identity", "plus", "relu"}, {"identity", "multiply", "identity"},
    {"identity", "multiply", "relu"}, {"silu", "plus", "identity"}, {"silu", "plus", "relu"},
    {"silu", "multiply", "identity"}, {"silu", "multiply", "relu"},
};

// One direct call of a launcher instance: operands as addresses, so that a test can misalign or
// null any of them.
struct Call {
    uintptr_t a = 0x7f0000010000, b = 0x7f0000020000, scales = 0x7f0000030000, biases = 0x7f0000038000,
              residual = 0x7f0000060000, c = 0x7f0000040000;
    int m = 100, n = 256, k = 640;
    char* workspace = nullptr;
    size_t workspace_bytes = 0;
    cudaStream_t stream = qv_gemm_test::kStream;
};

template <typename WeightType, typename Arch, int CtaM, int WarpM, int Stages, template <typename> class Activation,
          template <typename> class BinaryOp, template <typename> class UnaryOp>
void callLauncher(Call const& c)
{
    quorvane::dispatch_gemm_residual<half_t, WeightType, Arch, cutlass::gemm::GemmShape<CtaM, 128, 64>,
                                     cutlass::gemm::GemmShape<WarpM, 32, 64>,
                                     quorvane::ResidualBlockOutputOp<Activation, BinaryOp, UnaryOp>, Stages>(
        reinterpret_cast<half_t const*>(c.a), reinterpret_cast<WeightType const*>(c.b),
        reinterpret_cast<half_t const*>(c.scales), reinterpret_cast<half_t const*>(c.biases),
        reinterpret_cast<half_t const*>(c.residual), reinterpret_cast<half_t*>(c.c), c.m, c.n, c.k, c.workspace,
        c.workspace_bytes, c.stream);
}

inline Names namesOf(std::string const& activation, std::string const& binary_op, std::string const& unary_op)
{
    return {activation == "SiLu" ? "silu" : "identity", binary_op == "plus" ? "plus" : "multiply",
            unary_op == "ReLu" ? "relu" : "identity"};
}

constexpr int archNumber(char const* tag)
{
    return tag[2] == '7' ? (tag[3] == '0' ? 70 : 75) : 80;
}

// A row of the residual instance table; plain data, so that the table of 240 compiles quickly.
struct Instance {
    int bits;
    int arch;  // 70, 75 or 80
    int cta_m;
    int stages;
    char const* activation;  // the functors' names as the table spells them
    char const* binary_op;
    char const* unary_op;
    void (*call)(Call const&);

    // The names that select this instance.
    Names names() const { return namesOf(activation, binary_op, unary_op); }

    std::string describe() const
    {
        return std::to_string(bits) + "-bit Sm" + std::to_string(arch) + " " + std::to_string(cta_m) + "x128x64 "
            + std::to_string(stages) + " stages " + names().key();
    }
};

inline std::vector<Instance> const& instances()
{
    static Instance const rows[] = {
#define QV_MIXED_GEMM_RESIDUAL_UNIT(unit) 1
#define QV_MIXED_GEMM_RESIDUAL_INSTANCE(W, Arch, CtaM, WarpM, Stages, Act, Bin, Un)                                   \
    {cutlass::sizeof_bits<W>::value, archNumber(#Arch), CtaM, Stages, #Act, #Bin, #Un,                                \
     &callLauncher<W, cutlass::arch::Arch, CtaM, WarpM, Stages, cutlass::epilogue::thread::Act, cutlass::Bin,        \
                   cutlass::epilogue::thread::Un>},
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_instances.def"
#undef QV_MIXED_GEMM_RESIDUAL_INSTANCE
#undef QV_MIXED_GEMM_RESIDUAL_UNIT
    };
    static std::vector<Instance> const table(std::begin(rows), std::end(rows));
    return table;
}

// The instance of a width, architecture, tile, stage count and names.
inline Instance const* findInstance(int bits, int arch, int cta_m, int stages, Names const& names)
{
    for (Instance const& in : instances()) {
        if (in.bits == bits && in.arch == arch && in.cta_m == cta_m && in.stages == stages
            && in.names().key() == names.key()) {
            return &in;
        }
    }
    return nullptr;
}

// "activation binary unary" of a residual kernel, read from its mangled name (the toolchain's
// demanglers do not take these names). A unary Identity after an Identity activation is a
// back-reference in the mangling.
inline std::string mangledFunctors(std::string const& name)
{
    size_t pos = name.find("LinearCombinationResidualBlock");
    if (pos == std::string::npos) {
        return "";
    }
    struct Token {
        char const* mangled;
        char const* name;
    };
    Token const tokens[] = {{"8IdentityE", "identity"}, {"4SiLuE", "silu"},     {"4plusE", "plus"},
                            {"10multipliesE", "multiply"}, {"4ReLuE", "relu"}};
    std::vector<std::string> found;
    while (found.size() < 3) {
        size_t best = std::string::npos;
        Token const* which = nullptr;
        for (Token const& t : tokens) {
            size_t const at = name.find(t.mangled, pos);
            if (at < best) {
                best = at;
                which = &t;
            }
        }
        if (which == nullptr) {
            break;
        }
        found.push_back(which->name);
        pos = best + 1;
    }
    if (found.size() == 2 && found[0] == "identity") {
        found.push_back("identity");
    }
    std::string out;
    for (std::string const& f : found) {
        out += (out.empty() ? "" : " ") + f;
    }
    return out;
}

inline constexpr char kResidualKernelPrefix[] = "_ZN7cutlass6KernelINS_4gemm6kernel24GemmFpAIntBWithBroadcast";
inline constexpr char kPlainKernelPrefix[] = "_ZN7cutlass6KernelINS_4gemm6kernel11GemmFpAIntB";

}  // namespace qv_residual_test
