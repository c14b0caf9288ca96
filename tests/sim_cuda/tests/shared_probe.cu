// A shared object that links qv_sim, as the module's test build does. It reports what the
// runtime calls inside it see.
#include <cuda_runtime_api.h>

namespace {
__global__ void probe_kernel(int x) {}
}  // namespace

// SM version times 1000 plus multiprocessor count, or a negative step number on failure.
extern "C" __attribute__((visibility("default"))) int qv_sim_probe_device() {
  int device = -1, major = 0, minor = 0, sms = 0;
  if (cudaGetDevice(&device) != cudaSuccess) return -1;
  if (cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device) != cudaSuccess ||
      cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, device) != cudaSuccess ||
      cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, device) != cudaSuccess) {
    return -2;
  }
  probe_kernel<<<1, 32>>>(device);
  if (cudaGetLastError() != cudaSuccess) return -3;
  return (major * 10 + minor) * 1000 + sms;
}
