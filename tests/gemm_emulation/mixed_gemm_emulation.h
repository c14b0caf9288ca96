#pragma once

// Runs a mixed GEMM kernel instance on the emulated device and checks its output against an
// fp64 reference of the dequantized weights times the activations.
//
// For one problem: signed weights (random over the full range, or only the two extremes), or
// non-negative ones with non-negative A, are laid out by the real preprocessor for the kernel's
// architecture; A, the per-column scales and D live in device buffers of the simulated runtime
// between page-sized guard zones, and each buffer is an operand whose bytes alone the kernel's
// global accesses may touch; the kernel's Params come from the argument record, as the launcher
// fills it, through our parameter set-up (which also zeroes the split-K semaphores); then every
// block of the grid runs on 128 host threads of its own. The K slices of an output tile run at
// the same time, the last one started first, so that only the split-K semaphore orders them.
//
// The tolerance follows from fp16 rounding: each dequantized weight w * s is rounded to fp16
// (relative error 2^-11), each K slice's partial sum is rounded to fp16 when it is written to D,
// and the fp32 accumulation adds k * 2^-24 of the sum of magnitudes. These roundings are
// unbiased, so over many outputs they cancel: the least-squares slope of D against the reference,
// pooled over all the problems of an instance, lies within 2^-13 of 1, which a systematic error
// of the scale (or of anything else every element is multiplied by) does not. The pool rests on
// each instance's one-signed problem: its outputs are large and do not cancel, so that only their
// own fp16 rounding and the per-column rounding of the dequantized weights move its slope.
// Clean, |slope - 1| is at most 1.2e-5 over the 50 instances (rms 5.6e-6), 0.10 of the bound;
// accumulators scaled by (1 - 2^-12) move every instance's slope by 2.3e-4 to 2.6e-4. Each
// problem's own slope must also lie within 2^-12 of 1, so that an error of one problem's path
// alone (split-K, a bias matrix, k = 0) is not lost in the pool.
//
// A kernel family (its output operation and what it reads besides A, B and the scales) is a
// class with the interface of NoBias below: its epilogue tag and name, the kernel and parameter
// set-up types of an instance, a constructor that makes its own operands (a bias row, a
// residual), the argument record as its launcher fills it, the reference output from the exact
// product and its own operands, the magnitude its source adds to every stored partial sum, the
// magnitudes its output operation computes with in fp32, the factor by which that operation may
// stretch an error, a check of its operands' guard zones, and the problems it runs. Instances are rows of emulated_gemm_instances.def.

#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_types.h"

#include "cutlass/epilogue/thread/activation.h"
#include "cutlass/epilogue/thread/linear_combination_residual_block.h"
#include "cutlass/functional.h"

#include "cutlass_extensions/epilogue_tags.h"
#include "cutlass_extensions/gemm/kernel/mixed_gemm_kernel_type.h"
#include "cutlass_extensions/gemm/kernel/mixed_gemm_residual_kernel_type.h"
#include "cutlass_kernels/cutlass_preprocessors.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher.h"
#include "cutlass_kernels/fpA_intB_gemm/mixed_gemm_operand_checks.h"
#include "cutlass_kernels/fpA_intB_gemm/mixed_gemm_params_setup.h"
#include "tests/block_emulation/global_operands.h"
#include "tests/block_emulation/output_slope.h"
#include "tests/sim_cuda/sim_cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

extern "C" {
// The simulated runtime's registration hooks: the emulated kernels have no device image, but the
// set-up raises the shared-memory limit of the large ones and needs them known.
void** __cudaRegisterFatBinary(void* fatCubin);
void __cudaRegisterFunction(void** fatCubinHandle, const char* hostFun, char* deviceFun, const char* deviceName,
                            int thread_limit, uint3* tid, uint3* bid, dim3* bDim, dim3* gDim, int* wSize);
}

namespace qv_gemm_emulation {

using cutlass::half_t;
using Int8 = uint8_t;
using Int4 = cutlass::uint4b_t;

constexpr double kHalfRounding = 1.0 / 2048;  // unit roundoff of fp16
constexpr double kFloatRounding = 1.0 / 16777216;
// The fp32 output operation rounds each of its steps (the bias add, the activation, the
// residual's operation) to fp32, and an activation's exp or tanh lies within a few units of the
// last place: together at most 4 fp32 units of the magnitudes it computes with. Without this the
// problems without products (k = 0) sit at their bound, the output's own fp16 rounding, which
// that rounding reaches: a correct kernel whose fp32 value lands past a midpoint would fail.
constexpr double kEpilogueRounding = 4 * kFloatRounding;

// OneSigned: weights over [0, max] and A in [0.25, 1), so that no output cancels.
enum class Weights { Random, Extremes, OneSigned };

struct Problem {
    int m, n, k;
    int split_k;
    Weights weights;
    bool null_bias = false;      // the kernel gets a null bias pointer
    bool in_place = false;       // the residual is D itself
    bool null_residual = false;  // the residual kernel gets a null C source
    int bias_stride = 0;         // 0: one bias row for every output row; >= n: an m x n matrix
};

inline std::string describe(const Problem& p)
{
    return "m " + std::to_string(p.m) + " n " + std::to_string(p.n) + " k " + std::to_string(p.k) + " split "
        + std::to_string(p.split_k)
        + (p.weights == Weights::Extremes    ? " extreme weights"
               : p.weights == Weights::OneSigned ? " one-signed"
                                                 : " random weights")
        + (p.null_bias ? ", null bias" : "")
        + (p.in_place ? ", in place" : "") + (p.null_residual ? ", null residual" : "")
        + (p.bias_stride ? ", bias stride " + std::to_string(p.bias_stride) : "");
}

// A device buffer of the simulated runtime with `kGuardBytes` of a fixed pattern on each side,
// whose data is a named operand of the kernel while the buffer lives: an access outside it (the
// guard zones included) is a fault. Should a check miss one, reading past the data meets the
// pattern (fp16 NaNs for the fp16 operands), and intact() finds a write past it. The guard zones
// belong to the buffer's own allocation, so no other operand lies within a page of its data,
// wherever cudaMalloc places the next buffer: an overrun of up to a page is a fault.
template <typename T>
class GuardedBuffer {
public:
    static constexpr std::size_t kGuardBytes = qv_emulation::kOperandGapBytes;

    GuardedBuffer(const char* name, std::size_t count, uint8_t guard_lo, uint8_t guard_hi)
        : bytes_(count * sizeof(T)), guard_{guard_lo, guard_hi}
    {
        void* base = nullptr;
        if (cudaMalloc(&base, bytes_ + 2 * kGuardBytes) != cudaSuccess) {
            throw std::runtime_error("cudaMalloc failed");
        }
        base_ = static_cast<uint8_t*>(base);
        fill(base_, kGuardBytes);
        fill(base_ + kGuardBytes + bytes_, kGuardBytes);
        qv_emulation::global_operands().add(data(), bytes_, name);
    }
    ~GuardedBuffer()
    {
        qv_emulation::global_operands().remove(data());
        cudaFree(base_);
    }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    T* data()
    {
        return reinterpret_cast<T*>(base_ + kGuardBytes);
    }
    void fill_data_with_guard()
    {
        fill(base_ + kGuardBytes, bytes_);
    }
    bool intact() const
    {
        return intact(base_, kGuardBytes) && intact(base_ + kGuardBytes + bytes_, kGuardBytes);
    }

private:
    void fill(uint8_t* p, std::size_t n) const
    {
        for (std::size_t i = 0; i < n; ++i) {
            p[i] = guard_[i % 2];
        }
    }
    bool intact(const uint8_t* p, std::size_t n) const
    {
        for (std::size_t i = 0; i < n; ++i) {
            if (p[i] != guard_[i % 2]) {
                return false;
            }
        }
        return true;
    }

    uint8_t* base_ = nullptr;
    std::size_t bytes_;
    uint8_t guard_[2];
};

// fp16 NaN (0x7fff) in every 16 bits.
inline std::unique_ptr<GuardedBuffer<half_t>> nan_guarded(const char* name, std::size_t count)
{
    return std::unique_ptr<GuardedBuffer<half_t>>(new GuardedBuffer<half_t>(name, count, 0xff, 0x7f));
}

// What the kernel reads and writes, and the host copies the reference needs.
struct Operands {
    int m, n, k;
    std::vector<int> w;  // k x n signed weights, row-major
    std::vector<half_t> a, scales;
    std::unique_ptr<GuardedBuffer<half_t>> device_a, device_scales, device_d;
    std::unique_ptr<GuardedBuffer<uint8_t>> device_b;
};

template <typename WeightType>
struct WeightFormat {
    static constexpr int kBits = cutlass::sizeof_bits<WeightType>::value;
    static constexpr int kMin = -(1 << (kBits - 1));
    static constexpr int kMax = (1 << (kBits - 1)) - 1;
};

// Random A in (-1, 1) (one-signed: [0.25, 1)), scales that differ per column, and weights laid
// out for `sm`.
template <typename WeightType>
Operands make_operands(const Problem& p, int sm, std::mt19937& rng)
{
    using Format = WeightFormat<WeightType>;
    const bool one_signed = p.weights == Weights::OneSigned;
    Operands op{p.m, p.n, p.k, {}, {}, {}, {}, {}, {}, {}};
    std::uniform_real_distribution<float> unit(-1.f, 1.f);
    std::uniform_real_distribution<float> activation(one_signed ? 0.25f : -1.f, 1.f);
    std::uniform_int_distribution<int> full(one_signed ? 0 : Format::kMin, Format::kMax);
    std::bernoulli_distribution coin;

    op.w.resize(std::size_t(p.k) * p.n);
    for (int& w : op.w) {
        w = p.weights == Weights::Extremes ? (coin(rng) ? Format::kMax : Format::kMin) : full(rng);
    }
    // Whatever the draw, both extremes occur.
    if (!op.w.empty()) {
        op.w.front() = one_signed ? 0 : Format::kMin;
        op.w.back() = Format::kMax;
    }

    // Scales keep |D| well inside fp16 and make every column's scale its own. One-signed outputs
    // grow with k, not its root: their column means run from 12 to 48 (A's mean 0.625, the
    // weights' max / 2), so that they outweigh the signed problems' in the slope.
    const float magnitude = one_signed ? 48.f / (0.625f * 0.5f * Format::kMax * float(std::max(p.k, 1)))
                                       : (Format::kBits == 8 ? 0.25f : 4.f) / std::sqrt(float(std::max(p.k, 1)));
    for (int j = 0; j < p.n; ++j) {
        op.scales.push_back(half_t(magnitude * (0.25f + 0.75f * (j % 97) / 96.f) * (1.f + 0.1f * unit(rng))));
    }
    for (int i = 0; i < p.m * p.k; ++i) {
        op.a.push_back(half_t(activation(rng)));
    }

    // Row-major signed weights (4-bit: two per byte, even column low) -> the preprocessor.
    const std::size_t count = std::size_t(p.k) * p.n;
    std::vector<int8_t> row_major(count * Format::kBits / 8, 0);
    for (std::size_t i = 0; i < count; ++i) {
        if (Format::kBits == 8) {
            row_major[i] = int8_t(op.w[i]);
        } else {
            uint8_t& byte = reinterpret_cast<uint8_t&>(row_major[i / 2]);
            byte = uint8_t(byte | ((op.w[i] & 0xf) << (4 * (i % 2))));
        }
    }
    op.device_b.reset(new GuardedBuffer<uint8_t>("B", row_major.size(), 0x5a, 0xa5));
    quorvane::preprocess_weights_for_mixed_gemm(reinterpret_cast<int8_t*>(op.device_b->data()), row_major.data(),
                                                {std::size_t(p.k), std::size_t(p.n)},
                                                Format::kBits == 8 ? quorvane::QuantType::Int8
                                                                   : quorvane::QuantType::Int4,
                                                sm);

    op.device_a = nan_guarded("A", op.a.size());
    std::copy(op.a.begin(), op.a.end(), op.device_a->data());
    op.device_scales = nan_guarded("scales", op.scales.size());
    std::copy(op.scales.begin(), op.scales.end(), op.device_scales->data());
    op.device_d = nan_guarded("D", std::size_t(p.m) * p.n);
    op.device_d->fill_data_with_guard();  // an element never written stays NaN
    return op;
}

// Pointers and leading dimensions as the launcher hands them to the kernel.
template <typename GemmKernel>
struct KernelOperands {
    using ElementA = typename GemmKernel::ElementA;
    using ElementB = typename GemmKernel::ElementB;
    using ElementScale = typename GemmKernel::ElementScale;
    using ElementC = typename GemmKernel::ElementC;

    typename GemmKernel::Mma::IteratorA::TensorRef a;
    typename GemmKernel::Mma::IteratorB::TensorRef b;
    typename GemmKernel::Mma::IteratorScale::TensorRef scales;
    typename GemmKernel::Epilogue::OutputTileIterator::TensorRef d;

    KernelOperands(Operands& op)
        : a(reinterpret_cast<ElementA*>(op.device_a->data()), op.k),
          b(reinterpret_cast<ElementB*>(op.device_b->data()),
            GemmKernel::kInterleave > 1 ? int64_t(op.k) * GemmKernel::kInterleave : int64_t(op.n)),
          scales(reinterpret_cast<ElementScale*>(op.device_scales->data()), 0),
          d(reinterpret_cast<ElementC*>(op.device_d->data()), op.n)
    {
    }
};

// The problems of an instance, unless its family picks others. They cover m = 1 and an m that is not a multiple of the
// tile, n = 192 (not a multiple of 128), serial split-K with 2 and 3 slices, both weight
// extremes, and K slices of five tiles, so that every ring of shared-memory stages wraps. On
// Sm70 k leaves a K residue (not a multiple of 64): alone, and in the last slice of a split.
// The interleaved layouts need k and k / split multiples of 64.
template <typename Arch, int CtaM>
std::vector<Problem> default_problems()
{
    const bool volta = std::is_same<Arch, cutlass::arch::Sm70>::value;
    return {
        {CtaM + 3, 192, volta ? 104 : 192, 1, Weights::Random},
        {1, 256, volta ? 360 : 384, 3, Weights::Extremes},
        {CtaM / 2 + 1, 128, volta ? 616 : 640, 2, Weights::Random},
    };
}

// The plain GEMM: D = fp16(accumulator), no C source (a null pointer, never read).
class NoBias {
public:
    using Tag = quorvane::EpilogueOpNoBias;
    static std::string name()
    {
        return "NoBias";
    }

    template <typename WeightType, typename Arch, typename ThreadblockShape, typename WarpShape, int Stages>
    using Kernel = typename cutlass::gemm::kernel::MixedGemmKernelType<half_t, WeightType, Arch, Tag,
                                                                       ThreadblockShape, WarpShape, Stages>::type;
    template <typename GemmKernel>
    using Setup = quorvane::MixedGemmParamsSetup<GemmKernel>;

    NoBias(const Problem&, std::mt19937&) {}

    template <typename GemmKernel>
    typename GemmKernel::Arguments arguments(Operands& op, int split_k) const
    {
        KernelOperands<GemmKernel> ref(op);
        using OutputOpParams = typename GemmKernel::EpilogueOutputOp::Params;
        return typename GemmKernel::Arguments(cutlass::gemm::GemmUniversalMode::kGemm, {op.m, op.n, op.k}, ref.a,
                                              ref.b, ref.scales, {nullptr, 0}, ref.d, split_k,
                                              OutputOpParams(1.0f, 0.0f), nullptr, nullptr, nullptr, 0);
    }

    // D(i, j) from the exact product, and how far the output operation may stretch an error.
    double output(double accumulator, int /*i*/, int /*j*/) const
    {
        return accumulator;
    }
    double partial_offset(int /*i*/, int /*j*/) const
    {
        return 0;
    }
    double epilogue_magnitude(double accumulator, int /*i*/, int /*j*/) const
    {
        return std::fabs(accumulator);
    }
    static constexpr double kErrorGain = 1.0;

    bool extra_guards_intact() const
    {
        return true;
    }

    template <typename Arch, int CtaM>
    static std::vector<Problem> problems()
    {
        return default_problems<Arch, CtaM>();
    }
};

// A rows x cols matrix of fp16 values in (-1, 1), rows `stride` elements apart, in a NaN-guarded
// device buffer; the padding between rows is NaN too.
inline std::unique_ptr<GuardedBuffer<half_t>> random_operand(const char* name, std::vector<half_t>& host,
                                                             std::size_t rows, std::size_t cols, std::size_t stride,
                                                             std::mt19937& rng)
{
    std::uniform_real_distribution<float> unit(-1.f, 1.f);
    std::unique_ptr<GuardedBuffer<half_t>> buffer = nan_guarded(name, rows * stride);
    buffer->fill_data_with_guard();
    host.assign(buffer->data(), buffer->data() + rows * stride);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < cols; ++j) {
            host[i * stride + j] = half_t(unit(rng));
        }
    }
    std::copy(host.begin(), host.end(), buffer->data());
    return buffer;
}

// fp64 twins of the output operations' functors, and the largest slope of each element-wise
// one (how far it may stretch an error of its input).
template <template <typename> class Op>
struct ReferenceFunctor;
template <>
struct ReferenceFunctor<cutlass::epilogue::thread::Identity> {
    static constexpr const char* kName = "Identity";
    static constexpr double kGain = 1.0;
    static double apply(double x)
    {
        return x;
    }
};
template <>
struct ReferenceFunctor<cutlass::epilogue::thread::SiLu> {
    static constexpr const char* kName = "SiLu";
    static constexpr double kGain = 1.1;
    static double apply(double x)
    {
        return x / (1 + std::exp(-x));
    }
};
template <>
struct ReferenceFunctor<cutlass::epilogue::thread::ReLu> {
    static constexpr const char* kName = "ReLu";
    static constexpr double kGain = 1.0;
    static double apply(double x)
    {
        return std::max(0.0, x);
    }
};
template <>
struct ReferenceFunctor<cutlass::plus> {
    static constexpr const char* kName = "plus";
    static double apply(double x, double residual)
    {
        return x + residual;
    }
};
template <>
struct ReferenceFunctor<cutlass::multiplies> {
    static constexpr const char* kName = "multiplies";
    static double apply(double x, double residual)
    {
        return x * residual;
    }
};

// The activation of each bias tag.
template <typename Tag>
struct BiasActivation;
template <>
struct BiasActivation<quorvane::EpilogueOpBias> : ReferenceFunctor<cutlass::epilogue::thread::Identity> {
    static constexpr const char* kName = "Bias";
};
template <>
struct BiasActivation<quorvane::EpilogueOpBiasReLU> : ReferenceFunctor<cutlass::epilogue::thread::ReLu> {
    static constexpr const char* kName = "BiasReLU";
};
template <>
struct BiasActivation<quorvane::EpilogueOpBiasSilu> : ReferenceFunctor<cutlass::epilogue::thread::SiLu> {
    static constexpr const char* kName = "BiasSilu";
};
template <>
struct BiasActivation<quorvane::EpilogueOpBiasQvGelu> {
    static constexpr const char* kName = "BiasQvGelu";
    static constexpr double kGain = 1.13;
    static double apply(double x)
    {
        return 0.5 * x * (1 + std::tanh(0.7978846 * (x + 0.044715 * x * x * x)));
    }
};

// The bias-and-activation GEMM: D = activation(accumulator + bias), the bias the C source with
// leading dimension 0 (one row for every output row) or at least n (an m x n matrix), or a null
// pointer counting as zeros. Under serial split-K the first slice adds the bias and only the last
// applies the activation.
template <typename EpilogueTag>
class WithBias {
public:
    using Tag = EpilogueTag;
    using Activation = BiasActivation<Tag>;
    static std::string name()
    {
        return Activation::kName;
    }

    template <typename WeightType, typename Arch, typename ThreadblockShape, typename WarpShape, int Stages>
    using Kernel = typename cutlass::gemm::kernel::MixedGemmKernelType<half_t, WeightType, Arch, Tag,
                                                                       ThreadblockShape, WarpShape, Stages>::type;
    template <typename GemmKernel>
    using Setup = quorvane::MixedGemmParamsSetup<GemmKernel>;

    WithBias(const Problem& p, std::mt19937& rng)
        : device_bias_(random_operand("bias", bias_, p.bias_stride ? std::size_t(p.m) : 1, std::size_t(p.n),
                                      p.bias_stride ? std::size_t(p.bias_stride) : std::size_t(p.n), rng)),
          bias_stride_(p.bias_stride),
          null_bias_(p.null_bias)
    {
    }

    template <typename GemmKernel>
    typename GemmKernel::Arguments arguments(Operands& op, int split_k) const
    {
        KernelOperands<GemmKernel> ref(op);
        using ElementC = typename GemmKernel::ElementC;
        using OutputOpParams = typename GemmKernel::EpilogueOutputOp::Params;
        ElementC* bias = null_bias_ ? nullptr : reinterpret_cast<ElementC*>(device_bias_->data());
        return typename GemmKernel::Arguments(cutlass::gemm::GemmUniversalMode::kGemm, {op.m, op.n, op.k}, ref.a,
                                              ref.b, ref.scales, {bias, bias_stride_}, ref.d, split_k,
                                              OutputOpParams(1.0f, 0.0f), nullptr, nullptr, nullptr, 0);
    }

    double output(double accumulator, int i, int j) const
    {
        return Activation::apply(accumulator + partial_offset(i, j));
    }
    // The bias is in every partial sum after the first slice's.
    double partial_offset(int i, int j) const
    {
        return null_bias_ ? 0.0 : double(float(bias_[std::size_t(i) * bias_stride_ + j]));
    }
    double epilogue_magnitude(double accumulator, int i, int j) const
    {
        const double x = accumulator + partial_offset(i, j);
        return std::fabs(x) + std::fabs(Activation::apply(x));
    }
    static constexpr double kErrorGain = Activation::kGain;

    bool extra_guards_intact() const
    {
        return device_bias_->intact();
    }

    // The default set, the single-row split-K problem with a null bias. The plain bias tag adds
    // a bias matrix over two tile rows: rows n apart, and rows n + 8 apart (NaN between them)
    // under serial split-K.
    template <typename Arch, int CtaM>
    static std::vector<Problem> problems()
    {
        std::vector<Problem> set = default_problems<Arch, CtaM>();
        set[1].null_bias = true;
        if (std::is_same<Tag, quorvane::EpilogueOpBias>::value) {
            set.push_back({CtaM + 3, 128, 128, 1, Weights::Random});
            set.back().bias_stride = 128;
            set.push_back({CtaM + 3, 128, 256, 2, Weights::Random});
            set.back().bias_stride = 136;
        }
        return set;
    }

private:
    std::vector<half_t> bias_;
    std::unique_ptr<GuardedBuffer<half_t>> device_bias_;
    int bias_stride_;
    bool null_bias_;
};

using Bias = WithBias<quorvane::EpilogueOpBias>;
using BiasReLU = WithBias<quorvane::EpilogueOpBiasReLU>;
using BiasSilu = WithBias<quorvane::EpilogueOpBiasSilu>;
using BiasQvGelu = WithBias<quorvane::EpilogueOpBiasQvGelu>;

// The fused residual GEMM: D = unary(binary(activation(accumulator + bias), residual)) in one
// K slice, the bias a broadcast row and the residual the C source; either may be null (zeros),
// and the residual may be D itself. With k = 0 the accumulator is 0.
template <template <typename> class ActivationOp, template <typename> class BinaryOp,
          template <typename> class UnaryOp>
class Residual {
public:
    using OutputOp = quorvane::ResidualBlockOutputOp<ActivationOp, BinaryOp, UnaryOp>;
    using Activation = ReferenceFunctor<ActivationOp>;
    using Binary = ReferenceFunctor<BinaryOp>;
    using Unary = ReferenceFunctor<UnaryOp>;

    template <typename WeightType, typename Arch, typename ThreadblockShape, typename WarpShape, int Stages>
    using Kernel =
        typename cutlass::gemm::kernel::MixedGemmResidualKernelType<half_t, WeightType, Arch, ThreadblockShape,
                                                                    WarpShape, OutputOp, Stages>::type;
    template <typename GemmKernel>
    using Setup = quorvane::MixedGemmParamsSetup<GemmKernel>;

    static std::string name()
    {
        return std::string("Residual ") + Activation::kName + " " + Binary::kName + " " + Unary::kName;
    }

    Residual(const Problem& p, std::mt19937& rng)
        : device_bias_(random_operand("bias", bias_, 1, std::size_t(p.n), std::size_t(p.n), rng)),
          device_residual_(
              random_operand("residual", residual_, std::size_t(p.m), std::size_t(p.n), std::size_t(p.n), rng)),
          n_(p.n),
          null_bias_(p.null_bias),
          in_place_(p.in_place),
          null_residual_(p.null_residual)
    {
    }

    // As the residual launcher fills it; in place, D starts as the residual.
    template <typename GemmKernel>
    typename GemmKernel::Arguments arguments(Operands& op, int split_k) const
    {
        typename GemmKernel::Arguments args;
        args.mode = cutlass::gemm::GemmUniversalMode::kGemm;
        args.problem_size = {op.m, op.n, op.k};
        args.batch_count = split_k;
        args.epilogue = typename OutputOp::Params(1.0f, 1.0f);
        args.ptr_A = op.device_a->data();
        args.ptr_B = op.device_b->data();
        args.ptr_scale = op.device_scales->data();
        if (in_place_) {
            std::copy(residual_.begin(), residual_.end(), op.device_d->data());
        }
        args.ptr_C = null_residual_ ? nullptr : in_place_ ? op.device_d->data() : device_residual_->data();
        args.ptr_D = op.device_d->data();
        args.ptr_Vector = null_bias_ ? nullptr : device_bias_->data();
        args.lda = op.k;
        args.ldb = int(quorvane::MixedGemmWeightOperand<typename GemmKernel::ElementB,
                                                        typename GemmKernel::ArchTag>::leading_dimension(op.n, op.k));
        args.ldc = op.n;
        args.ldd = op.n;
        return args;
    }

    double output(double accumulator, int i, int j) const
    {
        return Unary::apply(Binary::apply(Activation::apply(accumulator + bias(j)), residual(i, j)));
    }
    double epilogue_magnitude(double accumulator, int i, int j) const
    {
        const double x = accumulator + bias(j);
        return std::fabs(x) + std::fabs(Activation::apply(x))
            + std::fabs(Binary::apply(Activation::apply(x), residual(i, j)));
    }
    double partial_offset(int /*i*/, int /*j*/) const
    {
        return 0;
    }
    // The residual multiplies by at most 1.
    static constexpr double kErrorGain = Activation::kGain * Unary::kGain;

    bool extra_guards_intact() const
    {
        return device_bias_->intact() && device_residual_->intact();
    }

    // The default shapes in one K slice: with both operands, in place, and with a null bias; then
    // a null residual, and k = 0 (bias, activation and residual alone).
    template <typename Arch, int CtaM>
    static std::vector<Problem> problems()
    {
        std::vector<Problem> set = default_problems<Arch, CtaM>();
        for (Problem& p : set) {
            p.split_k = 1;
        }
        set[1].in_place = true;
        set[2].null_bias = true;
        set.push_back({CtaM / 2 + 1, 128, 128, 1, Weights::Random});
        set.back().null_residual = true;
        set.push_back({CtaM + 3, 192, 0, 1, Weights::Random});
        return set;
    }

private:
    double bias(int j) const
    {
        return null_bias_ ? 0.0 : double(float(bias_[j]));
    }
    double residual(int i, int j) const
    {
        return null_residual_ ? 0.0 : double(float(residual_[std::size_t(i) * n_ + j]));
    }

    std::vector<half_t> bias_, residual_;
    std::unique_ptr<GuardedBuffer<half_t>> device_bias_, device_residual_;
    int n_;
    bool null_bias_;
    bool in_place_;
    bool null_residual_;
};

// Registers a kernel entry with the simulated runtime once, as the real units do at load.
template <typename GemmKernel>
void register_kernel(const char* name)
{
    static const bool registered = [&] {
        static void** handle = __cudaRegisterFatBinary(nullptr);
        __cudaRegisterFunction(handle, reinterpret_cast<const char*>(&cutlass::Kernel<GemmKernel>),
                               const_cast<char*>(name), name, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        return true;
    }();
    (void)registered;
}

struct Report {
    double max_error = 0;
    double max_ratio = 0;              // largest error / tolerance
    qv_emulation::OutputSlope slope;   // of D against the reference
    unsigned held_first = 0;           // bit w: warp w is held in the first stretch of one of the blocks
};

// For the slope pooled over an instance's problems, and for each problem's own.
constexpr double kSlopeTolerance = 1.0 / 8192;
constexpr double kProblemSlopeTolerance = 1.0 / 4096;

template <typename Family, typename WeightType, typename Arch, int CtaM, int WarpM, int Stages>
struct EmulatedGemm {
    using ArchTag = Arch;
    static constexpr int kCtaM = CtaM;
    using ThreadblockShape = cutlass::gemm::GemmShape<CtaM, 128, 64>;
    using WarpShape = cutlass::gemm::GemmShape<WarpM, 32, 64>;
    using GemmKernel = typename Family::template Kernel<WeightType, Arch, ThreadblockShape, WarpShape, Stages>;
    using Setup = typename Family::template Setup<GemmKernel>;
    using SharedStorage = typename GemmKernel::SharedStorage;
    static_assert(GemmKernel::kThreadCount == 128, "the mixed GEMM kernels run 128 threads per block");
    static constexpr int kWarps = GemmKernel::kThreadCount / qv_emulation::kWarpSize;

    // The family's problems; if it splits K, then serial split-K over 2 x 2 output tiles, each of
    // which needs a semaphore of its own; then a one-signed problem of two full tiles, on which
    // the instance's slope rests.
    static std::vector<Problem> problems()
    {
        std::vector<Problem> set = Family::template problems<Arch, CtaM>();
        if (std::any_of(set.begin(), set.end(), [](const Problem& p) { return p.split_k > 1; })) {
            set.push_back({CtaM + 1, 256, 128, 2, Weights::Random});
        }
        set.push_back({CtaM, 256, 128, 1, Weights::OneSigned});
        return set;
    }

    static std::string name()
    {
        return Family::name() + (WeightFormat<WeightType>::kBits == 8 ? " int8 " : " int4 ") + "Sm"
            + std::to_string(Arch::kMinComputeCapability) + " " + std::to_string(CtaM) + "x128x64 stages "
            + std::to_string(Stages);
    }

    static Report run(const Problem& p, unsigned seed)
    {
        const std::string what = name() + ", " + describe(p);
        SCOPED_TRACE(what);
        const int sm = Arch::kMinComputeCapability;
        qvsim::reset();
        qvsim::useDevice(sm);
        // Only this problem's buffers are operands.
        qv_emulation::global_operands().clear();
        register_kernel<GemmKernel>(typeid(GemmKernel).name());

        std::mt19937 rng(seed);
        Operands op = make_operands<WeightType>(p, sm, rng);
        Family family(p, rng);
        const typename GemmKernel::Arguments args = family.template arguments<GemmKernel>(op, p.split_k);

        // The split-K semaphores, dirty until the set-up clears them.
        const typename Setup::Partition part = Setup::partition(args);
        const int64_t workspace_bytes = Setup::workspace_size(args, part);
        GuardedBuffer<uint8_t> workspace("split-K semaphores", std::size_t(std::max<int64_t>(workspace_bytes, 4)), 0x33,
                                         0x33);
        workspace.fill_data_with_guard();

        Setup setup;
        const cutlass::Status status = setup.initialize(args, workspace_bytes ? workspace.data() : nullptr, nullptr);
        if (status != cutlass::Status::kSuccess) {
            ADD_FAILURE() << "parameter set-up failed: " << cutlass::cutlassGetStatusString(status);
            return {};
        }
        const dim3 grid = setup.grid_shape();
        EXPECT_EQ(int(grid.z), p.split_k) << "K slices";

        const typename GemmKernel::Params& params = setup.params();
        const auto body = [&] {
            // What the device entry runs on a device of the kernel's architecture.
            GemmKernel kernel;
            kernel.template run_kernel<Arch>(params,
                                             *static_cast<SharedStorage*>(qv_emulation::dynamic_shared_memory()));
        };
        const auto after_block = [] { qv_emulation::check_no_copies_in_flight(); };
        qv_emulation::take_faults();
        // Without split-K the tiles run one after another. With it, a tile's K slices run at
        // once, the last first: a slice that does not wait for the one before it reads a D that
        // is not yet there.
        const dim3 block_dim(GemmKernel::kThreadCount);
        unsigned held_first = 0;
        // Tiles that share a semaphore never meet at it here, one tile after another: the launch
        // calls that a fault.
        const qv_emulation::SemaphoreLaunch launch;
        std::vector<uint3> tiles;
        for (unsigned x = 0; x < grid.x; ++x) {
            for (unsigned y = 0; y < grid.y; ++y) {
                for (unsigned z = 0; z < grid.z; ++z) {
                    held_first |= 1u << qv_emulation::first_held_warp(uint3{x, y, z}, grid, kWarps);
                }
                if (grid.z == 1) {
                    tiles.push_back(uint3{x, y, 0});
                    continue;
                }
                std::vector<uint3> slices;
                for (unsigned z = grid.z; z-- > 0;) {
                    slices.push_back(uint3{x, y, z});
                }
                qv_emulation::run_concurrent_blocks(slices, grid, block_dim, Setup::kSharedStorageBytes, body,
                                                    after_block);
            }
        }
        if (!tiles.empty()) {
            qv_emulation::run_blocks(tiles, grid, block_dim, Setup::kSharedStorageBytes, body, after_block);
        }
        for (const std::string& fault : qv_emulation::take_faults()) {
            ADD_FAILURE() << fault;
        }

        EXPECT_TRUE(op.device_a->intact() && op.device_b->intact() && op.device_scales->intact()
                    && workspace.intact() && family.extra_guards_intact())
            << "an input's guard zone changed";
        EXPECT_TRUE(op.device_d->intact()) << "written outside D";
        Report report = compare(op, family, int(grid.z), what);
        report.held_first = held_first;
        return report;
    }

    static Report compare(Operands& op, const Family& family, int slices, const std::string& what)
    {
        Report report;
        int wrong = 0;
        qv_emulation::OutputSlope& output_slope = report.slope;
        const half_t* d = op.device_d->data();
        for (int i = 0; i < op.m; ++i) {
            for (int j = 0; j < op.n; ++j) {
                double sum = 0, magnitude = 0;
                const double scale = double(float(op.scales[j]));
                for (int r = 0; r < op.k; ++r) {
                    const double term = double(float(op.a[std::size_t(i) * op.k + r])) * op.w[std::size_t(r) * op.n + j]
                        * scale;
                    sum += term;
                    magnitude += std::fabs(term);
                }
                const double expected = family.output(sum, i, j);
                const double tolerance = Family::kErrorGain
                        * (kHalfRounding * slices * (magnitude + std::fabs(family.partial_offset(i, j)))
                           + kFloatRounding * op.k * magnitude)
                    + kEpilogueRounding * family.epilogue_magnitude(sum, i, j) + kHalfRounding * std::fabs(expected)
                    + kFloatRounding;
                const double got = double(float(d[std::size_t(i) * op.n + j]));
                output_slope.add(got, expected);
                const double error = std::fabs(got - expected);
                if (!(error <= tolerance)) {
                    if (++wrong <= 5) {
                        ADD_FAILURE() << "D(" << i << ", " << j << ") = " << got << ", expected " << expected
                                      << " within " << tolerance;
                    }
                    continue;
                }
                report.max_error = std::max(report.max_error, error);
                report.max_ratio = std::max(report.max_ratio, error / tolerance);
            }
        }
        EXPECT_EQ(wrong, 0) << what << ": elements of D out of tolerance";
        // This problem's own slope, and its weight in the instance's pool.
        const double slope = output_slope.slope();
        EXPECT_LE(std::fabs(slope - 1), kProblemSlopeTolerance)
            << what << ": D is " << slope << " times the reference over the whole output";
        std::printf("[ emulated ] %s: max error %.3g (%.3f of tolerance), slope 1 %+.2g (%.2f of the problem's "
                    "tolerance), weight %.3g%s\n",
                    what.c_str(), report.max_error, report.max_ratio, slope - 1,
                    std::fabs(slope - 1) / kProblemSlopeTolerance, output_slope.expected_squared,
                    wrong ? ", WRONG" : "");
        return report;
    }
};

}  // namespace qv_gemm_emulation
