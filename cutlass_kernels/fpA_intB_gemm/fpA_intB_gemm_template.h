/*
 * Turns run-time values into template arguments, one per step, until a single
 * generic_mixed_gemm_kernelLauncher instance is left to call. gemm_fp16_int_bias_act builds a
 * runner and picks the path with or without bias; run_gemm then fixes the epilogue tag, checks the
 * sizes and has a configuration chosen. From there dispatch_to_arch picks the architecture,
 * dispatch_gemm_to_cutlass the tile shapes, and dispatch_gemm_config with dispatch_stages the
 * pipeline depth. The same chain serves both the occupancy callback and the final run, told apart
 * by the occupancy pointer. The runner's shared state is the SM version and multiprocessor count,
 * which its constructor reads before any dispatch. A value without a kernel ends in an exception,
 * not in a fallback.
 */
#pragma once

// The dispatch chain from run-time values (SM version, tile configuration, stage count) to one
// compiled launcher instance, and the runner's members. Everything is a template over the
// epilogue tag so that every GEMM path shares it; a unit instantiates it for its own tags.

#include <cuda_runtime_api.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "cutlass/arch/arch.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/activation_types.h"
#include "cutlass_kernels/cutlass_heuristic.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher.h"
#include "cutlass_kernels/fpA_intB_gemm/mixed_gemm_operand_checks.h"
#include "utils/cuda_utils.h"
#include "utils/logger.h"

namespace quorvane {

// Failure messages name these fixed paths, not the build tree's.
#define QV_GEMM_TEMPLATE_FILE "/build/source/cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_template"
// Goes to get_sm_version_at, while the path above goes to check and throwRuntimeError. The line
// numbers passed beside that path are literals too, so editing this header does not change the
// message text.
#define QV_GEMM_CUDA_UTILS_FILE "/build/source/./utils/cuda_utils"

// Stage counts without a kernel for this architecture (3 and 4 below Sm80).
template <typename T, typename WeightType, typename arch, typename EpilogueTag, typename ThreadblockShape,
          typename WarpShape, int Stages, typename Enable = void>
struct dispatch_stages {
    // Has the same signature as the specializations, because dispatch_gemm_config names all three
    // stage counts for every architecture and each of them must compile. A combination without a
    // kernel therefore becomes a run-time error, and no launcher is instantiated for it.
    static void dispatch(const T* A, const WeightType* B, const T* weight_scales, const T* biases, T* C, int m, int n,
                         int k, int bias_stride, CutlassGemmConfig gemm_config, char* workspace,
                         size_t workspace_bytes, cudaStream_t stream, int* occupancy = nullptr)
    {
        QV_LOG_TRACE_FUNCTION();
        // For Sm75 with three stages the text ends in "for arch 75 with stages set to 3".
        std::string err_msg = "Cutlass fpA_intB gemm. Not instantiates for arch "
                              + std::to_string(arch::kMinComputeCapability) + " with stages set to "
                              + std::to_string(Stages);
        throw std::runtime_error("[QV Error][dispatch_stages::dispatch] " + err_msg);
    }
};

// Two stages run on every architecture.
template <typename T, typename WeightType, typename arch, typename EpilogueTag, typename ThreadblockShape,
          typename WarpShape>
struct dispatch_stages<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, 2, void> {
    // This is a class specialization because C++ does not allow function templates to be partially
    // specialized. It also covers Sm80, where the deeper variant drops out since its condition
    // Stages > 2 is false for 2; without that condition the two would be ambiguous.
    static void dispatch(const T* A, const WeightType* B, const T* weight_scales, const T* biases, T* C, int m, int n,
                         int k, int bias_stride, CutlassGemmConfig gemm_config, char* workspace,
                         size_t workspace_bytes, cudaStream_t stream, int* occupancy = nullptr)
    {
        QV_LOG_TRACE_FUNCTION();
        generic_mixed_gemm_kernelLauncher<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, 2>(
            A, B, weight_scales, biases, C, m, n, k, bias_stride, gemm_config, workspace, workspace_bytes, stream,
            occupancy);
    }
};

// Deeper pipelines need the asynchronous copies of Sm80.
template <typename T, typename WeightType, typename EpilogueTag, typename ThreadblockShape, typename WarpShape,
          int Stages>
struct dispatch_stages<T, WeightType, cutlass::arch::Sm80, EpilogueTag, ThreadblockShape, WarpShape, Stages,
                       typename std::enable_if<(Stages > 2)>::type> {
    // Matches Sm80 with 3 or 4 stages as called from dispatch_gemm_config. The same counts on Sm70
    // or Sm75 match neither specialization and land in the throwing primary template.
    static void dispatch(const T* A, const WeightType* B, const T* weight_scales, const T* biases, T* C, int m, int n,
                         int k, int bias_stride, CutlassGemmConfig gemm_config, char* workspace,
                         size_t workspace_bytes, cudaStream_t stream, int* occupancy = nullptr)
    {
        QV_LOG_TRACE_FUNCTION();
        generic_mixed_gemm_kernelLauncher<T, WeightType, cutlass::arch::Sm80, EpilogueTag, ThreadblockShape,
                                          WarpShape, Stages>(A, B, weight_scales, biases, C, m, n, k, bias_stride,
                                                             gemm_config, workspace, workspace_bytes, stream,
                                                             occupancy);
    }
};

// By now the architecture and both tile shapes are types; only the stage count is still a run-time
// value. The switch makes it a constant, so adding a depth means adding a case here and having a
// dispatch_stages variant that launches it.
template <typename T, typename WeightType, typename arch, typename EpilogueTag, typename ThreadblockShape,
          typename WarpShape>
void dispatch_gemm_config(const T* A, const WeightType* B, const T* weight_scales, const T* biases, T* C, int m, int n,
                          int k, int bias_stride, CutlassGemmConfig gemm_config, char* workspace,
                          size_t workspace_bytes, cudaStream_t stream, int* occupancy = nullptr)
{
    QV_LOG_TRACE_FUNCTION();
    switch (gemm_config.stages) {
// The macro parameter is used both as the case label and as the template argument, so the two
// cannot drift apart. It is undefined again right after its last use.
#define QV_DISPATCH_STAGES_CASE(stages)                                                                                \
    case stages:                                                                                                       \
        dispatch_stages<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, stages>::dispatch(             \
            A, B, weight_scales, biases, C, m, n, k, bias_stride, gemm_config, workspace, workspace_bytes, stream,    \
            occupancy);                                                                                                \
        break;
        QV_DISPATCH_STAGES_CASE(2)
        QV_DISPATCH_STAGES_CASE(3)
        QV_DISPATCH_STAGES_CASE(4)
#undef QV_DISPATCH_STAGES_CASE
        default:
            // Reached for counts outside 2 to 4, such as 1 or 5. A count of 3 on Sm75 passes this
            // switch and is refused one step later by dispatch_stages, with a different message.
            std::string err_msg = "dispatch_gemm_config does not support stages " + std::to_string(gemm_config.stages);
            throw std::runtime_error("[QV Error][dispatch_gemm_config] " + err_msg);
    }
}

// The tile configurations that have kernels: name, CTA tile M x N x K, warp tile M x N x K.
#define QV_GEMM_TILE_CONFIGS(X)                                                                                        \
    X(Cta32x128x64_Warp32x32x64, 32, 128, 64, 32, 32, 64)                                                              \
    X(Cta64x128x64_Warp64x32x64, 64, 128, 64, 64, 32, 64)                                                              \
    X(Cta128x128x64_Warp128x32x64, 128, 128, 64, 128, 32, 64)

// Note the parameter order: here gemm_config comes after workspace_bytes, whereas dispatch_to_arch
// and dispatch_gemm_config take it before the workspace pointer. Only the tile_config field is
// read at this level; the whole configuration is passed on for its stage count.
template <typename T, typename WeightType, typename arch, typename EpilogueTag>
void dispatch_gemm_to_cutlass(const T* A, const WeightType* B, const T* weight_scales, const T* biases, T* C, int m,
                              int n, int k, int bias_stride, char* workspace, size_t workspace_bytes,
                              CutlassGemmConfig gemm_config, cudaStream_t stream, int* occupancy = nullptr)
{
    QV_LOG_TRACE_FUNCTION();
    switch (gemm_config.tile_config) {
// Expands one row of the tile table into a case whose six numbers become two GemmShape types. A
// new row thus adds a kernel shape here without touching the switch, provided that
// CutlassTileConfig has an enumerator of that name.
#define QV_DISPATCH_TILE_CASE(name, cta_m, cta_n, cta_k, warp_m, warp_n, warp_k)                                       \
    case CutlassTileConfig::name:                                                                                      \
        dispatch_gemm_config<T, WeightType, arch, EpilogueTag, cutlass::gemm::GemmShape<cta_m, cta_n, cta_k>,          \
                             cutlass::gemm::GemmShape<warp_m, warp_n, warp_k>>(                                        \
            A, B, weight_scales, biases, C, m, n, k, bias_stride, gemm_config, workspace, workspace_bytes, stream,    \
            occupancy);                                                                                                \
        break;
        // Each row gives four warps per block, for example (64/64) x (128/32) x (64/64) = 4, and 4
        // x 32 threads is the 128 that launch_mixed_gemm_kernel asserts. With three rows, one
        // epilogue tag needs 3 launcher instances on Sm70, 3 on Sm75 and 3 x 3 = 9 on Sm80, so 15
        // per weight type.
        QV_GEMM_TILE_CONFIGS(QV_DISPATCH_TILE_CASE)
#undef QV_DISPATCH_TILE_CASE
        case CutlassTileConfig::Undefined:
            throw std::runtime_error("[QV Error][fpA_intB][dispatch_gemm_to_cutlass] gemm config undefined.");
        // Choosing a shape is run_gemm's job, done before this step. Code that enters the chain
        // directly has to pass a concrete tile configuration.
        case CutlassTileConfig::SetByHeuristic:
            throw std::runtime_error(
                "[QV Error][fpA_intB][dispatch_gemm_to_cutlass] gemm config should have already been set by "
                "heuristic.");
        // Catches tile configurations that exist in the enum but have no row in
        // QV_GEMM_TILE_CONFIGS, as well as values outside the enum.
        default:
            throw std::runtime_error(
                "[QV Error][fpA_intB][dispatch_gemm_to_cutlass] Config is invalid for mixed type GEMM.");
    }
}

// Records the properties of the device that is current at construction. They are not read again in
// the members below, so a runner has to be used with the device it was built under.
template <typename T, typename WeightType>
CutlassFpAIntBGemmRunner<T, WeightType>::CutlassFpAIntBGemmRunner()
{
    QV_LOG_TRACE_FUNCTION();
    int device = -1;
    // Must come before the attribute query, which needs the device index. The call's own text, the
    // path and the number are passed along for the failure message.
    check(cudaGetDevice(&device), "cudaGetDevice(&device)", QV_GEMM_TEMPLATE_FILE, 394);
    sm_version = get_sm_version_at(QV_GEMM_CUDA_UTILS_FILE);
    check(cudaDeviceGetAttribute(&multiprocessor_count, cudaDevAttrMultiProcessorCount, device),
          "cudaDeviceGetAttribute(&multiprocessor_count, cudaDevAttrMultiProcessorCount, device)",
          QV_GEMM_TEMPLATE_FILE, 396);
}

// Only traces: the workspace and the stream are arguments of each call and are not kept by the
// members here, so there is nothing of the caller's to release.
template <typename T, typename WeightType>
CutlassFpAIntBGemmRunner<T, WeightType>::~CutlassFpAIntBGemmRunner()
{
    QV_LOG_TRACE_FUNCTION();
}

template <typename T, typename WeightType>
template <typename EpilogueTag>
void CutlassFpAIntBGemmRunner<T, WeightType>::dispatch_to_arch(const T* A, const WeightType* B,
                                                               const T* weight_scales, const T* biases, T* C, int m,
                                                               int n, int k, int bias_stride,
                                                               CutlassGemmConfig gemm_config, char* workspace_ptr,
                                                               const size_t workspace_bytes, cudaStream_t stream,
                                                               int* occupancy)
{
    QV_LOG_TRACE_FUNCTION();
    // The ranges are half open and map a whole generation to one set of kernels: an sm_version of
    // 72 uses Sm70, 75 uses Sm75 and 86 uses Sm80. Anything below 70, or from 90 upwards, reaches
    // the exception at the end.
    if (sm_version >= 70 && sm_version < 75) {
        dispatch_gemm_to_cutlass<T, WeightType, cutlass::arch::Sm70, EpilogueTag>(
            A, B, weight_scales, biases, C, m, n, k, bias_stride, workspace_ptr, workspace_bytes, gemm_config, stream,
            occupancy);
    }
    else if (sm_version >= 75 && sm_version < 80) {
        dispatch_gemm_to_cutlass<T, WeightType, cutlass::arch::Sm75, EpilogueTag>(
            A, B, weight_scales, biases, C, m, n, k, bias_stride, workspace_ptr, workspace_bytes, gemm_config, stream,
            occupancy);
    }
    else if (sm_version >= 80 && sm_version < 90) {
        dispatch_gemm_to_cutlass<T, WeightType, cutlass::arch::Sm80, EpilogueTag>(
            A, B, weight_scales, biases, C, m, n, k, bias_stride, workspace_ptr, workspace_bytes, gemm_config, stream,
            occupancy);
    }
    else {
        throw std::runtime_error(
            "[QV Error][CutlassFpAIntBGemmRunner][GEMM Dispatch] Arch unsupported for CUTLASS mixed type GEMM");
    }
}

// Works in two passes over one dispatch chain: first a configuration is chosen with the help of a
// callback, then the problem is run with it. Zero extents pass the size check; only negative ones
// are refused here.
template <typename T, typename WeightType>
template <typename EpilogueTag>
void CutlassFpAIntBGemmRunner<T, WeightType>::run_gemm(const T* A, const WeightType* B, const T* weight_scales,
                                                       const T* biases, T* C, int m, int n, int k, int bias_stride,
                                                       char* workspace_ptr, const size_t workspace_bytes,
                                                       cudaStream_t stream)
{
    QV_LOG_TRACE_FUNCTION();
    // A negative size has no kernel grid, and a negative bias stride would read before `biases`;
    // refuse them before any query or arithmetic.
    check_mixed_gemm_problem(m, n, k, 1, bias_stride);

    // The architecture, the multiprocessor count, the problem size and the workspace size all
    // enter the choice, so the same problem may get another configuration on another device.
    CutlassGemmConfig const chosen_config = choose_config_by_occupancy(
        sm_version, multiprocessor_count, m, n, k, workspace_bytes, [&](CutlassGemmConfig config, int* occupancy) {
            // Sends the candidate through the same template chain as the real run, with the same
            // epilogue tag, so it resolves to the launcher instance that would run it. The
            // occupancy pointer is forwarded unchanged down to that launcher.
            dispatch_to_arch<EpilogueTag>(A, B, weight_scales, biases, C, m, n, k, bias_stride, config, workspace_ptr,
                                          workspace_bytes, stream, occupancy);
        });

    // The null occupancy pointer is what sets this call apart from those made through the
    // callback.
    dispatch_to_arch<EpilogueTag>(A, B, weight_scales, biases, C, m, n, k, bias_stride, chosen_config, workspace_ptr,
                                  workspace_bytes, stream, nullptr);
}

template <typename T, typename WeightType>
void CutlassFpAIntBGemmRunner<T, WeightType>::gemm(const T* A, const WeightType* B, const T* weight_scales, T* C,
                                                   int m, int n, int k, char* workspace_ptr,
                                                   const size_t workspace_bytes, cudaStream_t stream)
{
    QV_LOG_TRACE_FUNCTION();
    // The stride of 0 goes with the null bias pointer and satisfies both the sign check and the
    // multiple-of-8 test for fp16 operands.
    run_gemm<EpilogueOpNoBias>(A, B, weight_scales, nullptr, C, m, n, k, 0, workspace_ptr, workspace_bytes, stream);
}

// Maps the run-time activation to an epilogue tag, since the activation is compiled into the
// kernel. An unsupported activation is reported before run_gemm is entered, hence before the sizes
// are checked.
template <typename T, typename WeightType>
void CutlassFpAIntBGemmRunner<T, WeightType>::gemm_bias_act(const T* A, const WeightType* B, const T* weight_scales,
                                                            const T* biases, T* C, int m, int n, int k,
                                                            int bias_stride, ActivationType activation_type,
                                                            char* workspace_ptr, const size_t workspace_bytes,
                                                            cudaStream_t stream)
{
    QV_LOG_TRACE_FUNCTION();
    switch (activation_type) {
#define QV_BIAS_ACT_CASE(activation, EpilogueTag)                                                                      \
    case ActivationType::activation:                                                                                   \
        run_gemm<EpilogueTag>(A, B, weight_scales, biases, C, m, n, k, bias_stride, workspace_ptr, workspace_bytes,    \
                              stream);                                                                                 \
        break;
        // Each tag listed here also needs its line in QV_GEMM_RUNNER_INSTANCES, which explicitly
        // instantiates run_gemm and dispatch_to_arch for it.
        QV_BIAS_ACT_CASE(Gelu, EpilogueOpBiasQvGelu)
        QV_BIAS_ACT_CASE(Relu, EpilogueOpBiasReLU)
        QV_BIAS_ACT_CASE(Silu, EpilogueOpBiasSilu)
        QV_BIAS_ACT_CASE(Identity, EpilogueOpBias)
#undef QV_BIAS_ACT_CASE
        case ActivationType::GeGLU:
        // The three gated kinds share one refusal, kept apart from the message for an invalid
        // activation.
        case ActivationType::ReGLU:
        case ActivationType::SwiGLU:
            throwRuntimeError(QV_GEMM_TEMPLATE_FILE, 530, "Fused gated activations not supported");
        case ActivationType::Invalid:
            throwRuntimeError(QV_GEMM_TEMPLATE_FILE, 526, "Activation type for fpA_intB must be valid.");
        default:
            throwRuntimeError(QV_GEMM_TEMPLATE_FILE, 533, "Invalid activation type.");
    }
}

// Entry for fp16 activations with integer weights. For example, "no activation, null biases" runs
// the plain epilogue, "no activation, biases given" runs EpilogueOpBias, and a named activation
// selects its own tag.
template <typename WeightType>
void gemm_fp16_int_bias_act(cutlass::half_t const* A, WeightType const* B, cutlass::half_t const* weight_scales,
                            cutlass::half_t const* biases, cutlass::half_t* C, std::optional<std::string> activation,
                            int m, int n, int k, int bias_stride, char* workspace_ptr, size_t workspace_bytes,
                            cudaStream_t stream)
{
    // One runner per call, built before anything is looked at; it is gone also when a step throws.
    CutlassFpAIntBGemmRunner<cutlass::half_t, WeightType> runner;
    if (activation.has_value()) {
        // A named activation takes the bias path whether or not there are biases: a null C
        // source counts as zeros.
        runner.gemm_bias_act(A, B, weight_scales, biases, C, m, n, k, bias_stride, get_activation(*activation),
                             workspace_ptr, workspace_bytes, stream);
    }
    else if (biases == nullptr) {
        // bias_stride is dropped on this path: gemm passes 0 in its place, so even a negative
        // value from the caller is not refused here.
        runner.gemm(A, B, weight_scales, C, m, n, k, workspace_ptr, workspace_bytes, stream);
    }
    else {
        // Identity selects EpilogueOpBias, so the bias takes part without one of the Gelu, Relu or
        // Silu tags.
        runner.gemm_bias_act(A, B, weight_scales, biases, C, m, n, k, bias_stride, ActivationType::Identity,
                             workspace_ptr, workspace_bytes, stream);
    }
}

}  // namespace quorvane

// Explicit instances of the runner's tag templates for one weight type and epilogue tag; each
// GEMM path's unit expands it for the tags it serves.
#define QV_GEMM_RUNNER_TAG_INSTANCES(WeightType_, EpilogueTag_)                                                       \
    template void quorvane::CutlassFpAIntBGemmRunner<cutlass::half_t, WeightType_>::run_gemm<EpilogueTag_>(          \
        const cutlass::half_t*, const WeightType_*, const cutlass::half_t*, const cutlass::half_t*, cutlass::half_t*, \
        int, int, int, int, char*, const size_t, cudaStream_t);                                                     \
    template void quorvane::CutlassFpAIntBGemmRunner<cutlass::half_t, WeightType_>::dispatch_to_arch<EpilogueTag_>(  \
        const cutlass::half_t*, const WeightType_*, const cutlass::half_t*, const cutlass::half_t*, cutlass::half_t*, \
        int, int, int, int, quorvane::CutlassGemmConfig, char*, const size_t, cudaStream_t, int*);

// The runner's tag templates for the plain GEMM and the four bias tags, and the exported entry
// of one weight width.
#define QV_GEMM_RUNNER_INSTANCES(WeightType_)                                                                         \
    template class quorvane::CutlassFpAIntBGemmRunner<cutlass::half_t, WeightType_>;                                \
    QV_GEMM_RUNNER_TAG_INSTANCES(WeightType_, quorvane::EpilogueOpNoBias)                                            \
    QV_GEMM_RUNNER_TAG_INSTANCES(WeightType_, quorvane::EpilogueOpBias)                                              \
    QV_GEMM_RUNNER_TAG_INSTANCES(WeightType_, quorvane::EpilogueOpBiasReLU)                                          \
    QV_GEMM_RUNNER_TAG_INSTANCES(WeightType_, quorvane::EpilogueOpBiasQvGelu)                                        \
    QV_GEMM_RUNNER_TAG_INSTANCES(WeightType_, quorvane::EpilogueOpBiasSilu)                                          \
    template void quorvane::gemm_fp16_int_bias_act<WeightType_>(                                                      \
        cutlass::half_t const*, WeightType_ const*, cutlass::half_t const*, cutlass::half_t const*, cutlass::half_t*, \
        std::optional<std::string>, int, int, int, int, char*, size_t, cudaStream_t);
