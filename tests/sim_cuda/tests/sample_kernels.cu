#include "tests/sim_cuda/tests/sample_kernels.h"

namespace qvsim_test {

__global__ void scale_kernel(float* data, int n, double factor) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) data[i] = static_cast<float>(data[i] * factor);
}

__global__ void block_kernel(Block40 block, const int8_t* weights) {
  extern __shared__ int64_t staged[];
  __shared__ int64_t fixed[16];  // 128 bytes of static shared memory
  staged[threadIdx.x] = block.words[threadIdx.x % 5] * weights[threadIdx.x];
  fixed[threadIdx.x % 16] = staged[threadIdx.x];
  __syncthreads();
  if (threadIdx.x == 0) block.words[0] = staged[blockDim.x - 1] + fixed[3];
}

__global__ void empty_kernel() {}

void launch_scale(float* data, int n, double factor, dim3 grid, dim3 block, size_t smem,
                  cudaStream_t stream) {
  scale_kernel<<<grid, block, smem, stream>>>(data, n, factor);
}

void launch_block(const Block40& b, const int8_t* weights, cudaStream_t stream) {
  block_kernel<<<dim3(7, 1, 2), dim3(64, 2, 1), 1024, stream>>>(b, weights);
}

const void* scale_kernel_handle() { return reinterpret_cast<const void*>(&scale_kernel); }
const void* block_kernel_handle() { return reinterpret_cast<const void*>(&block_kernel); }
const void* empty_kernel_handle() { return reinterpret_cast<const void*>(&empty_kernel); }

}  // namespace qvsim_test
