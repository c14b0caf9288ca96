// Kernel parameter sizes read from the device images of a registered fat binary.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qvsim::fatbin {

// The sizes of kernel's parameters, in order, from the first image in the fat binary (the
// wrapper that nvcc passes to __cudaRegisterFatBinary) that describes it; empty if none does.
std::vector<std::size_t> kernelParamSizes(const void* fatCubinWrapper, const std::string& kernel);

}  // namespace qvsim::fatbin
