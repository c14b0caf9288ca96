/*
 * Checks the operands of an fp16-by-int8 matrix product and launches it as a batched GEMV for up
 * to four rows or as a tiled GEMM for more. The check functions look only at tensor descriptions
 * and return the sizes as ints. The run functions take raw pointers and those sizes without
 * comparing them with any tensor, so the checks belong before them; they test alignment, device, n
 * and k themselves. Refusals are thrown as OperatorArgumentError before a kernel or memset is
 * issued. Empty products return at once, and k = 0 writes zeros instead of launching a kernel.
 */
#include "cutlass_kernels/w8_a16_gemm_op.h"

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <utility>

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"
#include "cutlass_kernels/fpA_intB_gemm/mixed_gemm_operand_checks.h"
#include "utils/cuda_utils.h"

namespace quorvane {

// The product starts at 1, so a tensor without sizes counts as one value, while a single zero size
// makes the count 0.
int64_t TensorInfo::numel() const
{
    int64_t count = 1;
    for (int64_t size : sizes) {
        count *= size;
    }
    return count;
}

int64_t TensorInfo::bytes() const
{
    return numel() * element_size;
}

namespace {

// Every tile of the tiled GEMM is 128 columns wide, so its grid holds n up to this.
constexpr int kTiledGemmTileColumns = 128;
constexpr int kTiledGemmMaxN = kMixedGemmMaxGridTiles * kTiledGemmTileColumns;

// The message arguments are evaluated at every call, even when the condition holds; only joining
// them into text waits for a failure.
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

// A host tensor gets the same message as one on another GPU.
void check_on_input_device(const char* name, const TensorInfo& tensor, const TensorInfo& input)
{
    require(tensor.is_cuda && tensor.device == input.device, name, " must be on the input's device (",
            device_text(input.device), ")");
}

// The kernel writes the output while it still reads the other operands.
void check_no_overlap(const TensorInfo& output, const char* name, const TensorInfo& operand)
{
    const auto begin = [](const TensorInfo& t) { return reinterpret_cast<uintptr_t>(t.data); };
    // The ranges are half-open, so a buffer that starts at the very byte where another ends is
    // accepted. An empty tensor has no bytes to share, whatever its address.
    const bool overlap = output.bytes() > 0 && operand.bytes() > 0 && begin(output) < begin(operand) + operand.bytes()
                         && begin(operand) < begin(output) + output.bytes();
    require(!overlap, "output must not share memory with ", name, ": the kernel would read what it writes");
}

// "SM 8.6" for 86.
std::string sm_text(int sm_version)
{
    return "SM " + std::to_string(sm_version / 10) + "." + std::to_string(sm_version % 10);
}

// Every kernel moves its operands 16 bytes at a time.
constexpr uintptr_t kOperandAlignment = 16;

void check_aligned(const char* name, const void* data)
{
    const uintptr_t offset = reinterpret_cast<uintptr_t>(data) % kOperandAlignment;
    require(offset == 0, name, " must be 16-byte aligned, as the kernels read and write 16 bytes at a time, but its data "
            "starts ", offset, " bytes past a 16-byte boundary (a slice of a larger tensor can; clone() it)");
}

// The zero product of k = 0 in the output's first m x n values.
void write_zeros(void* output, int m, int n, cudaStream_t stream)
{
    // Widening before the multiplication keeps large products exact: 1048576 x 4096 values are
    // 2^32, beyond int. The memset goes to the caller's stream, so it stays in order with the work
    // queued there.
    check(cudaMemsetAsync(output, 0, size_t(m) * size_t(n) * sizeof(__half), stream),
          "cudaMemsetAsync(output, 0, m * n * sizeof(__half), stream)", "/build/source/cutlass_kernels/w8_a16_gemm_op",
          __LINE__);
}

// Everything a non-empty call checks and does before its path's launch; false when k = 0 has
// already been served.
bool prepare_launch(W8A16GemmPath path, const void* input, const void* weight, const void* scale, void* output, int m,
                    int n, int k, cudaStream_t stream)
{
    // Alignment needs only the pointers, so it is settled before the SM version is queried.
    check_aligned("input", input);
    check_aligned("weight", weight);
    check_aligned("scale", scale);
    check_aligned("output", output);
    check_w8_a16_gemm_device(path, get_sm_version(), n, k);
    // The device rules have already run, so k = 0 on a device the path does not support is
    // refused, not zeroed.
    if (k == 0) {
        write_zeros(output, m, n, stream);
        return false;
    }
    return true;
}

}  // namespace

// The order matters: the rank is settled before sizes are indexed, and k and n are read before
// weight and scale are compared with them. The message names the first rule that fails.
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
        // The builtin reports a product that does not fit 64 bits, so a wrapped m cannot slip past
        // the 32-bit limit below. For [3, 7, 1024] it stores m = 21.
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
    // Only the count matters, so a scale of shape [256, 1] serves n = 256 as well as [256] does.
    require(scale.numel() == n, "scale must hold n = ", n, " values (one per weight column), got ", scale.numel());

    // Has to precede the casts to int below, which cannot represent a size such as 2147483648.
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
    // The caller's sizes are compared as 64-bit values, so a negative or oversized one is refused
    // here and never narrowed.
    require(m == shape.m, "m must equal the input's rows (", shape.m, "), got m = ", m);
    require(n == shape.n, "n must equal the weight's columns (", shape.n, "), got n = ", n);
    require(k == shape.k, "k must equal the input's last size (", shape.k, "), got k = ", k);
    // The kernel writes m rows of n values one after another: an output of rows must have
    // rows n wide. A 1-D buffer, or one with more rows than m, only needs the room.
    require(output.sizes.size() < 2 || output.sizes.back() == shape.n, "output must be 1-D or have n = ", shape.n,
            " values in its last dimension, got ", sizes_text(output.sizes));
    const int64_t needed = int64_t(shape.m) * shape.n;
    require(output.numel() >= needed, "output must have room for m x n = ", needed, " values, got ",
            sizes_text(output.sizes));
    // The first overlap found is the one reported: an output that touches both weight and scale is
    // refused with weight's name.
    check_no_overlap(output, "input", input);
    check_no_overlap(output, "weight", weight);
    check_no_overlap(output, "scale", scale);

    // The output keeps its own shape: a [64, 256] buffer used for m = 6 is returned as [64, 256].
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

void check_w8_a16_gemm_device(W8A16GemmPath path, int sm_version, int n, int k)
{
    const bool gemv = path == W8A16GemmPath::Gemv;
    // Machine code for 7.0, 7.5, 8.0, 8.6 and 9.0, no PTX: a device runs the image of its
    // own major version not newer than itself. The GEMM kernels compute up to 8.9.
    const int newest = gemv ? 99 : 89;
    require(sm_version >= 70 && sm_version <= newest,
            gemv ? "the batched GEMV (1 to 4 rows) runs on SM 7.0 to 9.x"
                 : "the tiled GEMM (more than 4 rows, and every w8_a16_gemm_ call) runs on SM 7.0 to 8.9",
            ", but the input's device is ", sm_text(sm_version),
            sm_version < 70 || sm_version > 99 ? ", for which the module has no machine code" : "");
    // k = 0 is served by a memset, without a grid.
    require(gemv || k == 0 || n <= kTiledGemmMaxN, "n must be at most ", kTiledGemmMaxN,
            " for the tiled GEMM (more than 4 rows, and every w8_a16_gemm_ call), whose grid holds ",
            kMixedGemmMaxGridTiles, " tiles of ", kTiledGemmTileColumns, " columns, got n = ", n);
    // k = 0 passes here as well and is left to the caller to serve.
    if (k % 64 == 0) {
        return;
    }
    // From here on k is not a multiple of 64. On SM 8.0, k = 96 is refused for both paths; on SM
    // 7.0 it passes this line, and the next check then lets only the GEMV have it.
    require(sm_version < 75, "k must be a multiple of 64 on ", sm_text(sm_version),
            ", whose weight layout holds k in whole tiles of 64 rows, got k = ", k);
    require(gemv, "k must be a multiple of 64 for the tiled GEMM (more than 4 rows, and every w8_a16_gemm_ call) on ",
            sm_text(sm_version), ", got k = ", k);
}

void run_w8_a16_gemm(const void* input, const void* weight, const void* scale, void* output, int m, int n, int k,
                     cudaStream_t stream)
{
    // Handed over before anything is checked, so the GEMM's rules apply and no check runs twice.
    if (m > 4) {
        run_w8_a16_gemm_out(input, weight, scale, output, m, n, k, stream);
        return;
    }
    // The empty sizes are tested first and short-circuit, so an empty product never reaches the
    // pointer checks or the device query.
    if (m == 0 || n == 0
        || !prepare_launch(W8A16GemmPath::Gemv, input, weight, scale, output, m, n, k, stream)) {
        return;
    }
    const kelvory::kernels::WeightOnlyParams params = make_w8_a16_gemv_params(input, weight, scale, output, m, n, k);
    kelvory::kernels::weight_only_batched_gemv_launcher(params, stream);
}

void run_w8_a16_gemm_out(const void* input, const void* weight, const void* scale, void* output, int m, int n, int k,
                         cudaStream_t stream)
{
    // No lower limit on m applies here: a direct call takes the GEMM even for one row.
    if (m == 0 || n == 0
        || !prepare_launch(W8A16GemmPath::Gemm, input, weight, scale, output, m, n, k, stream)) {
        return;
    }
    // The operators pass no workspace, which keeps split-K off.
    gemm_fp16_int(static_cast<const cutlass::half_t*>(input), static_cast<const unsigned char*>(weight),
                  static_cast<const cutlass::half_t*>(scale), static_cast<cutlass::half_t*>(output), m, n, k,
                  nullptr, 0, stream);
}

}  // namespace quorvane

// Rounds up to whole tiles of 32 rows by 128 columns and counts 28 bytes for each: m = 33 and n =
// 129 give 2 x 2 tiles, so 112 bytes. A zero m or n gives 0.
int getWorkspaceSize(const int m, const int n, const int k)
{
    const int tiles_m = (m + 31) / 32;
    const int tiles_n = (n + 127) / 128;
    return tiles_m * tiles_n * 28;
}
