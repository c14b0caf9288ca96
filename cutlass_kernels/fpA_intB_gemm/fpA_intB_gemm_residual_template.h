#pragma once

// The fused residual GEMM's way from the runner to one compiled launcher instance: the
// configuration is chosen on the plain (no-bias) kernels, whose mainloop and shared memory the
// residual kernels share; the three operation names, the tile and the stage count then select
// the instance. Nothing on this path writes a trace of its own.

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "cutlass/arch/arch.h"
#include "cutlass/epilogue/thread/activation.h"
#include "cutlass/functional.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/epilogue_tags.h"
#include "cutlass_kernels/cutlass_heuristic.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher.h"
#include "cutlass_kernels/fpA_intB_gemm/mixed_gemm_operand_checks.h"

namespace quorvane {

// The launcher of the chosen tile (3: 32 rows, 5: 64 rows, any other: 128 rows) and stage count
// (3 or 4 on Sm80, else 2) for one output operation. No value is refused.
template <typename T, typename WeightType, typename arch>
struct ResidualConfigDispatch {
    template <template <typename> class Activation, template <typename> class BinaryOp,
              template <typename> class UnaryOp>
    static void run(CutlassGemmConfig gemm_config, const T* A, const WeightType* B, const T* weight_scales,
                    const T* biases, const T* residual, T* C, int m, int n, int k, char* workspace,
                    size_t workspace_bytes, cudaStream_t stream)
    {
        using EpilogueOp = ResidualBlockOutputOp<Activation, BinaryOp, UnaryOp>;
        switch (gemm_config.tile_config) {
#define QV_RESIDUAL_TILE_CASE(tile, cta_m)                                                                            \
    case CutlassTileConfig::tile:                                                                                     \
        to_stages<cutlass::gemm::GemmShape<cta_m, 128, 64>, cutlass::gemm::GemmShape<cta_m, 32, 64>, EpilogueOp>(   \
            gemm_config.stages, A, B, weight_scales, biases, residual, C, m, n, k, workspace, workspace_bytes,      \
            stream);                                                                                                  \
        break;
            QV_RESIDUAL_TILE_CASE(Cta32x128x64_Warp32x32x64, 32)
            QV_RESIDUAL_TILE_CASE(Cta64x128x64_Warp64x32x64, 64)
#undef QV_RESIDUAL_TILE_CASE
            default:
                to_stages<cutlass::gemm::GemmShape<128, 128, 64>, cutlass::gemm::GemmShape<128, 32, 64>, EpilogueOp>(
                    gemm_config.stages, A, B, weight_scales, biases, residual, C, m, n, k, workspace,
                    workspace_bytes, stream);
        }
    }

    template <typename ThreadblockShape, typename WarpShape, typename EpilogueOp>
    static void to_stages(int stages, const T* A, const WeightType* B, const T* weight_scales, const T* biases,
                          const T* residual, T* C, int m, int n, int k, char* workspace, size_t workspace_bytes,
                          cudaStream_t stream)
    {
        // Deeper pipelines need the asynchronous copies of Sm80.
        if constexpr (std::is_same<arch, cutlass::arch::Sm80>::value) {
            if (stages == 3) {
                launch<ThreadblockShape, WarpShape, EpilogueOp, 3>(A, B, weight_scales, biases, residual, C, m, n, k,
                                                                   workspace, workspace_bytes, stream);
                return;
            }
            if (stages == 4) {
                launch<ThreadblockShape, WarpShape, EpilogueOp, 4>(A, B, weight_scales, biases, residual, C, m, n, k,
                                                                   workspace, workspace_bytes, stream);
                return;
            }
        }
        launch<ThreadblockShape, WarpShape, EpilogueOp, 2>(A, B, weight_scales, biases, residual, C, m, n, k,
                                                           workspace, workspace_bytes, stream);
    }

    template <typename ThreadblockShape, typename WarpShape, typename EpilogueOp, int Stages>
    static void launch(const T* A, const WeightType* B, const T* weight_scales, const T* biases, const T* residual,
                       T* C, int m, int n, int k, char* workspace, size_t workspace_bytes, cudaStream_t stream)
    {
        dispatch_gemm_residual<T, WeightType, arch, ThreadblockShape, WarpShape, EpilogueOp, Stages>(
            A, B, weight_scales, biases, residual, C, m, n, k, workspace, workspace_bytes, stream);
    }
};

// The binary operation ("plus" or "multiply"), then the unary one ("identity" or "relu"): exact,
// case-sensitive names; Next::run<Activation, BinaryOp, UnaryOp>(args...) for a valid pair.
template <template <typename> class Activation, template <typename> class BinaryOp, typename Next,
          typename... Args>
void select_residual_unary_op(const std::string& unary_op, Args&&... args)
{
    if (unary_op == "identity") {
        Next::template run<Activation, BinaryOp, cutlass::epilogue::thread::Identity>(std::forward<Args>(args)...);
    }
    else if (unary_op == "relu") {
        Next::template run<Activation, BinaryOp, cutlass::epilogue::thread::ReLu>(std::forward<Args>(args)...);
    }
    else {
        throw std::runtime_error("[QV Error][Unsupported unary op after residual block] " + unary_op);
    }
}

template <template <typename> class Activation, typename Next, typename... Args>
void select_residual_binary_op(const std::string& binary_op, const std::string& unary_op, Args&&... args)
{
    if (binary_op == "plus") {
        select_residual_unary_op<Activation, cutlass::plus, Next>(unary_op, std::forward<Args>(args)...);
    }
    else if (binary_op == "multiply") {
        select_residual_unary_op<Activation, cutlass::multiplies, Next>(unary_op, std::forward<Args>(args)...);
    }
    else {
        throw std::runtime_error("[QV Error][Unsupported binary op for residual block] " + binary_op);
    }
}

// The activation: "identity", or SiLu for "silu" and the empty string; any other name is refused
// rather than taken for SiLu. Next::run<Activation>(args...) for a valid name.
template <typename Next, typename... Args>
void select_residual_activation(const std::string& activation, Args&&... args)
{
    if (activation == "identity") {
        Next::template run<cutlass::epilogue::thread::Identity>(std::forward<Args>(args)...);
    }
    else if (activation == "silu" || activation.empty()) {
        Next::template run<cutlass::epilogue::thread::SiLu>(std::forward<Args>(args)...);
    }
    else {
        throw std::runtime_error("[QV Error][Unsupported activation for residual block] " + activation);
    }
}

// The Volta dispatchers, one per activation: the binary and unary names, then the tile, of a
// 2-stage Sm70 launcher. Of the configuration only the tile is read.
template <typename T, typename WeightType, typename arch, template <typename> class ActivationOp>
void dispatch_gemm_residual(CutlassGemmConfig gemm_config, const T* A, const WeightType* B, const T* weight_scales,
                            const T* biases, const T* residual, T* C, int m, int n, int k,
                            const std::string& binary_op, const std::string& unary_op, char* workspace,
                            size_t workspace_bytes, cudaStream_t stream)
{
    static_assert(std::is_same<arch, cutlass::arch::Sm70>::value, "only Volta dispatches the names this late");
    select_residual_binary_op<ActivationOp, ResidualConfigDispatch<T, WeightType, arch>>(
        binary_op, unary_op, gemm_config, A, B, weight_scales, biases, residual, C, m, n, k, workspace,
        workspace_bytes, stream);
}

// After the activation: the names and the configuration on Turing and Ampere, the Volta
// dispatcher of that activation on Sm70.
template <typename T, typename WeightType, typename arch>
struct ResidualNamesDispatch {
    template <template <typename> class Activation>
    static void run(const std::string& binary_op, const std::string& unary_op, CutlassGemmConfig gemm_config,
                    const T* A, const WeightType* B, const T* weight_scales, const T* biases, const T* residual, T* C,
                    int m, int n, int k, char* workspace, size_t workspace_bytes, cudaStream_t stream)
    {
        if constexpr (std::is_same<arch, cutlass::arch::Sm70>::value) {
            dispatch_gemm_residual<T, WeightType, arch, Activation>(gemm_config, A, B, weight_scales, biases,
                                                                    residual, C, m, n, k, binary_op, unary_op,
                                                                    workspace, workspace_bytes, stream);
        }
        else {
            select_residual_binary_op<Activation, ResidualConfigDispatch<T, WeightType, arch>>(
                binary_op, unary_op, gemm_config, A, B, weight_scales, biases, residual, C, m, n, k, workspace,
                workspace_bytes, stream);
        }
    }
};

// The epilogue reads each residual element and writes C in tiles that run in any order, so a C
// that overlaps the residual other than exactly (in place, element for element) would overwrite
// residual values that another tile has yet to read. Extents of m x n fp16 values in 64 bits,
// compared as distances so that no address sum can wrap; m and n are not negative.
template <typename T>
void check_residual_output_overlap(const T* residual, const T* C, int m, int n)
{
    if (residual == nullptr || C == nullptr || residual == C) {
        return;
    }
    uint64_t const bytes = uint64_t(m) * uint64_t(n) * sizeof(T);
    uintptr_t const c = reinterpret_cast<uintptr_t>(C);
    uintptr_t const r = reinterpret_cast<uintptr_t>(residual);
    uint64_t const distance = c > r ? c - r : r - c;
    if (distance < bytes) {
        throw std::runtime_error("[QV Error][Output overlaps residual block] C must be residual itself or lie apart "
                                 "from it, but C starts "
                                 + std::to_string(distance) + (c > r ? " bytes after" : " bytes before")
                                 + " residual and each holds m x n = " + std::to_string(m) + " x "
                                 + std::to_string(n) + " fp16 values");
    }
}

template <typename T, typename WeightType>
void CutlassFpAIntBGemmRunner<T, WeightType>::gemm_bias_act_residual(
    const T* A, const WeightType* B, const T* weight_scales, const T* biases, const T* residual, T* C, int m, int n,
    int k, const std::string& activation, const std::string& binary_op, const std::string& unary_op,
    char* workspace_ptr, const size_t workspace_bytes, cudaStream_t stream)
{
    // A negative size has no kernel grid, and a C that partly overlaps the residual races with
    // its reads; both are refused before any query, for every width and architecture.
    check_mixed_gemm_problem(m, n, k);
    check_residual_output_overlap(residual, C, m, n);

    // The residual is not needed to measure the plain kernels.
    CutlassGemmConfig const chosen_config = choose_config_by_occupancy(
        sm_version, multiprocessor_count, m, n, k, workspace_bytes, [&](CutlassGemmConfig config, int* occupancy) {
            dispatch_to_arch<EpilogueOpNoBias>(A, B, weight_scales, biases, C, m, n, k, 0, config, workspace_ptr,
                                               workspace_bytes, stream, occupancy);
        });

    // Only the tile and the stage count are used: the residual kernels cover K in one slice,
    // whatever split factor the workspace allowed.
    auto const select = [&](auto names_dispatch) {
        using Names = decltype(names_dispatch);
        select_residual_activation<Names>(activation, binary_op, unary_op, chosen_config, A, B, weight_scales, biases,
                                          residual, C, m, n, k, workspace_ptr, workspace_bytes, stream);
    };
    if (sm_version >= 80 && sm_version < 90) {
        select(ResidualNamesDispatch<T, WeightType, cutlass::arch::Sm80>{});
    }
    else if (sm_version >= 75 && sm_version < 80) {
        select(ResidualNamesDispatch<T, WeightType, cutlass::arch::Sm75>{});
    }
    else if (sm_version == 70) {
        select(ResidualNamesDispatch<T, WeightType, cutlass::arch::Sm70>{});
    }
    else {
        throw std::runtime_error("[QV Error][Unsupported SM] " + std::to_string(sm_version));
    }
}

template <typename WeightType>
void gemm_fp16_int_bias_act_residual(const cutlass::half_t* A, const WeightType* B,
                                     const cutlass::half_t* weight_scales, const cutlass::half_t* biases,
                                     const cutlass::half_t* residual, cutlass::half_t* C, const std::string& activation,
                                     const std::string& binary_op, const std::string& unary_op, int m, int n, int k,
                                     char* workspace, size_t workspace_bytes, cudaStream_t stream)
{
    // One runner per call: the device is read afresh and the runner is gone also when the call throws.
    CutlassFpAIntBGemmRunner<cutlass::half_t, WeightType> runner;
    runner.gemm_bias_act_residual(A, B, weight_scales, biases, residual, C, m, n, k, activation, binary_op, unary_op,
                                  workspace, workspace_bytes, stream);
}

}  // namespace quorvane

// The residual member and the exported entry of one weight type.
#define QV_GEMM_RESIDUAL_INSTANCES(WeightType_)                                                                       \
    template void quorvane::CutlassFpAIntBGemmRunner<cutlass::half_t, WeightType_>::gemm_bias_act_residual(          \
        const cutlass::half_t*, const WeightType_*, const cutlass::half_t*, const cutlass::half_t*,                  \
        const cutlass::half_t*, cutlass::half_t*, int, int, int, const std::string&, const std::string&,             \
        const std::string&, char*, const size_t, cudaStream_t);                                                      \
    template void quorvane::gemm_fp16_int_bias_act_residual<WeightType_>(                                            \
        const cutlass::half_t*, const WeightType_*, const cutlass::half_t*, const cutlass::half_t*,                  \
        const cutlass::half_t*, cutlass::half_t*, const std::string&, const std::string&, const std::string&, int,  \
        int, int, char*, size_t, cudaStream_t);
