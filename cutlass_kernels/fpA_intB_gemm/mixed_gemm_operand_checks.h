#pragma once

// The checks every mixed GEMM launcher makes before it sets up a kernel, and the form of its
// failure messages: "[QV Error][fpA_intB Runner] " + a step text + a CUTLASS status text.

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "cutlass/arch/arch.h"
#include "cutlass/cutlass.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_types.h"

namespace quorvane {

// How a kernel reads the preprocessed weights. Sm70 reads the row-major k x n matrix; Sm75 and
// Sm80 read the column-interleaved one, 16 bits of weights per stored column group.
template <typename WeightType, typename arch>
struct MixedGemmWeightOperand {
    static constexpr int kBits = cutlass::sizeof_bits<WeightType>::value;
    static constexpr bool kInterleaved = !std::is_same<arch, cutlass::arch::Sm70>::value;
    static constexpr int kColumnsInterleaved = 16 / kBits;
    // The address (in bytes) and the leading dimension (in elements) of B are multiples of this.
    static constexpr int kAlignment = kInterleaved ? 128 / kBits : 8;
    // The interleaved kernels step through K in whole 64-element CTA tiles.
    static constexpr bool kRequiresWholeKTiles = kInterleaved;

    static int64_t leading_dimension(int n, int k)
    {
        return kInterleaved ? int64_t(k) * kColumnsInterleaved : int64_t(n);
    }
};

namespace mixed_gemm_launcher_detail {

[[noreturn]] inline void throw_status(char const* what, cutlass::Status status)
{
    throw std::runtime_error(std::string("[QV Error][fpA_intB Runner] ") + what
                             + cutlass::cutlassGetStatusString(status));
}

inline bool is_aligned(void const* ptr, uintptr_t bytes)
{
    return reinterpret_cast<uintptr_t>(ptr) % bytes == 0;
}

}  // namespace mixed_gemm_launcher_detail

constexpr char kMixedGemmProblemStep[] = "fpA_intB cutlass kernel will fail for params. Error: ";

// Negative extents, or a split factor below one, describe no grid, and a negative bias stride
// would make the kernel read before the bias: refused before any division by the split factor,
// any workspace arithmetic and any CUDA call.
inline void check_mixed_gemm_problem(int m, int n, int k, int split_k_factor = 1, int bias_stride = 0)
{
    if (m < 0 || n < 0 || k < 0 || split_k_factor < 1 || bias_stride < 0) {
        mixed_gemm_launcher_detail::throw_status(kMixedGemmProblemStep, cutlass::Status::kErrorInvalidProblem);
    }
}

// The launch grid's y and z extents, which hold the column tiles and the K slices.
constexpr int kMixedGemmMaxGridTiles = 65535;

// The launch grid holds at most kMixedGemmMaxGridTiles column tiles and K slices (`valid` false:
// the K slice size overflows an int).
inline void check_mixed_gemm_grid(bool valid, cutlass::gemm::GemmCoord const& tiles)
{
    if (!valid
        || (static_cast<uint32_t>(tiles.n()) | static_cast<uint32_t>(tiles.k()))
            > static_cast<uint32_t>(kMixedGemmMaxGridTiles)) {
        mixed_gemm_launcher_detail::throw_status(kMixedGemmProblemStep, cutlass::Status::kErrorInvalidProblem);
    }
}

// Every fp16 operand (A, the scales, the bias or C source, the residual, the output) moves 16
// bytes at a time and B moves by its own access width, so each must start on such a boundary
// and n, k, the bias stride and B's leading dimension must be whole accesses; anything else is
// refused with "Error Misaligned Operand". A null operand passes this test; whether it may be
// null is check_mixed_gemm_required_operands' question.
template <typename WeightType, typename arch, typename T>
void check_mixed_gemm_operands(T const* A, WeightType const* B, std::initializer_list<T const*> other_fp16_operands,
                               int n, int k, int bias_stride)
{
    namespace detail = mixed_gemm_launcher_detail;
    using WeightOperand = MixedGemmWeightOperand<WeightType, arch>;
    constexpr uintptr_t kVectorBytes = 16;
    constexpr int kVectorElements = int(kVectorBytes / sizeof(T));

    bool aligned = detail::is_aligned(A, kVectorBytes) && detail::is_aligned(B, WeightOperand::kAlignment)
        && k % kVectorElements == 0 && bias_stride % kVectorElements == 0 && n % kVectorElements == 0
        && WeightOperand::leading_dimension(n, k) % WeightOperand::kAlignment == 0;
    for (T const* operand : other_fp16_operands) {
        aligned = aligned && detail::is_aligned(operand, kVectorBytes);
    }
    if (!aligned) {
        detail::throw_status(kMixedGemmProblemStep, cutlass::Status::kErrorMisalignedOperand);
    }
}

// The mainloop reads A, B and the scales whenever K is not empty, and the epilogue writes the
// output whenever it has elements: a null one of these is refused with "Error Invalid Problem".
// The bias or C source and the residual may be null; the kernels then take them as zeros.
template <typename T, typename WeightType>
void check_mixed_gemm_required_operands(T const* A, WeightType const* B, T const* weight_scales, T const* output,
                                        int m, int n, int k)
{
    bool const null_input = k > 0 && (A == nullptr || B == nullptr || weight_scales == nullptr);
    bool const null_output = m > 0 && n > 0 && output == nullptr;
    if (null_input || null_output) {
        mixed_gemm_launcher_detail::throw_status(kMixedGemmProblemStep, cutlass::Status::kErrorInvalidProblem);
    }
}

}  // namespace quorvane
