// Selection of the batched GEMV's launch instance from a WeightOnlyParams record.

#include "weight_only_gemv/kernelLauncher.h"

#include "weight_only_gemv/kernel_launch_instances.h"

#include <stdexcept>

namespace kelvory {
namespace kernels {

namespace {

// Shared by both batch switches, so per-channel and group-wise records report a row count outside
// 1 to 4 with the same text.
[[noreturn]] void throw_unsupported_batch()
{
    throw std::runtime_error("Weight only cuda kernel only supported bs <= 4");
}

// Turns the runtime row count into the Batch template argument. The block shape follows from width
// and batch: Int4b with m = 1 gets 1 column group and 192 threads, with m = 4 it gets 4 column
// groups and 256 threads.
template <WeightOnlyQuantType QType>
void select_per_channel_batch(const WeightOnlyParams& params, cudaStream_t stream)
{
    switch (params.m) {
        case 1: PerChannelGemvLauncher<QType, 1>::run(params, stream); break;
        case 2: PerChannelGemvLauncher<QType, 2>::run(params, stream); break;
        case 3: PerChannelGemvLauncher<QType, 3>::run(params, stream); break;
        case 4: PerChannelGemvLauncher<QType, 4>::run(params, stream); break;
        default: throw_unsupported_batch();
    }
}

}  // namespace

// Last step of the group-wise selection: null tests on the optional vectors become the
// HasAuxVector1 and HasAuxVector3 arguments. The launcher template only declares run(), so the
// types named here have to be among the instances listed by QV_GEMV_UNIT_INSTANCES.
template <WeightOnlyQuantType QType, typename ScaleTag, int ColumnsPerBlock, int Batch, int ThreadsPerBlock>
void select_activation(const WeightOnlyParams& params, cudaStream_t stream)
{
    if (params.activation_kind != 2) {
        throw std::runtime_error("Use unsupported activation");
    }
    // aux_vector_2 has no template argument in the launcher, so a bias does not affect the choice
    // made here.
    const bool aux1 = params.aux_vector_1 != nullptr;
    const bool aux3 = params.aux_vector_3 != nullptr;
    if (aux1 && aux3) {
        WeightOnlyBatchedGemvKernelLauncher<QType, ScaleTag, IdentityActivation, true, true, ColumnsPerBlock, Batch,
                                            ThreadsPerBlock>::run(params, stream);
    } else if (aux1) {
        WeightOnlyBatchedGemvKernelLauncher<QType, ScaleTag, IdentityActivation, true, false, ColumnsPerBlock, Batch,
                                            ThreadsPerBlock>::run(params, stream);
    } else if (aux3) {
        WeightOnlyBatchedGemvKernelLauncher<QType, ScaleTag, IdentityActivation, false, true, ColumnsPerBlock, Batch,
                                            ThreadsPerBlock>::run(params, stream);
    } else {
        WeightOnlyBatchedGemvKernelLauncher<QType, ScaleTag, IdentityActivation, false, false, ColumnsPerBlock, Batch,
                                            ThreadsPerBlock>::run(params, stream);
    }
}

template <typename ScaleTag, int ColumnsPerBlock, int Batch, int ThreadsPerBlock>
void select_quant_type(const WeightOnlyParams& params, cudaStream_t stream)
{
    // An unknown width throws here, unlike on the per-channel path, which returns without
    // launching.
    switch (params.quant_type) {
        case static_cast<int>(WeightOnlyQuantType::Int4b):
            select_activation<WeightOnlyQuantType::Int4b, ScaleTag, ColumnsPerBlock, Batch, ThreadsPerBlock>(params,
                                                                                                             stream);
            break;
        case static_cast<int>(WeightOnlyQuantType::Int8b):
            select_activation<WeightOnlyQuantType::Int8b, ScaleTag, ColumnsPerBlock, Batch, ThreadsPerBlock>(params,
                                                                                                             stream);
            break;
        default: throw std::runtime_error("Unknown QuantType");
    }
}

template <int ColumnsPerBlock, int Batch, int ThreadsPerBlock>
void select_groupwise_weight_only(const WeightOnlyParams& params, cudaStream_t stream)
{
    // weight_only_batched_gemv_launcher comes here only with GroupWise records, so on that path
    // this test does not throw.
    if (params.granularity != static_cast<int>(WeightOnlyGranularity::GroupWise)) {
        throw std::runtime_error("Only support groupwise weight only for gs=64/128");
    }
    // The scale tag needs the group size as a compile-time constant, and WeightOnlyGroupWise
    // asserts 64 or 128; a record with 32 ends in the default branch.
    switch (params.group_size) {
        case 64:
            select_quant_type<WeightOnlyGroupWise<64>, ColumnsPerBlock, Batch, ThreadsPerBlock>(params, stream);
            break;
        case 128:
            select_quant_type<WeightOnlyGroupWise<128>, ColumnsPerBlock, Batch, ThreadsPerBlock>(params, stream);
            break;
        default: throw std::runtime_error("Only support groupwise weight only for gs=64/128");
    }
}

namespace {

// The group-wise block shape depends on the batch alone: 2 column groups throughout, with 256
// threads for 1 or 2 rows and 128 threads for 3 or 4.
template <int Batch>
void select_groupwise_batch(const WeightOnlyParams& params, cudaStream_t stream)
{
    select_groupwise_weight_only<GroupWiseBlockShape<Batch>::kColumnsPerBlock, Batch,
                                 GroupWiseBlockShape<Batch>::kThreadsPerBlock>(params, stream);
}

}  // namespace

// Resolves the record into one launcher type. Group-wise checks run in the order row count, group
// size, width, activation, and the first failure decides the exception. For example, m = 3,
// group_size = 128, quant_type = 0 and activation_kind = 2, with aux_vector_1 set and aux_vector_3
// null, run the Int4b launcher with flags true and false and 128 threads per block.
void weight_only_batched_gemv_launcher(const WeightOnlyParams& params, cudaStream_t stream)
{
    if (params.granularity == static_cast<int>(WeightOnlyGranularity::PerChannel)) {
        // Int4b is 0 and Int8b is 1 here, the reverse of quorvane::QuantType, so a value cast from
        // that enum would select the other width.
        if (params.quant_type == static_cast<int>(WeightOnlyQuantType::Int4b)) {
            select_per_channel_batch<WeightOnlyQuantType::Int4b>(params, stream);
        } else if (params.quant_type == static_cast<int>(WeightOnlyQuantType::Int8b)) {
            select_per_channel_batch<WeightOnlyQuantType::Int8b>(params, stream);
        }
        // Any other width has no kernel: nothing to launch.
    } else if (params.granularity == static_cast<int>(WeightOnlyGranularity::GroupWise)) {
        switch (params.m) {
            case 1: select_groupwise_batch<1>(params, stream); break;
            case 2: select_groupwise_batch<2>(params, stream); break;
            case 3: select_groupwise_batch<3>(params, stream); break;
            case 4: select_groupwise_batch<4>(params, stream); break;
            default: throw_unsupported_batch();
        }
    }
    // Any other granularity has no kernel: nothing to launch.
}

}  // namespace kernels
}  // namespace kelvory
