// Small kernels built by the project's toolkit, for the simulator's own tests.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>

namespace qvsim_test {

struct Block40 {
  int64_t words[5];
};

// Three kernels in one unit (one fat binary).
__global__ void scale_kernel(float* data, int n, double factor);
__global__ void block_kernel(Block40 block, const int8_t* weights);
__global__ void empty_kernel();

// Two more in a second unit.
__global__ void other_kernel_a(int a);
__global__ void other_kernel_b(short b, float* p);

// Host launchers: the <<<>>> path that nvcc lowers to the registration and launch hooks.
void launch_scale(float* data, int n, double factor, dim3 grid, dim3 block, size_t smem,
                  cudaStream_t stream);
void launch_block(const Block40& b, const int8_t* weights, cudaStream_t stream);
void launch_other_a(int a);

const void* scale_kernel_handle();
const void* block_kernel_handle();
const void* empty_kernel_handle();
const void* other_kernel_a_handle();
const void* other_kernel_b_handle();

}  // namespace qvsim_test
