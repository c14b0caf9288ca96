// A shared object that links qv_sim keeps its runtime calls inside even when the real CUDA
// runtime is already loaded into the global scope, as PyTorch loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(SimCudaSharedLink, RuntimeCallsBindToTheSimulatorDespiteTheRealRuntime) {
  if (std::string(QV_REAL_CUDART).find("NOTFOUND") != std::string::npos) {
    GTEST_SKIP() << "no libcudart.so.12 in the CUDA toolkit";
  }
  void* real = dlopen(QV_REAL_CUDART, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(real, nullptr) << dlerror();
  ASSERT_NE(dlsym(real, "cudaGetDevice"), nullptr);

  setenv("QV_SIM_SM", "86", 1);
  setenv("QV_SIM_SM_COUNT", "84", 1);
  void* probe = dlopen(QV_SIM_PROBE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(probe, nullptr) << dlerror();
  auto query = reinterpret_cast<int (*)()>(dlsym(probe, "qv_sim_probe_device"));
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query(), 86084);
  unsetenv("QV_SIM_SM");
  unsetenv("QV_SIM_SM_COUNT");

  // Nothing of the runtime leaks out of the shared object.
  EXPECT_EQ(dlsym(probe, "cudaGetDevice"), nullptr);
  EXPECT_EQ(dlsym(probe, "__cudaRegisterFunction"), nullptr);
  EXPECT_EQ(dlsym(probe, "_ZN5qvsim5resetEv"), nullptr);
}

}  // namespace
