// What the simulated runtime reads from the device images of a registered fat binary: each
// kernel's parameter sizes and, per image, its register count.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qvsim::fatbin {

struct KernelImage {
  int arch = 0;             // compute capability of the image, e.g. 80
  int registers = 0;        // per thread; 0 if the image does not say
  int staticSharedMem = 0;  // bytes of __shared__ variables per block
  int localMem = 0;         // stack frame per thread in bytes (spills and local arrays)
};

struct KernelDescription {
  bool found = false;                   // some image describes the kernel
  std::vector<std::size_t> paramSizes;  // in parameter order
  std::vector<KernelImage> images;      // one per machine-code image holding the kernel
};

// fatCubinWrapper is what nvcc passes to __cudaRegisterFatBinary. Compressed images and
// anything malformed are skipped.
KernelDescription describeKernel(const void* fatCubinWrapper, const std::string& kernel);

// The image a device of compute capability sm would run (the newest image of the same major
// version not newer than sm), or all zeros if there is none.
KernelImage imageFor(const KernelDescription& kernel, int sm);

}  // namespace qvsim::fatbin
