// qvsim: a simulated CUDA device for host tests.
//
// Linking qv_sim gives a test binary its own implementation of the part of the CUDA runtime
// that the library uses (device and attribute queries, function attributes, occupancy,
// memsets, kernel launches, the error state) plus the hidden hooks that nvcc emits to
// register fat binaries and launch kernels. Nothing runs on a GPU: launches and memsets are
// recorded in one ordered event log for the test to inspect. qv_sim is a static library with
// hidden visibility, so a shared object that links it binds its runtime calls to it even in a
// process where the real libcudart is already loaded.
//
// Devices. The simulated machine is a list of devices, each described by a DeviceSpec. At
// first use (and at every reset()) it is built from the environment:
//   QV_SIM_SM=86            compute capability of every device, as major*10+minor
//                           (default 80); presets 70 75 80 86 89 90, other values as
//                           deviceFor() makes them
//   QV_SIM_SM_COUNT=N       multiprocessor count (default: the preset's)
//   QV_SIM_DEVICE_COUNT=N   number of identical devices (default 1)
// C++ tests usually call useDevice(sm) or setDevices(...) instead.
//
// Per-thread state follows the real runtime: each thread has its current device (0 at start)
// and a last error that every failing call sets and only cudaGetLastError clears.
//
// What the runtime entry points do: cudaGetDevice/cudaSetDevice (per thread),
// cudaGetDeviceCount, cudaDeviceGetAttribute (the attributes of DeviceSpec; others fail with
// cudaErrorInvalidValue), cudaGetDeviceProperties, cudaFuncSetAttribute (dynamic shared
// memory up to the opt-in ceiling, else cudaErrorInvalidValue; stored per device and kernel),
// cudaFuncGetAttributes, cudaOccupancyMaxActiveBlocksPerMultiprocessor[WithFlags] (scripted
// or modelled, see below), cudaMemsetAsync/cudaMemset (logged; bytes written only inside
// cudaMalloc memory), cudaMalloc/cudaFree/cudaMemcpy[Async] (host memory), cudaLaunchKernel
// and the <<<>>> hooks (checked and logged, nothing runs), cudaGetLastError,
// cudaPeekAtLastError, cudaGetErrorString/Name, stream create/destroy/synchronize (no-ops).
// A launch fails with cudaErrorInvalidDeviceFunction for an unregistered kernel,
// cudaErrorInvalidConfiguration for a zero or oversized grid or block dimension, and
// cudaErrorInvalidValue for dynamic shared memory above the kernel's limit (48 KiB until
// raised), cudaErrorLaunchOutOfResources when the block needs more registers than a block
// may hold (register count from the kernel's device image); a refused launch is not logged.
//
// Example:
//   qvsim::reset();
//   qvsim::useDevice(86);                 // one A10
//   run_the_code_under_test();
//   auto l = qvsim::launches();           // l[0].name, l[0].grid, l[0].sharedMem, ...
//   auto p = l[0].paramAs<MyParams>(0);   // the kernel's first parameter, by value
//
// All functions here are thread-safe. reset() returns everything except kernel registration
// (which happens once, when the binary is loaded) to the start state.
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qvsim {

// ---------------------------------------------------------------------------------------
// Devices

struct DeviceSpec {
  std::string name;
  int major = 8;
  int minor = 0;
  int multiprocessorCount = 108;
  int maxSharedMemoryPerBlock = 48 * 1024;        // without opt-in
  int maxSharedMemoryPerBlockOptin = 166912;      // cudaFuncSetAttribute ceiling
  int maxSharedMemoryPerMultiprocessor = 167936;
  int reservedSharedMemoryPerBlock = 1024;        // taken by the driver for every block
  int maxThreadsPerMultiprocessor = 2048;
  int maxBlocksPerMultiprocessor = 32;
  int maxRegistersPerMultiprocessor = 65536;
  int maxRegistersPerBlock = 65536;
  int maxThreadsPerBlock = 1024;
  int warpSize = 32;
  int l2CacheSize = 40 * 1024 * 1024;
  int clockRateKHz = 1410000;
  int memoryClockRateKHz = 1215000;
  int memoryBusWidth = 5120;
  std::size_t totalGlobalMem = std::size_t(40) << 30;

  int sm() const { return major * 10 + minor; }
};

// Presets with the public figures of real GPUs:
//   70 Tesla V100-SXM2 (80 SMs), 75 Tesla T4 (40), 80 A100-SXM4-40GB (108), 86 A10 (72),
//   89 L4 (58), 90 H100 SXM5 (132).
const std::vector<DeviceSpec>& presets();
// The preset for sm (e.g. 86); throws std::invalid_argument for any other value.
DeviceSpec preset(int sm);
// Any compute capability (sm from 10 to 999, e.g. 61, 72, 87 or 100, to test refusals): its
// preset, else the figures of the nearest preset below it (the 7.0 preset below 7.0) with the
// compute capability replaced. Throws std::invalid_argument outside 10 to 999.
DeviceSpec deviceFor(int sm);

// Replaces the simulated machine (at least one device). Clears per-device function
// attributes; the calling thread's current device becomes 0.
void setDevices(const std::vector<DeviceSpec>& devices);
// count devices of deviceFor(sm), with smCount multiprocessors when smCount > 0.
void useDevice(int sm, int smCount = 0, int count = 1);
std::vector<DeviceSpec> devices();
int deviceCount();
// The calling thread's current device.
int currentDevice();

// Everything back to the start state: devices from the environment, empty event log, no
// scripts, failures, observers or argument sizes, function attributes at their defaults, and
// every thread's current device 0 and last error cudaSuccess (a thread picks this up at its
// next runtime call). Kernel registration is kept.
void reset();

// ---------------------------------------------------------------------------------------
// Registered kernels (from the hooks nvcc emits; every loaded .cu object is one fat binary)

struct KernelInfo {
  const void* func = nullptr;  // the host-side handle passed to cudaLaunchKernel
  std::string name;            // mangled device name, e.g. "_Z4addkPfid"
  int fatBinary = -1;          // number of the fat binary that first registered it
  std::vector<std::size_t> paramSizes;  // sizes of the kernel's parameters, in order, from
                                        // its device image (empty if unknown)
  struct Image {
    int arch = 0;             // compute capability of the machine code, e.g. 80
    int registers = 0;        // per thread
    int staticSharedMem = 0;  // bytes of __shared__ variables per block
    int localMem = 0;         // stack frame per thread in bytes (spills, local arrays)
  };
  std::vector<Image> images;  // one per machine-code image that holds the kernel
};

// Fat binaries are numbered in registration order (static initialisation, so link order).
// A kernel counts once for every fat binary that registers it (an inline template instance
// built into two units counts twice); registeredKernels() lists each kernel once.
int fatBinaryCount();                    // fat binaries registered
std::vector<int> kernelsPerFatBinary();  // registrations per fat binary, by its number
                                         // (0 once unregistered)
int registeredKernelCount();             // sum of kernelsPerFatBinary()
std::vector<KernelInfo> registeredKernels();
// nullptr or an empty name when unknown.
const void* findKernel(const std::string& mangledName);
std::string kernelName(const void* func);
// The readable form of a mangled kernel name, e.g. LaunchEvent::name; the name itself when it
// does not demangle.
std::string demangle(const std::string& mangledName);
// The registration index of the fat binary that holds func, or -1.
int fatBinaryOf(const void* func);

// Parameter sizes of a kernel, used to copy the parameter bytes of its launches. Normally
// read from the kernel's device image; a test can set (or override) them here.
void setKernelParamSizes(const void* func, std::vector<std::size_t> sizes);
template <typename... Params>
void setKernelParamSizes(void (*func)(Params...)) {
  setKernelParamSizes(reinterpret_cast<const void*>(func), {sizeof(Params)...});
}
std::vector<std::size_t> kernelParamSizes(const void* func);

// ---------------------------------------------------------------------------------------
// Event log: memsets and launches in call order (successful calls only)

struct MemsetEvent {
  void* ptr = nullptr;
  int value = 0;
  std::size_t bytes = 0;
  cudaStream_t stream = nullptr;
  int device = 0;
  bool async = true;  // cudaMemsetAsync (true) or cudaMemset
};

struct LaunchEvent {
  const void* func = nullptr;
  std::string name;  // mangled device name
  int fatBinary = -1;
  dim3 grid;
  dim3 block;
  std::size_t sharedMem = 0;  // dynamic shared memory in bytes
  cudaStream_t stream = nullptr;
  int device = 0;
  std::vector<std::size_t> paramSizes;  // as used to copy params (empty if unknown)
  std::vector<std::uint8_t> params;     // all parameters, concatenated in order
  // The bytes of parameter i, or empty if out of range.
  std::vector<std::uint8_t> param(std::size_t i) const;
  // Parameter i read as T (T must be exactly that parameter's size, else throws).
  template <typename T>
  T paramAs(std::size_t i) const;
};

enum class EventKind { Memset, Launch };

struct Event {
  EventKind kind = EventKind::Launch;
  MemsetEvent memset;  // valid when kind == Memset
  LaunchEvent launch;  // valid when kind == Launch
};

std::vector<Event> events();
std::vector<LaunchEvent> launches();
std::vector<MemsetEvent> memsets();
// Empties the event log and the list of occupancy queries (nothing else).
void clearEvents();

// Called at every accepted launch, after it is logged, with the raw argument array the
// caller passed (valid only during the call). Pass an empty function to remove it.
using LaunchObserver = std::function<void(const LaunchEvent&, void** args)>;
void setLaunchObserver(LaunchObserver observer);

// ---------------------------------------------------------------------------------------
// Function attributes

// The kernel's current cudaFuncAttributeMaxDynamicSharedMemorySize on a device (until raised,
// 49152 less its static shared memory), or -1 for an unregistered kernel or device.
// cudaFuncSetAttribute accepts up to the device's opt-in ceiling less static shared memory.
// cudaFuncGetAttributes reports numRegs, sharedSizeBytes and localSizeBytes of the image the
// current device would run (the newest of its major version not newer than it; zeros if none
// was built), and maxDynamicSharedSizeBytes as here.
int maxDynamicSharedMemory(const void* func, int device = 0);

// ---------------------------------------------------------------------------------------
// Occupancy (cudaOccupancyMaxActiveBlocksPerMultiprocessor[WithFlags])

struct OccupancyQuery {
  const void* func = nullptr;
  std::string name;
  int blockSize = 0;
  std::size_t dynamicSharedMem = 0;
  unsigned flags = 0;
  int device = 0;
};

// Answers are taken, in order of precedence, from the queue (one per query), the callback,
// then the default model.
void queueOccupancy(std::vector<int> answers);  // appended to the queue
using OccupancyCallback = std::function<int(const OccupancyQuery&)>;
void setOccupancyCallback(OccupancyCallback callback);  // empty function removes it
// Default model: the smallest of the block limit, the thread limit (block rounded up to
// whole warps), the register limit (the kernel's register count in the image the device
// would run, allocated per warp in units of 256 in four sub-partitions) and the shared-memory
// limit (dynamic, static and reserved shared memory per block, in units of 256 bytes before SM 8.0
// and 128 from 8.0, against all of the multiprocessor's shared memory), as CUDA's occupancy
// calculator computes them; 0 when the dynamic shared memory exceeds the kernel's current
// limit. registersPerThread 0 leaves registers out. The simulated runtime passes the
// kernel's register count and static shared memory from the image the device would run.
int defaultOccupancy(const DeviceSpec& device, int blockSize, std::size_t dynamicSharedMem,
                     int kernelSharedMemLimit, int registersPerThread = 0,
                     int staticSharedMem = 0);
// Every answered query, in order (reset and clearEvents empty it); callCount(Call::Occupancy)
// counts failed ones too.
std::vector<OccupancyQuery> occupancyQueries();

// ---------------------------------------------------------------------------------------
// Failure injection

enum class Call {
  GetDevice,
  SetDevice,
  GetDeviceCount,
  DeviceGetAttribute,
  GetDeviceProperties,
  FuncSetAttribute,
  FuncGetAttributes,
  Occupancy,
  MemsetAsync,
  Memset,
  LaunchKernel,
  Malloc,
  Free,
  Memcpy,
  Synchronize,
  kCount
};

// The call fails with error after `skip` further successful calls, `times` times in a row
// (times < 0: for ever). A failing call changes nothing except the last error (and leaves
// its outputs untouched).
void failCall(Call call, cudaError_t error, int skip = 0, int times = 1);
void clearFailures();
// How often the call was made since the last reset (failed calls included).
int callCount(Call call);
// The same, summed over every call: unchanged across code that must make no runtime call.
int totalCallCount();

}  // namespace qvsim

// ---------------------------------------------------------------------------------------

#include <cstring>
#include <stdexcept>

template <typename T>
T qvsim::LaunchEvent::paramAs(std::size_t i) const {
  std::vector<std::uint8_t> bytes = param(i);
  if (bytes.size() != sizeof(T)) {
    throw std::invalid_argument("qvsim: parameter " + std::to_string(i) + " of " + name +
                                " has " + std::to_string(bytes.size()) + " bytes, not " +
                                std::to_string(sizeof(T)));
  }
  T value;
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}
