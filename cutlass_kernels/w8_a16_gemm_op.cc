#include "cutlass_kernels/w8_a16_gemm_op.h"

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <utility>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"

namespace quorvane {

int64_t TensorInfo::numel() const
{
    int64_t count = 1;
    for (int64_t size : sizes) {
        count *= size;
    }
    return count;
}

namespace {

template <typename... Args>
void require(bool condition, Args&&... message)
{
    if (!condition) {
        std::ostringstream text;
        (text << ... << std::forward<Args>(message));
        throw OperatorArgumentError(text.str());
    }
}

std::string sizes_text(const std::vector<int64_t>& sizes)
{
    std::string text = "[";
    for (size_t i = 0; i < sizes.size(); ++i) {
        text += (i ? ", " : "") + std::to_string(sizes[i]);
    }
    return text + "]";
}

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// The device name used in messages, e.g. "cuda:0".
std::string device_text(int device)
{
    return "cuda:" + std::to_string(device);
}

void check_on_input_device(const char* name, const TensorInfo& tensor, const TensorInfo& input)
{
    require(tensor.is_cuda && tensor.device == input.device, name, " must be on the input's device (",
            device_text(input.device), ")");
}

}  // namespace

W8A16GemmShape check_w8_a16_gemm(const TensorInfo& input, const TensorInfo& weight, const TensorInfo& scale)
{
    const size_t input_dim = input.sizes.size();
    require(input.dtype == TensorInfo::DType::Half, "input must be an fp16 tensor");
    require(input.is_cuda, "input must be a CUDA tensor");
    require(input.contiguous, "input must be contiguous");
    require(input_dim == 2 || input_dim == 3, "input must be 2-D [m, k] or 3-D [b, s, k], got ", input_dim,
            "-D ", sizes_text(input.sizes));

    int64_t m = input.sizes[0];
    if (input_dim == 3) {
        require(!__builtin_mul_overflow(input.sizes[0], input.sizes[1], &m), "input rows b*s overflow, input ",
                sizes_text(input.sizes));
    }
    const int64_t k = input.sizes.back();

    require(weight.dtype == TensorInfo::DType::Int8, "weight must be an int8 tensor");
    require(weight.sizes.size() == 2, "weight must be 2-D [k, n], got ", weight.sizes.size(), "-D ",
            sizes_text(weight.sizes));
    require(weight.contiguous, "weight must be contiguous");
    check_on_input_device("weight", weight, input);
    require(weight.sizes[0] == k, "weight must have k = ", k, " rows (the input's last size), got ",
            sizes_text(weight.sizes));
    const int64_t n = weight.sizes[1];

    require(scale.dtype == TensorInfo::DType::Half, "scale must be an fp16 tensor");
    check_on_input_device("scale", scale, input);
    require(scale.contiguous, "scale must be contiguous");
    require(scale.numel() == n, "scale must hold n = ", n, " values (one per weight column), got ", scale.numel());

    require(m <= kInt32Max && n <= kInt32Max && k <= kInt32Max, "m, n and k must fit in 32 bits, got m = ", m,
            ", n = ", n, ", k = ", k);
    require(n % 8 == 0, "n must be a multiple of 8, got n = ", n);

    W8A16GemmShape shape;
    shape.m = static_cast<int>(m);
    shape.n = static_cast<int>(n);
    shape.k = static_cast<int>(k);
    if (input_dim == 2) {
        shape.output_sizes = {m, n};
    }
    else {
        shape.output_sizes = {input.sizes[0], input.sizes[1], n};
    }
    return shape;
}

W8A16GemmShape check_w8_a16_gemm_out(const TensorInfo& input, const TensorInfo& weight, const TensorInfo& scale,
                                     const TensorInfo& output, int64_t m, int64_t n, int64_t k)
{
    W8A16GemmShape shape = check_w8_a16_gemm(input, weight, scale);

    require(output.dtype == TensorInfo::DType::Half, "output must be an fp16 tensor");
    check_on_input_device("output", output, input);
    require(output.contiguous, "output must be contiguous");
    require(m == shape.m, "m must equal the input's rows (", shape.m, "), got m = ", m);
    require(n == shape.n, "n must equal the weight's columns (", shape.n, "), got n = ", n);
    require(k == shape.k, "k must equal the input's last size (", shape.k, "), got k = ", k);
    const int64_t needed = int64_t(shape.m) * shape.n;
    require(output.numel() >= needed, "output must have room for m x n = ", needed, " values, got ",
            sizes_text(output.sizes));

    shape.output_sizes = output.sizes;
    return shape;
}

kelvory::kernels::WeightOnlyParams make_w8_a16_gemv_params(const void* input, const void* weight, const void* scale,
                                                           void* output, int m, int n, int k)
{
    using namespace kelvory::kernels;
    WeightOnlyParams params{};
    params.weight = static_cast<const uint8_t*>(weight);
    params.weight_scales = static_cast<const __half*>(scale);
    params.aux_vector_1 = nullptr;
    params.input = static_cast<const __half*>(input);
    params.aux_vector_2 = nullptr;
    params.aux_vector_3 = nullptr;
    params.output = static_cast<__half*>(output);
    params.m = m;
    params.n = n;
    params.k = k;
    params.group_size = 0;
    params.quant_type = static_cast<int32_t>(WeightOnlyQuantType::Int8b);
    params.granularity = static_cast<int32_t>(WeightOnlyGranularity::PerChannel);
    params.activation_kind = 2;  // identity
    params.activation_dtype = 0;  // fp16
    return params;
}

void run_w8_a16_gemm(const void* input, const void* weight, const void* scale, void* output, int m, int n, int k,
                     cudaStream_t stream)
{
    if (m > 4) {
        run_w8_a16_gemm_out(input, weight, scale, output, m, n, k, stream);
        return;
    }
    const kelvory::kernels::WeightOnlyParams params = make_w8_a16_gemv_params(input, weight, scale, output, m, n, k);
    kelvory::kernels::weight_only_batched_gemv_launcher(params, stream);
}

void run_w8_a16_gemm_out(const void* input, const void* weight, const void* scale, void* output, int m, int n, int k,
                         cudaStream_t stream)
{
    // The operators pass no workspace, which keeps split-K off.
    gemm_fp16_int(static_cast<const cutlass::half_t*>(input), static_cast<const unsigned char*>(weight),
                  static_cast<const cutlass::half_t*>(scale), static_cast<cutlass::half_t*>(output), m, n, k,
                  nullptr, 0, stream);
}

}  // namespace quorvane

int getWorkspaceSize(const int m, const int n, const int k)
{
    const int tiles_m = (m + 31) / 32;
    const int tiles_n = (n + 127) / 128;
    return tiles_m * tiles_n * 28;
}
