/*
 * Connects PyTorch tensors to the torch-free GEMM and quantization routines. The two GEMM
 * operators reduce their tensors to plain descriptions, have those checked, and then pass raw
 * pointers, the checked m, n and k, and the current CUDA stream to the runner. The device guard
 * must come before the stream lookup, because the current stream belongs to the current device.
 * The two quantization operators take CPU tensors, validate them in place and write into newly
 * allocated CPU tensors.
 */
#include "cutlass_kernels/fpA_intB_gemm_wrapper.h"

#include <ATen/ATen.h>
#include <c10/cuda/CUDAException.h>
#include <c10/cuda/CUDAGuard.h>
#include <c10/cuda/CUDAStream.h>
#include <cuda_fp16.h>

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "utils/cuda_utils.h"
#include "utils/torch_utils.h"

namespace {

constexpr const char* kWrapperFile = "/build/source/cutlass_kernels/fpA_intB_gemm_wrapper";

// Dtypes other than fp16 and int8 collapse into Other, so a check can refuse them but not tell
// them apart. The sizes are copied, but data is borrowed from the tensor, so the description must
// not outlive the tensor's storage.
quorvane::TensorInfo describe(const at::Tensor& tensor)
{
    using DType = quorvane::TensorInfo::DType;
    quorvane::TensorInfo info;
    switch (tensor.scalar_type()) {
    case at::kHalf: info.dtype = DType::Half; break;
    case at::kChar: info.dtype = DType::Int8; break;
    default: info.dtype = DType::Other; break;
    }
    info.is_cuda = tensor.is_cuda();
    info.device = tensor.is_cuda() ? tensor.get_device() : -1;
    info.contiguous = tensor.is_contiguous();
    info.sizes = tensor.sizes().vec();
    info.data = tensor.const_data_ptr();
    info.element_size = static_cast<int64_t>(tensor.element_size());
    return info;
}

// Runs torch-free code, reporting its refusals as PyTorch check failures.
template <typename Call>
auto checked(const char* function, int line, Call&& call) -> decltype(call())
{
    // Only OperatorArgumentError is translated; other exceptions pass through unchanged.
    // torchCheckFail throws, so no value is needed after the catch, and returning call() directly
    // also works for the void lambdas that launch the runner.
    try {
        return call();
    }
    catch (const quorvane::OperatorArgumentError& error) {
        ::c10::detail::torchCheckFail(function, kWrapperFile, line, error.what());
    }
}

}  // namespace

at::Tensor w8_a16_gemm_forward_cuda(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale)
{
    // The check runs before the device switch and the allocation, so a refused call leaves nothing
    // behind. __func__ is evaluated outside the lambda and therefore names the operator in the
    // report.
    const quorvane::W8A16GemmShape shape = checked(__func__, __LINE__, [&] {
        return quorvane::check_w8_a16_gemm(describe(input), describe(weight), describe(scale));
    });
    const c10::cuda::CUDAGuard device_guard(input.device());
    // The output takes its dtype and device from input; its contents are uninitialized until the
    // runner writes them.
    at::Tensor output = at::empty(shape.output_sizes, input.options());
    // An empty product, as torch.matmul gives it: no launch and no CUDA call.
    if (shape.empty()) {
        return output;
    }
    // Launching on PyTorch's current stream orders the kernel after work already queued there,
    // such as whatever produces input.
    checked(__func__, __LINE__, [&] {
        quorvane::run_w8_a16_gemm(input.const_data_ptr(), weight.const_data_ptr(), scale.const_data_ptr(),
                                  output.mutable_data_ptr(), shape.m, shape.n, shape.k,
                                  c10::cuda::getCurrentCUDAStream().stream());
    });
    // The batched GEMV does not check its launch; a failed one must not return as a result.
    C10_CUDA_KERNEL_LAUNCH_CHECK();
    return output;
}

at::Tensor w8_a16_gemm_forward_cuda_(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale,
                                     at::Tensor& output, int64_t m, int64_t n, int64_t k)
{
    // The caller's m, n and k serve only this check; the launch below uses the values of the
    // returned shape.
    const quorvane::W8A16GemmShape shape = checked(__func__, __LINE__, [&] {
        return quorvane::check_w8_a16_gemm_out(describe(input), describe(weight), describe(scale), describe(output), m,
                                               n, k);
    });
    // An empty product leaves the output as it is.
    if (shape.empty()) {
        return output;
    }
    const c10::cuda::CUDAGuard device_guard(input.device());
    checked(__func__, __LINE__, [&] {
        quorvane::run_w8_a16_gemm_out(input.const_data_ptr(), weight.const_data_ptr(), scale.const_data_ptr(),
                                      output.mutable_data_ptr(), shape.m, shape.n, shape.k,
                                      c10::cuda::getCurrentCUDAStream().stream());
    });
    // This reads the thread's last CUDA error, so a launch that failed without throwing still
    // raises here.
    C10_CUDA_KERNEL_LAUNCH_CHECK();
    return output;
}

namespace {

// Quantizes the E slices of [E, K, N] one by one: each is its own K x N weight matrix with
// its own re-layout.
template <typename T>
void quantize_slices(const at::Tensor& weight, at::Tensor& processed, at::Tensor& unprocessed, at::Tensor& scales,
                     int64_t slices, size_t rows, size_t cols, size_t row_bytes, quorvane::QuantType quant_type)
{
    using Element = std::conditional_t<std::is_same_v<T, at::Half>, __half, float>;
    // The typed accessor requires the tensor's dtype to match T, so the caller must choose T from
    // the weight's dtype. The cast then only renames the 16-bit half type to CUDA's own.
    const auto* weight_data = reinterpret_cast<const Element*>(weight.const_data_ptr<T>());
    auto* scale_data = reinterpret_cast<Element*>(scales.mutable_data_ptr<T>());
    int8_t* processed_data = processed.mutable_data_ptr<int8_t>();
    int8_t* unprocessed_data = unprocessed.mutable_data_ptr<int8_t>();
    const std::vector<size_t> shape{rows, cols};
    for (int64_t e = 0; e < slices; ++e) {
        // Quantized offsets count bytes, while weight and scale offsets count elements. With 4
        // rows, 6 columns and 3 bytes per row, slice 1 starts at byte 12, weight element 24 and
        // scale element 6.
        const size_t bytes_offset = size_t(e) * rows * row_bytes;
        quorvane::symmetric_quantize<Element, Element>(processed_data + bytes_offset, unprocessed_data + bytes_offset,
                                                       scale_data + size_t(e) * cols,
                                                       weight_data + size_t(e) * rows * cols, shape, quant_type);
    }
}

}  // namespace

std::vector<at::Tensor> symmetric_quantize_last_axis_of_tensor(const at::Tensor& origin_weight,
                                                               c10::ScalarType quant_type,
                                                               bool return_unprocessed_quantized_tensor)
{
    constexpr const char* kFunction = "symmetric_quantize_last_axis_of_tensor";
    QV_TORCH_CHECK_AT(origin_weight.device().is_cpu(), kFunction, kWrapperFile, 33, "weight must be a CPU tensor");
    QV_TORCH_CHECK_AT(origin_weight.is_contiguous(), kFunction, kWrapperFile, 34, "weight must be contiguous");
    // This also rules out a zero in any dimension, so slices, rows and cols are at least 1 below.
    QV_TORCH_CHECK_AT(origin_weight.numel() > 0, kFunction, kWrapperFile, 35, "weight should not be empty tensor");
    QV_TORCH_CHECK_AT(origin_weight.dim() == 2 || origin_weight.dim() == 3, kFunction, kWrapperFile, 36,
                      "Invalid dim. The dim of weight should be 2 or 3");
    const at::ScalarType dtype = origin_weight.scalar_type();
    QV_TORCH_CHECK_AT(dtype == at::kHalf || dtype == at::kFloat, kFunction, kWrapperFile, 39,
                      "Invalid datatype. Weight must be FP16 or FP32");
    QV_TORCH_CHECK_AT(quant_type == at::ScalarType::Char || quant_type == at::ScalarType::QUInt4x2, kFunction,
                      kWrapperFile, 40, "Must be int4 or int8 quantization");

    const quorvane::QuantType qv_quant_type = quorvane::get_qv_quant_type(quant_type);
    const bool is_3d = origin_weight.dim() == 3;
    // A 2-D weight is treated as a single slice, so both ranks share one loop.
    const int64_t slices = is_3d ? origin_weight.size(0) : 1;
    const int64_t rows = origin_weight.size(-2);
    const int64_t cols = origin_weight.size(-1);
    const int64_t bits = quorvane::get_bits_in_quant_type(qv_quant_type);
    // Bytes per quantized row: 256 columns take 256 bytes at 8 bits and 128 at 4 bits.
    const int64_t row_bytes = (cols * bits) / 8;

    // The last dimension counts bytes, not weights, because packed int4 is also stored in an int8
    // tensor.
    const std::vector<int64_t> quantized_shape =
        is_3d ? std::vector<int64_t>{slices, rows, row_bytes} : std::vector<int64_t>{rows, row_bytes};
    const std::vector<int64_t> scale_shape = is_3d ? std::vector<int64_t>{slices, cols} : std::vector<int64_t>{cols};

    at::Tensor unprocessed = at::empty(quantized_shape, at::TensorOptions().dtype(at::kChar).device(at::kCPU));
    at::Tensor processed = at::empty_like(unprocessed);
    // Scales keep the weight's dtype, one per column and slice.
    at::Tensor scales = at::empty(scale_shape, at::TensorOptions().dtype(dtype).device(at::kCPU));

    // The dtype check above leaves only fp16 for the else branch.
    if (dtype == at::kFloat) {
        quantize_slices<float>(origin_weight, processed, unprocessed, scales, slices, rows, cols, row_bytes,
                               qv_quant_type);
    }
    else {
        quantize_slices<at::Half>(origin_weight, processed, unprocessed, scales, slices, rows, cols, row_bytes,
                                  qv_quant_type);
    }

    // The flag shifts positions: processed is at index 0 without it and at index 1 with it.
    if (return_unprocessed_quantized_tensor) {
        return {unprocessed, processed, scales};
    }
    return {processed, scales};
}

at::Tensor preprocess_weights_cuda(const at::Tensor& origin_weight, bool is_int4)
{
    constexpr const char* kFunction = "preprocess_weights_cuda";
    QV_TORCH_CHECK_AT(origin_weight.device().is_cpu(), kFunction, kWrapperFile, 112,
                      "origin_weight must be a CPU tensor");
    // Only a whole contiguous int8 matrix is read as the byte buffer it describes.
    QV_TORCH_CHECK_AT(origin_weight.scalar_type() == at::kChar, kFunction, kWrapperFile, 113,
                      "origin_weight must be an int8 tensor, got ", origin_weight.scalar_type());
    // Stacked 3-D weights are refused here, unlike in the quantizer.
    QV_TORCH_CHECK_AT(origin_weight.dim() == 2, kFunction, kWrapperFile, 114,
                      "origin_weight must be 2-D [K, N] (or [K, N/2] packed int4), got ", origin_weight.dim(), "-D");
    QV_TORCH_CHECK_AT(origin_weight.is_contiguous(), kFunction, kWrapperFile, 115, "origin_weight must be contiguous");

    at::Tensor out = at::empty_like(origin_weight);
    const size_t rows = origin_weight.size(-2);
    const size_t row_bytes = origin_weight.size(-1);
    // Columns count weights, not bytes: a packed int4 row of 128 bytes holds 256 columns.
    const size_t cols = is_int4 ? 2 * row_bytes : row_bytes;
    // The layout depends on this version, so the result belongs to that GPU architecture although
    // the tensor stays on the CPU.
    const int sm_version = quorvane::get_sm_version();
    quorvane::preprocess_weights(out.mutable_data_ptr<int8_t>(), origin_weight.const_data_ptr<int8_t>(), rows, cols,
                                 is_int4, sm_version);
    return out;
}
