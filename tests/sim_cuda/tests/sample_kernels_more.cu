#include "tests/sim_cuda/tests/sample_kernels.h"

namespace qvsim_test {

__global__ void other_kernel_a(int a) {
  if (a == static_cast<int>(threadIdx.x)) __trap();
}

__global__ void other_kernel_b(short b, float* p) { p[threadIdx.x] = b; }

void launch_other_a(int a) { other_kernel_a<<<1, 32>>>(a); }

const void* other_kernel_a_handle() { return reinterpret_cast<const void*>(&other_kernel_a); }
const void* other_kernel_b_handle() { return reinterpret_cast<const void*>(&other_kernel_b); }

}  // namespace qvsim_test
