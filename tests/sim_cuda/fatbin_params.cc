#include "tests/sim_cuda/fatbin_params.h"

namespace qvsim::fatbin {

std::vector<std::size_t> kernelParamSizes(const void* fatCubinWrapper, const std::string& kernel) {
  return {};
}

}  // namespace qvsim::fatbin
