/*
 * Drives the simulated CUDA runtime through ordinary cuda* calls and the sample launch helpers,
 * then reads back what it recorded through qvsim. Launches and memsets go into one ordered log,
 * while devices, limits, injected failures and occupancy answers are state that a test sets before
 * the calls it checks. The fixture resets that state around each test body. The last error and the
 * current device belong to a thread, so several tests finish by reading the error they provoked.
 */
#include "tests/sim_cuda/sim_cuda.h"

#include "tests/sim_cuda/tests/sample_kernels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

using qvsim_test::Block40;

// Resetting on both sides keeps a test independent of what ran before it and leaves no chosen
// devices or queued failures for the next one. A reset also rereads the QV_SIM_* environment
// variables, which the preset test relies on.
class SimCudaTest : public ::testing::Test {
 protected:
  void SetUp() override { qvsim::reset(); }
  void TearDown() override { qvsim::reset(); }
};

// Makes a handle that points at no stream. That is enough here, because the tests only compare it
// with the recorded value.
cudaStream_t fakeStream(uintptr_t value) { return reinterpret_cast<cudaStream_t>(value); }

TEST_F(SimCudaTest, ChevronLaunchIsRecordedWithNameConfigurationAndParameterBytes) {
  // An arbitrary address that is never dereferenced: the launch records the pointer's value and no
  // kernel body runs.
  float* data = reinterpret_cast<float*>(uintptr_t{0x7f0000001000});
  qvsim_test::launch_scale(data, 1000, 2.5, dim3(3, 2, 1), dim3(128, 1, 1), 256,
                           fakeStream(0x1234));

  std::vector<qvsim::LaunchEvent> launches = qvsim::launches();
  ASSERT_EQ(launches.size(), 1u);
  const qvsim::LaunchEvent& l = launches[0];
  EXPECT_EQ(l.name, "_ZN10qvsim_test12scale_kernelEPfid");
  EXPECT_EQ(l.func, qvsim_test::scale_kernel_handle());
  EXPECT_EQ(l.grid.x, 3u);
  EXPECT_EQ(l.grid.y, 2u);
  EXPECT_EQ(l.grid.z, 1u);
  EXPECT_EQ(l.block.x, 128u);
  EXPECT_EQ(l.block.y, 1u);
  EXPECT_EQ(l.sharedMem, 256u);
  EXPECT_EQ(l.stream, fakeStream(0x1234));
  // The parameters are packed without padding: 8 + 4 + 8 = 20 bytes, where a C struct of the same
  // types would take 24 to align the double.
  EXPECT_EQ(l.paramSizes, (std::vector<size_t>{8, 4, 8}));
  EXPECT_EQ(l.params.size(), 20u);
  EXPECT_EQ(l.paramAs<float*>(0), data);
  EXPECT_EQ(l.paramAs<int>(1), 1000);
  EXPECT_EQ(l.paramAs<double>(2), 2.5);
  // Reading a parameter as a type of another size throws: parameter 0 is an 8-byte pointer and int
  // has 4 bytes.
  EXPECT_THROW(l.paramAs<int>(0), std::invalid_argument);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(SimCudaTest, StructParameterIsCopiedWholeAndObserverSeesRawArguments) {
  Block40 b{{1, -2, 3, -4, 5}};
  const int8_t* weights = reinterpret_cast<const int8_t*>(uintptr_t{0x5000});
  size_t observed = 0;
  // The observer runs inside the launch call, while args still points at the caller's arguments.
  // It captures a local by reference, so nothing may be launched through it once this test body
  // has ended.
  qvsim::setLaunchObserver([&](const qvsim::LaunchEvent& l, void** args) {
    observed = l.params.size();
    EXPECT_EQ(static_cast<const Block40*>(args[0])->words[3], -4);
  });
  qvsim_test::launch_block(b, weights, nullptr);

  std::vector<qvsim::LaunchEvent> launches = qvsim::launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].paramSizes, (std::vector<size_t>{40, 8}));
  // 40 + 8 bytes. The value would still be 0 if the observer had not been called.
  EXPECT_EQ(observed, 48u);
  Block40 copied = launches[0].paramAs<Block40>(0);
  EXPECT_EQ(copied.words[0], 1);
  EXPECT_EQ(copied.words[4], 5);
  EXPECT_EQ(launches[0].paramAs<const int8_t*>(1), weights);
  // The call above passes no dimensions, so these come from launch_block itself.
  EXPECT_EQ(launches[0].grid.z, 2u);
  EXPECT_EQ(launches[0].block.y, 2u);
}

TEST_F(SimCudaTest, DirectLaunchAndMemsetShareOneOrderedLog) {
  int a = 7;
  void* args[] = {&a};
  // This address was never allocated, so the simulator may only log the memset; writing through it
  // would crash the test.
  ASSERT_EQ(cudaMemsetAsync(reinterpret_cast<void*>(0x9000), 0, 64, fakeStream(5)),
            cudaSuccess);
  ASSERT_EQ(cudaLaunchKernel(qvsim_test::other_kernel_a_handle(), dim3(2), dim3(32), args, 0,
                             fakeStream(5)),
            cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(reinterpret_cast<void*>(0xa000), 1, 8, nullptr), cudaSuccess);

  std::vector<qvsim::Event> events = qvsim::events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, qvsim::EventKind::Memset);
  EXPECT_EQ(events[0].memset.bytes, 64u);
  EXPECT_EQ(events[0].memset.stream, fakeStream(5));
  EXPECT_EQ(events[1].kind, qvsim::EventKind::Launch);
  EXPECT_EQ(events[1].launch.name, "_ZN10qvsim_test14other_kernel_aEi");
  EXPECT_EQ(events[1].launch.paramAs<int>(0), 7);
  EXPECT_EQ(events[2].kind, qvsim::EventKind::Memset);
  EXPECT_EQ(events[2].memset.value, 1);
  // memsets() picks the two memsets out of the three logged events.
  EXPECT_EQ(qvsim::memsets().size(), 2u);

  // Memory from cudaMalloc is host memory, and a memset writes it.
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 16), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(p, 0xab, 16, nullptr), cudaSuccess);
  // Index 15 is the last of the 16 bytes, so this shows that the fill reaches the end of the
  // allocation.
  EXPECT_EQ(static_cast<unsigned char*>(p)[15], 0xab);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
}

TEST_F(SimCudaTest, RegistrationCountsKernelsPerFatBinary) {
  // C++ does not fix the order in which separate units run their static registration, so the test
  // asks only whether two kernels share an index and never expects a particular one.
  int first = qvsim::fatBinaryOf(qvsim_test::scale_kernel_handle());
  int second = qvsim::fatBinaryOf(qvsim_test::other_kernel_b_handle());
  // Both values index perBinary below, so a negative one has to stop the test here.
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(qvsim::fatBinaryOf(qvsim_test::empty_kernel_handle()), first);
  EXPECT_EQ(qvsim::fatBinaryOf(qvsim_test::other_kernel_a_handle()), second);

  std::vector<int> perBinary = qvsim::kernelsPerFatBinary();
  ASSERT_EQ(perBinary.size(), 2u);  // the test executable's two device units
  EXPECT_EQ(qvsim::fatBinaryCount(), 2);
  // These counts follow the sample kernel units: 3 + 2 = 5 in total. Adding or removing a kernel
  // there means changing them here.
  EXPECT_EQ(perBinary[static_cast<size_t>(first)], 3);
  EXPECT_EQ(perBinary[static_cast<size_t>(second)], 2);
  EXPECT_EQ(qvsim::registeredKernelCount(), 5);
  EXPECT_EQ(qvsim::findKernel("_ZN10qvsim_test14other_kernel_bEsPf"),
            qvsim_test::other_kernel_b_handle());
  EXPECT_EQ(qvsim::findKernel("_Z7missingv"), nullptr);
  EXPECT_TRUE(qvsim::kernelParamSizes(qvsim_test::empty_kernel_handle()).empty());
  // The mangled suffix sPf stands for a short and a float pointer, hence 2 and 8 bytes.
  EXPECT_EQ(qvsim::kernelParamSizes(qvsim_test::other_kernel_b_handle()),
            (std::vector<size_t>{2, 8}));
}

TEST_F(SimCudaTest, LastErrorStaysUntilReadAndIsPerThread) {
  EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
  int device = -1;
  EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);  // success does not clear it
  EXPECT_EQ(device, 0);
  // Peeking does not clear the error, so the read after the thread has finished still finds it.
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);

  cudaError_t otherThread = cudaErrorUnknown;
  // The join comes before otherThread is read, and a new thread starts with no error although this
  // one has one pending.
  std::thread([&] { otherThread = cudaGetLastError(); }).join();
  EXPECT_EQ(otherThread, cudaSuccess);

  // The first read returns the error and clears it, so the second reports success.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);

  // A refused launch leaves its error too, and is not logged.
  qvsim_test::launch_scale(nullptr, 1, 1.0, dim3(0, 1, 1), dim3(128), 0, nullptr);
  // A grid with x = 0 is refused. The launch helper's outcome is taken from the last error, which
  // was clean after the two reads above.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  EXPECT_TRUE(qvsim::launches().empty());
  EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidConfiguration),
               "invalid configuration argument");
  EXPECT_STREQ(cudaGetErrorName(cudaErrorInvalidValue), "cudaErrorInvalidValue");
}

TEST_F(SimCudaTest, CurrentDeviceIsPerThread) {
  qvsim::setDevices({qvsim::preset(75), qvsim::preset(86)});
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  int seen = -1, major = 0;
  // The new thread sees device 0 even though this thread has just selected device 1.
  std::thread([&] { cudaGetDevice(&seen); }).join();
  EXPECT_EQ(seen, 0);
  int device = -1;
  ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 1);
  ASSERT_EQ(cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMinor, device),
            cudaSuccess);
  // This is the minor number: 6 belongs to the 8.6 device at index 1, while the 7.5 device at
  // index 0 would give 5.
  EXPECT_EQ(major, 6);
  int count = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 2);
}

TEST_F(SimCudaTest, SharedMemoryAttributeIsCheckedStoredPerDeviceAndEnforcedAtLaunch) {
  // Device 0 is the A100 and device 1 the T4. Their different ceilings show which device a limit
  // was taken from.
  qvsim::setDevices({qvsim::preset(80), qvsim::preset(75)});
  const void* k = qvsim_test::scale_kernel_handle();
  float* data = nullptr;

  // Never raised: 48 KiB.
  EXPECT_EQ(qvsim::maxDynamicSharedMemory(k, 0), 49152);
  // One byte over the limit is refused and the limit itself, 49152, is accepted.
  qvsim_test::launch_scale(data, 1, 1.0, dim3(1), dim3(128), 49153, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  qvsim_test::launch_scale(data, 1, 1.0, dim3(1), dim3(128), 49152, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);

  // Above the opt-in ceiling of an A100 (163 KiB): refused, nothing stored.
  EXPECT_EQ(cudaFuncSetAttribute(k, cudaFuncAttributeMaxDynamicSharedMemorySize, 166913),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(qvsim::maxDynamicSharedMemory(k, 0), 49152);

  ASSERT_EQ(cudaFuncSetAttribute(k, cudaFuncAttributeMaxDynamicSharedMemorySize, 100000),
            cudaSuccess);
  EXPECT_EQ(qvsim::maxDynamicSharedMemory(k, 0), 100000);
  // 48 KiB less the kernel's 128 bytes of static shared memory.
  EXPECT_EQ(qvsim::maxDynamicSharedMemory(qvsim_test::block_kernel_handle(), 0), 49024);
  // The raised limit was stored for device 0 alone, so the same kernel keeps 48 KiB on device 1.
  EXPECT_EQ(qvsim::maxDynamicSharedMemory(k, 1), 49152);
  qvsim_test::launch_scale(data, 1, 1.0, dim3(1), dim3(128), 100000, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  qvsim_test::launch_scale(data, 1, 1.0, dim3(1), dim3(128), 100001, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  // Only the launches with 49152 and 100000 bytes were accepted; the two that were one byte over
  // left no entry.
  EXPECT_EQ(qvsim::launches().size(), 2u);

  // The T4's ceiling is 64 KiB.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  EXPECT_EQ(cudaFuncSetAttribute(k, cudaFuncAttributeMaxDynamicSharedMemorySize, 65537),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaFuncSetAttribute(k, cudaFuncAttributeMaxDynamicSharedMemorySize, 65536),
            cudaSuccess);
  EXPECT_EQ(cudaFuncSetAttribute(nullptr, cudaFuncAttributeMaxDynamicSharedMemorySize, 0),
            cudaErrorInvalidDeviceFunction);
  cudaGetLastError();
}

TEST_F(SimCudaTest, LaunchConfigurationLimits) {
  struct Case {
    dim3 grid, block;
    cudaError_t expected;
  };
  // The first two rows sit exactly on the limits and pass. The others break one rule each: a zero
  // dimension, a value one past its maximum, or a block whose product is too large, as in 512 x 2
  // x 2 = 2048 threads against 1024.
  const Case cases[] = {
      {dim3(1, 1, 1), dim3(1024, 1, 1), cudaSuccess},
      {dim3(0x7fffffff, 65535, 65535), dim3(1, 1, 64), cudaSuccess},
      {dim3(1, 0, 1), dim3(32, 1, 1), cudaErrorInvalidConfiguration},
      {dim3(1, 1, 0), dim3(32, 1, 1), cudaErrorInvalidConfiguration},
      {dim3(0x80000000u, 1, 1), dim3(32, 1, 1), cudaErrorInvalidConfiguration},
      {dim3(1, 65536, 1), dim3(32, 1, 1), cudaErrorInvalidConfiguration},
      {dim3(1, 1, 1), dim3(0, 1, 1), cudaErrorInvalidConfiguration},
      {dim3(1, 1, 1), dim3(1025, 1, 1), cudaErrorInvalidConfiguration},
      {dim3(1, 1, 1), dim3(512, 2, 2), cudaErrorInvalidConfiguration},
      {dim3(1, 1, 1), dim3(1, 1, 65), cudaErrorInvalidConfiguration},
  };
  for (const Case& c : cases) {
    qvsim_test::launch_scale(nullptr, 0, 0.0, c.grid, c.block, 0, nullptr);
    // Reading the error also clears it, so each case starts clean.
    EXPECT_EQ(cudaGetLastError(), c.expected)
        << c.grid.x << "x" << c.grid.y << "x" << c.grid.z << " / " << c.block.x << "x"
        << c.block.y << "x" << c.block.z;
  }
  // One entry for each of the two accepted rows. The enormous grid costs nothing, since launches
  // are recorded and not executed.
  EXPECT_EQ(qvsim::launches().size(), 2u);
  int x = 0;
  void* args[] = {&x};
  // The address of a local is not a registered kernel handle. The dimensions are valid, so the
  // handle is the only reason for the refusal.
  EXPECT_EQ(cudaLaunchKernel(&x, dim3(1), dim3(1), args, 0, nullptr),
            cudaErrorInvalidDeviceFunction);
  cudaGetLastError();
}

TEST_F(SimCudaTest, OccupancyFromQueueThenCallbackThenModel) {
  const void* k = qvsim_test::block_kernel_handle();
  int blocks = -1;
  // The queued 0 is a real answer and must not be taken for an empty queue: the three equal
  // queries below give 5, then 0, then 9000 / 1000 = 9 from the callback.
  qvsim::queueOccupancy({5, 0});
  qvsim::setOccupancyCallback([](const qvsim::OccupancyQuery& q) {
    return static_cast<int>(q.dynamicSharedMem / 1000);
  });
  ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, k, 128, 9000, 0),
            cudaSuccess);
  EXPECT_EQ(blocks, 5);
  ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, k, 128, 9000, 0),
            cudaSuccess);
  EXPECT_EQ(blocks, 0);
  ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, k, 128, 9000, 0),
            cudaSuccess);
  EXPECT_EQ(blocks, 9);
  // With the queue used up and the callback removed, the built-in model answers.
  qvsim::setOccupancyCallback(nullptr);
  // The sample kernel uses few registers; A100 shared memory allows 4 blocks of 40960 + 1024
  // bytes but only 3 with the kernel's 128 static bytes.
  ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, k, 128, 40960, 0),
            cudaSuccess);
  // 40960 + 1024 = 41984 fits exactly four times into 167936. With the 128 static bytes a block
  // needs at least 42112, and four of those no longer fit.
  EXPECT_EQ(blocks, 3);
  EXPECT_EQ(qvsim::defaultOccupancy(qvsim::preset(80), 128, 40960, 49152), 4);
  // Above the kernel's current limit nothing fits.
  ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, k, 128, 60000, 0),
            cudaSuccess);
  EXPECT_EQ(blocks, 0);

  std::vector<qvsim::OccupancyQuery> queries = qvsim::occupancyQueries();
  // Queries answered by the queue or the callback are logged too, so all five appear.
  ASSERT_EQ(queries.size(), 5u);
  EXPECT_EQ(queries[0].name, "_ZN10qvsim_test12block_kernelENS_7Block40EPKa");
  EXPECT_EQ(queries[4].dynamicSharedMem, 60000u);
  EXPECT_EQ(queries[4].blockSize, 128);
  EXPECT_TRUE(qvsim::events().empty());  // occupancy queries are not launches
}

// Each input of the model, device figures included, is an argument, so these cases need no
// fixture.
TEST(SimCudaOccupancyModel, LimitsOfThreadsRegistersAndSharedMemory) {
  struct Case {
    int sm, block;
    size_t smem;
    int limit, registers, expected;
  };
  // The tightest limit decides. With 254 registers, rounded to 256, an SM holds 8 warps; a block
  // of 128 threads is 4 warps of 32, which gives 2 blocks. Rounding matters for shared memory as
  // well: 5 x 33564 = 167820 would fit into 167936, but 5 x 33664 = 168320 does not. A block size
  // of 0 gives 0 and must not reach a division.
  const Case cases[] = {
      {80, 128, 0, 49152, 0, 16},         // threads: 2048 / 128
      {80, 32, 0, 49152, 0, 32},          // block limit
      {75, 1024, 0, 49152, 0, 1},         // T4: 1024 threads per SM
      {86, 128, 0, 49152, 0, 12},         // 1536 threads per SM
      {80, 128, 0, 49152, 254, 2},        // 256 registers per thread: 8 warps per SM
      {80, 128, 0, 49152, 128, 4},        // 16 warps per SM
      {70, 128, 0, 49152, 168, 3},        // 5376 per warp: 3 warps per sub-partition
      {80, 128, 82944, 100000, 90, 2},    // shared memory: 167936 / (82944 + 1024)
      {75, 128, 32768, 65536, 0, 2},      // T4 reserves nothing: 65536 / 32768
      {80, 128, 32540, 49152, 0, 4},      // 33564 bytes allocate 33664: 4, not 5
      {75, 128, 21800, 49152, 0, 2},      // 21800 allocates 22016: 2, not 3
      {89, 128, 70000, 65536, 0, 0},      // above the kernel's limit
      {90, 256, 0, 49152, 0, 8},
      {80, 0, 0, 49152, 0, 0},
      {80, 1024, 0, 49152, 64, 1},        // 64 registers x 1024 threads: the whole file
      {80, 1024, 0, 49152, 65, 0},        // 72 x 1024: more than one block may hold
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qvsim::defaultOccupancy(qvsim::preset(c.sm), c.block, c.smem, c.limit,
                                      c.registers),
              c.expected)
        << "sm " << c.sm << " block " << c.block << " smem " << c.smem << " regs "
        << c.registers;
  }
}

TEST_F(SimCudaTest, KernelResourcesComeFromTheDeviceImage) {
  // An empty kernel takes 4 registers on every architecture. Check each image built.
  std::vector<qvsim::KernelInfo::Image> images;
  for (const qvsim::KernelInfo& info : qvsim::registeredKernels()) {
    if (info.func == qvsim_test::empty_kernel_handle()) images = info.images;
  }
  // Without this check an empty list would skip the loop and the test would pass having compared
  // nothing.
  ASSERT_FALSE(images.empty());
  for (const qvsim::KernelInfo::Image& image : images) {
    EXPECT_EQ(image.registers, 4) << "sm_" << image.arch;
    // Makes device 0 match the image's architecture, so the attributes read below can be compared
    // with that image.
    qvsim::useDevice(image.arch);
    cudaFuncAttributes attr{};
    ASSERT_EQ(cudaFuncGetAttributes(&attr, qvsim_test::empty_kernel_handle()), cudaSuccess);
    EXPECT_EQ(attr.numRegs, 4);
    EXPECT_EQ(attr.localSizeBytes, 0u);
    // sm_90 code reserves 1 KiB of static shared memory in every kernel.
    size_t base = image.arch >= 90 ? 1024 : 0;
    EXPECT_EQ(attr.sharedSizeBytes, base);
    EXPECT_EQ(attr.maxDynamicSharedSizeBytes, 49152 - static_cast<int>(base));

    // Static shared memory and a stack frame (the struct parameter indexed at run time).
    ASSERT_EQ(cudaFuncGetAttributes(&attr, qvsim_test::block_kernel_handle()), cudaSuccess);
    EXPECT_EQ(attr.sharedSizeBytes, base + 128);
    EXPECT_GT(attr.localSizeBytes, 0u);
    int fixed = static_cast<int>(base) + 128;
    // Static memory counts against the 48 KiB: 49152 - 128 = 49024, or 49152 - 1152 = 48000 from
    // sm_90 on.
    EXPECT_EQ(attr.maxDynamicSharedSizeBytes, 49152 - fixed);
    int optin = qvsim::devices()[0].maxSharedMemoryPerBlockOptin;
    // The opt-in ceiling covers static and dynamic memory together. On sm_80 that leaves 166912 -
    // 128 = 166784 bytes, and one more is refused.
    EXPECT_EQ(cudaFuncSetAttribute(qvsim_test::block_kernel_handle(),
                                   cudaFuncAttributeMaxDynamicSharedMemorySize, optin - fixed + 1),
              cudaErrorInvalidValue);
    EXPECT_EQ(cudaFuncSetAttribute(qvsim_test::block_kernel_handle(),
                                   cudaFuncAttributeMaxDynamicSharedMemorySize, optin - fixed),
              cudaSuccess);
  }
  cudaGetLastError();
}

TEST_F(SimCudaTest, InjectedFailuresSkipThenFailThenRecover) {
  // The last two arguments let one call through and then fail two.
  qvsim::failCall(qvsim::Call::DeviceGetAttribute, cudaErrorNotSupported, 1, 2);
  int value = -1;
  auto query = [&] {
    // Setting the value back before each call makes an output that was left alone show up as -1.
    value = -1;
    return cudaDeviceGetAttribute(&value, cudaDevAttrMultiProcessorCount, 0);
  };
  EXPECT_EQ(query(), cudaSuccess);
  // The default device is expected to have 108 multiprocessors, so this depends on no QV_SIM_*
  // variable being set when the fixture resets.
  EXPECT_EQ(value, 108);
  EXPECT_EQ(query(), cudaErrorNotSupported);
  EXPECT_EQ(value, -1);  // outputs untouched
  EXPECT_EQ(query(), cudaErrorNotSupported);
  EXPECT_EQ(query(), cudaSuccess);
  // Failed calls are counted as well. The success of the fourth call does not clear the error left
  // by the third.
  EXPECT_EQ(qvsim::callCount(qvsim::Call::DeviceGetAttribute), 4);
  EXPECT_EQ(cudaGetLastError(), cudaErrorNotSupported);

  // Without the two counts only the next call fails. The parameter value 2 checked below proves
  // that the logged launch is the second one.
  qvsim::failCall(qvsim::Call::LaunchKernel, cudaErrorLaunchOutOfResources);
  qvsim_test::launch_other_a(1);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
  qvsim_test::launch_other_a(2);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(qvsim::launches().size(), 1u);
  EXPECT_EQ(qvsim::launches()[0].paramAs<int>(0), 2);

  // A count of -1 keeps the failure in force until clearFailures().
  qvsim::failCall(qvsim::Call::MemsetAsync, cudaErrorInvalidValue, 0, -1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cudaMemsetAsync(reinterpret_cast<void*>(0x100), 0, 4, nullptr),
              cudaErrorInvalidValue);
  }
  qvsim::clearFailures();
  EXPECT_EQ(cudaMemsetAsync(reinterpret_cast<void*>(0x100), 0, 4, nullptr), cudaSuccess);
  cudaGetLastError();
}

TEST_F(SimCudaTest, PresetsAndEnvironment) {
  struct Expected {
    int sm, sms, optin, perSm, threads, blocks;
  };
  // From 8.0 on the memory per SM is 1024 bytes more than the opt-in ceiling, for example 166912 +
  // 1024 = 167936; for 7.0 and 7.5 the two are equal.
  const Expected table[] = {
      {70, 80, 98304, 98304, 2048, 32},   {75, 40, 65536, 65536, 1024, 16},
      {80, 108, 166912, 167936, 2048, 32}, {86, 72, 101376, 102400, 1536, 16},
      {89, 58, 101376, 102400, 1536, 24},  {90, 132, 232448, 233472, 2048, 32},
  };
  for (const Expected& e : table) {
    qvsim::useDevice(e.sm);
    int v[7] = {};
    cudaDeviceGetAttribute(&v[0], cudaDevAttrComputeCapabilityMajor, 0);
    cudaDeviceGetAttribute(&v[1], cudaDevAttrComputeCapabilityMinor, 0);
    cudaDeviceGetAttribute(&v[2], cudaDevAttrMultiProcessorCount, 0);
    cudaDeviceGetAttribute(&v[3], cudaDevAttrMaxSharedMemoryPerBlockOptin, 0);
    cudaDeviceGetAttribute(&v[4], cudaDevAttrMaxSharedMemoryPerMultiprocessor, 0);
    cudaDeviceGetAttribute(&v[5], cudaDevAttrMaxThreadsPerMultiProcessor, 0);
    cudaDeviceGetAttribute(&v[6], cudaDevAttrMaxBlocksPerMultiprocessor, 0);
    // Rebuilds the SM number from its parts, for example 8 * 10 + 6 = 86.
    EXPECT_EQ(v[0] * 10 + v[1], e.sm);
    EXPECT_EQ(v[2], e.sms) << e.sm;
    EXPECT_EQ(v[3], e.optin) << e.sm;
    EXPECT_EQ(v[4], e.perSm) << e.sm;
    EXPECT_EQ(v[5], e.threads) << e.sm;
    EXPECT_EQ(v[6], e.blocks) << e.sm;
  }
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // preset() accepts only versions it has figures for, while useDevice() and deviceFor() fall back
  // to another preset's figures and keep the requested number.
  EXPECT_THROW(qvsim::preset(61), std::invalid_argument);
  qvsim::useDevice(87);  // no preset: the 8.6 figures
  int minor = 0, perSm = 0;
  cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, 0);
  cudaDeviceGetAttribute(&perSm, cudaDevAttrMaxSharedMemoryPerMultiprocessor, 0);
  EXPECT_EQ(minor, 7);
  EXPECT_EQ(perSm, 102400);
  EXPECT_EQ(qvsim::deviceFor(61).sm(), 61);
  // 61 lies below the table and gets the 7.0 count; 120 lies above it and gets the 9.0 count. A
  // number as low as 7 is rejected.
  EXPECT_EQ(qvsim::deviceFor(61).multiprocessorCount, 80);
  EXPECT_EQ(qvsim::deviceFor(120).multiprocessorCount, 132);
  EXPECT_THROW(qvsim::deviceFor(7), std::invalid_argument);

  setenv("QV_SIM_SM", "75", 1);
  setenv("QV_SIM_SM_COUNT", "7", 1);
  setenv("QV_SIM_DEVICE_COUNT", "3", 1);
  // The variables take effect at this reset. They are removed before the first ASSERT, so a
  // failing check cannot return early and leave them set for TearDown or later tests.
  qvsim::reset();
  unsetenv("QV_SIM_SM");
  unsetenv("QV_SIM_SM_COUNT");
  unsetenv("QV_SIM_DEVICE_COUNT");
  ASSERT_EQ(qvsim::deviceCount(), 3);
  int sms = 0, major = 0;
  cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, 2);
  cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, 2);
  // The count from the environment replaces only the preset's 40 multiprocessors; version and name
  // remain those of the T4.
  EXPECT_EQ(sms, 7);
  EXPECT_EQ(major, 7);
  cudaDeviceProp prop{};
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 1), cudaSuccess);
  EXPECT_STREQ(prop.name, "Tesla T4");
  EXPECT_EQ(prop.multiProcessorCount, 7);
  // With three devices the last valid index is 2.
  EXPECT_EQ(cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, 3),
            cudaErrorInvalidDevice);
  cudaGetLastError();
}

}  // namespace
