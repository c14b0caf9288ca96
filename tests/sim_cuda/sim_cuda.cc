// The simulated CUDA runtime behind sim_cuda.h. Every runtime entry point is an extern "C"
// definition; the library is compiled with hidden visibility, so these bind only inside the
// binary that links it.
#include "tests/sim_cuda/sim_cuda.h"

#include "tests/sim_cuda/fatbin_params.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace qvsim {
namespace {

// Static shared memory counts against this figure: a kernel with 1024 bytes of __shared__
// variables may ask for 49152 - 1024 = 48128 dynamic bytes until cudaFuncSetAttribute changes its
// limit.
constexpr int kDefaultDynamicSharedMemLimit = 48 * 1024;

// One registered fat binary. The handle is the address of handleSlot, and handleSlot points back
// to this object, so the later hooks recover it with one dereference of the handle. index is its
// position in State::fatBinaries, and a kernel refers to its binary by that number.
struct FatBinary {
  void* handleSlot = nullptr;  // what __cudaRegisterFatBinary hands out (address of this)
  const void* image = nullptr;
  int index = 0;
  // Cleared on unregistration. The entry itself stays in the list, so the indices of later
  // binaries do not shift.
  bool live = true;
  // Counts registration calls, including those for a host function that was already known. The sum
  // can therefore exceed the size of State::kernels.
  int kernels = 0;
};

// info is the copy handed to tests; image is what was read at registration and is kept apart so
// that reset() can restore parameter sizes a test has overridden.
struct Kernel {
  KernelInfo info;
  fatbin::KernelDescription image;
  bool sizesFromTest = false;
};

// What the kernel uses on a device: from the image the device would run.
fatbin::KernelImage resourcesOn(const Kernel& k, const DeviceSpec& d) {
  // A device with no suitable image gets all zeros: no static shared memory, and a register count
  // of 0, which launch and defaultOccupancy take as unknown and do not check.
  return fatbin::imageFor(k.image, d.sm());
}

// Settings of one kernel on one device; the map key is the pair (device index, host function).
// Either field may be set while the other still holds its -1.
struct FuncAttributes {
  int maxDynamicSharedMem = -1;  // -1: never set
  int carveout = -1;
};

// One queued failure: skip calls pass first, then times calls return error. A negative times never
// runs out and lasts until clearFailures() or reset().
struct Failure {
  cudaError_t error;
  int skip;
  int times;
};

// The one mutex guards these members. It is not recursive, and the public functions take it
// themselves, so code that holds it must not call them or a user callback. Device choice, last
// error and launch configurations are thread-local and live outside this struct.
struct State {
  std::mutex mutex;
  // Empty means not configured yet; ensureDevices then fills it. Once filled it holds at least one
  // device, because setDevices refuses an empty list.
  std::vector<DeviceSpec> devices;
  // Registration survives reset(); fat binaries are never freed so their handles stay valid.
  std::vector<std::unique_ptr<FatBinary>> fatBinaries;
  // Keyed by the host function's address, so listings and searches run in address order, not in
  // order of registration.
  std::map<const void*, Kernel> kernels;
  std::map<std::pair<int, const void*>, FuncAttributes> funcAttributes;
  std::vector<Event> events;
  std::vector<OccupancyQuery> occupancyQueries;
  // Ready-made answers, used first in, first out. They take precedence over the callback, and the
  // callback over defaultOccupancy.
  std::deque<int> occupancyQueue;
  OccupancyCallback occupancyCallback;
  LaunchObserver launchObserver;
  std::array<std::deque<Failure>, static_cast<size_t>(Call::kCount)> failures;
  std::array<int, static_cast<size_t>(Call::kCount)> callCounts{};
  // Start of each block to the size asked for, before rounding. The ordering lets recordMemset
  // find the block that contains a pointer. reset() leaves this map alone, so blocks from before
  // it can still be freed.
  std::map<void*, size_t> allocations;
  // Raised by reset(). It starts at 1 while tlsGeneration starts at 0, so a new thread syncs on
  // its first call.
  std::atomic<unsigned> generation{1};
};

// Built on first use and never destroyed: registration runs from static initialisers and
// unregistration from atexit handlers, in no fixed order relative to this file's statics.
State& state() {
  static State* s = new State;
  return *s;
}

// The whole text must be a number: "80" is accepted, "80x" prints a message and gives the
// fallback. An unset or empty variable gives the fallback silently.
int envInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0') {
    std::fprintf(stderr, "qvsim: ignoring %s=%s (not an integer)\n", name, text);
    return fallback;
  }
  return static_cast<int>(value);
}

// Reads the environment anew on each call, so a change made between tests takes effect at the next
// reset(). An unusable SM falls back to 80 instead of throwing, because Entry calls this on behalf
// of C entry points.
std::vector<DeviceSpec> devicesFromEnvironment() {
  int sm = envInt("QV_SIM_SM", 80);
  DeviceSpec spec;
  try {
    spec = deviceFor(sm);
  } catch (const std::invalid_argument&) {
    std::fprintf(stderr, "qvsim: ignoring QV_SIM_SM=%d, using 80\n", sm);
    spec = preset(80);
  }
  int smCount = envInt("QV_SIM_SM_COUNT", 0);
  if (smCount > 0) spec.multiprocessorCount = smCount;
  // At least one device: a count of 0 or -3 gives 1. Index 0, to which a thread falls back,
  // therefore exists.
  int count = std::max(1, envInt("QV_SIM_DEVICE_COUNT", 1));
  return std::vector<DeviceSpec>(static_cast<size_t>(count), spec);
}

// Caller holds the mutex.
void ensureDevices(State& s) {
  // If setDevices has run first, the list is not empty and the environment is not consulted.
  if (s.devices.empty()) s.devices = devicesFromEnvironment();
}

struct CallConfig {
  dim3 grid;
  dim3 block;
  size_t sharedMem;
  cudaStream_t stream;
};

// The generation this thread last saw. syncThread compares it with State::generation.
thread_local unsigned tlsGeneration = 0;
thread_local int tlsDevice = 0;
thread_local cudaError_t tlsLastError = cudaSuccess;
// Used as a stack, because evaluating the arguments of one launch may itself launch another
// kernel.
thread_local std::vector<CallConfig> tlsConfigs;  // <<<>>> configurations not yet popped

// reset() cannot reach another thread's thread-locals, so it raises the generation and each thread
// drops its own stale values here on its next call. For example, a thread that last saw 1 and now
// reads 2 goes back to device 0 and forgets its last error. Caller holds the mutex.
void syncThread(State& s) {
  unsigned g = s.generation.load(std::memory_order_acquire);
  if (tlsGeneration != g) {
    tlsGeneration = g;
    tlsDevice = 0;
    tlsLastError = cudaSuccess;
  }
}

// Error returns go through here so that cudaGetLastError can report them. A success does not clear
// an earlier error; the stored value stays until it is read or reset() intervenes.
cudaError_t fail(cudaError_t error) {
  if (error != cudaSuccess) tlsLastError = error;
  return error;
}

// Counts the call and returns the injected failure, if any. Caller holds the mutex.
cudaError_t injected(State& s, Call call) {
  size_t i = static_cast<size_t>(call);
  // Counted before the outcome is known, so a call that fails by injection, or later on its
  // arguments, still counts.
  ++s.callCounts[i];
  auto& queue = s.failures[i];
  if (queue.empty()) return cudaSuccess;
  // Only the front entry is consulted. The skip count of a second entry does not begin to fall
  // until the first entry is used up.
  Failure& f = queue.front();
  if (f.skip > 0) {
    --f.skip;
    return cudaSuccess;
  }
  cudaError_t error = f.error;
  // With skip 2 and times 1, the first two calls pass, the third returns the error and removes the
  // entry, and the fourth passes again.
  if (f.times > 0 && --f.times == 0) queue.pop_front();
  return error;
}

// Locks the state, syncs the thread and applies failure injection.
struct Entry {
  // Members are initialised in declaration order, so s must come before lock, which uses s.mutex.
  // The lock is held until the Entry goes out of scope, or until launch or the occupancy query
  // releases it early for a callback. A function holding an Entry must not build a second one: it
  // would deadlock.
  State& s;
  std::unique_lock<std::mutex> lock;
  cudaError_t injectedError;
  explicit Entry(Call call) : s(state()), lock(s.mutex) {
    ensureDevices(s);
    syncThread(s);
    // Another thread may have replaced the machine with fewer devices.
    if (tlsDevice >= static_cast<int>(s.devices.size())) tlsDevice = 0;
    // Comes last, when the thread's device is known to be valid. The caller must check
    // injectedError; nothing is returned on its behalf.
    injectedError = injected(s, call);
  }
  // The reference points into s.devices, which setDevices and reset() replace, so use it only
  // while the lock is held.
  const DeviceSpec& device() const { return s.devices[static_cast<size_t>(tlsDevice)]; }
  bool hasDevice(int device) const {
    return device >= 0 && device < static_cast<int>(s.devices.size());
  }
};

// The kernel's dynamic shared memory limit on a device: as set, else 48 KiB less its static
// shared memory. Caller holds the mutex; the kernel is registered.
int dynamicLimit(State& s, int device, const void* func) {
  auto it = s.funcAttributes.find({device, func});
  // The entry may exist because of the carveout alone, so finding it is not enough: -1 here still
  // means the default. A limit set to 0 counts as set.
  if (it != s.funcAttributes.end() && it->second.maxDynamicSharedMem >= 0) {
    return it->second.maxDynamicSharedMem;
  }
  const DeviceSpec& d = s.devices[static_cast<size_t>(device)];
  return kDefaultDynamicSharedMemLimit - resourcesOn(s.kernels.at(func), d).staticSharedMem;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Public API

const std::vector<DeviceSpec>& presets() {
  // Built once, on first use. Keep the entries in ascending SM order: deviceFor takes the last one
  // below the requested SM as its base.
  static const std::vector<DeviceSpec> list = [] {
    std::vector<DeviceSpec> v;
    DeviceSpec d;
    d.name = "Tesla V100-SXM2-16GB";
    d.major = 7; d.minor = 0; d.multiprocessorCount = 80;
    d.maxSharedMemoryPerBlockOptin = 98304; d.maxSharedMemoryPerMultiprocessor = 98304;
    d.reservedSharedMemoryPerBlock = 0;
    d.maxThreadsPerMultiprocessor = 2048; d.maxBlocksPerMultiprocessor = 32;
    d.l2CacheSize = 6 * 1024 * 1024; d.clockRateKHz = 1530000; d.memoryClockRateKHz = 877000;
    // The cast comes before the shift because 16 << 30 does not fit in an int.
    d.memoryBusWidth = 4096; d.totalGlobalMem = std::size_t(16) << 30;
    v.push_back(d);

    // Starts from the defaults again, so a field set for one device cannot leak into the next.
    d = DeviceSpec();
    d.name = "Tesla T4";
    d.major = 7; d.minor = 5; d.multiprocessorCount = 40;
    d.maxSharedMemoryPerBlockOptin = 65536; d.maxSharedMemoryPerMultiprocessor = 65536;
    d.reservedSharedMemoryPerBlock = 0;
    d.maxThreadsPerMultiprocessor = 1024; d.maxBlocksPerMultiprocessor = 16;
    d.l2CacheSize = 4 * 1024 * 1024; d.clockRateKHz = 1590000; d.memoryClockRateKHz = 5001000;
    d.memoryBusWidth = 256; d.totalGlobalMem = std::size_t(15) << 30;
    v.push_back(d);

    d = DeviceSpec();
    d.name = "NVIDIA A100-SXM4-40GB";
    d.major = 8; d.minor = 0; d.multiprocessorCount = 108;
    // From SM 8.0 on, these presets keep the opt-in limit plus the reserve equal to the SM's
    // total: 166912 + 1024 = 167936. A block using the full opt-in size then still fits once.
    d.maxSharedMemoryPerBlockOptin = 166912; d.maxSharedMemoryPerMultiprocessor = 167936;
    d.reservedSharedMemoryPerBlock = 1024;
    d.maxThreadsPerMultiprocessor = 2048; d.maxBlocksPerMultiprocessor = 32;
    d.l2CacheSize = 40 * 1024 * 1024; d.clockRateKHz = 1410000; d.memoryClockRateKHz = 1215000;
    d.memoryBusWidth = 5120; d.totalGlobalMem = std::size_t(40) << 30;
    v.push_back(d);

    d = DeviceSpec();
    d.name = "NVIDIA A10";
    d.major = 8; d.minor = 6; d.multiprocessorCount = 72;
    d.maxSharedMemoryPerBlockOptin = 101376; d.maxSharedMemoryPerMultiprocessor = 102400;
    d.reservedSharedMemoryPerBlock = 1024;
    d.maxThreadsPerMultiprocessor = 1536; d.maxBlocksPerMultiprocessor = 16;
    d.l2CacheSize = 6 * 1024 * 1024; d.clockRateKHz = 1695000; d.memoryClockRateKHz = 6251000;
    d.memoryBusWidth = 384; d.totalGlobalMem = std::size_t(24) << 30;
    v.push_back(d);

    d = DeviceSpec();
    d.name = "NVIDIA L4";
    d.major = 8; d.minor = 9; d.multiprocessorCount = 58;
    d.maxSharedMemoryPerBlockOptin = 101376; d.maxSharedMemoryPerMultiprocessor = 102400;
    d.reservedSharedMemoryPerBlock = 1024;
    d.maxThreadsPerMultiprocessor = 1536; d.maxBlocksPerMultiprocessor = 24;
    d.l2CacheSize = 48 * 1024 * 1024; d.clockRateKHz = 2040000; d.memoryClockRateKHz = 6251000;
    d.memoryBusWidth = 192; d.totalGlobalMem = std::size_t(22) << 30;
    v.push_back(d);

    d = DeviceSpec();
    d.name = "NVIDIA H100 80GB HBM3";
    d.major = 9; d.minor = 0; d.multiprocessorCount = 132;
    d.maxSharedMemoryPerBlockOptin = 232448; d.maxSharedMemoryPerMultiprocessor = 233472;
    d.reservedSharedMemoryPerBlock = 1024;
    d.maxThreadsPerMultiprocessor = 2048; d.maxBlocksPerMultiprocessor = 32;
    d.l2CacheSize = 50 * 1024 * 1024; d.clockRateKHz = 1980000; d.memoryClockRateKHz = 2619000;
    d.memoryBusWidth = 5120; d.totalGlobalMem = std::size_t(80) << 30;
    v.push_back(d);
    return v;
  }();
  return list;
}

// Exact matches only. deviceFor also accepts an SM without a preset.
DeviceSpec preset(int sm) {
  for (const DeviceSpec& d : presets()) {
    if (d.sm() == sm) return d;
  }
  throw std::invalid_argument("qvsim: no device preset for SM " + std::to_string(sm));
}

// Gives the preset if there is one, else the figures of the nearest older preset under the
// requested version. It takes no lock, so it can be called with the state locked.
DeviceSpec deviceFor(int sm) {
  if (sm < 10 || sm > 999) {
    throw std::invalid_argument("qvsim: no compute capability " + std::to_string(sm));
  }
  const std::vector<DeviceSpec>& list = presets();
  // An SM older than the whole list keeps this first entry: 60 gets the V100 figures, with version
  // 6.0.
  const DeviceSpec* base = &list.front();
  for (const DeviceSpec& d : list) {
    if (d.sm() == sm) return d;
    // For 87 this ends on 86, since 89 is already too new; the result is version 8.7 with the A10
    // figures.
    if (d.sm() < sm) base = &d;
  }
  DeviceSpec d = *base;
  d.major = sm / 10;
  d.minor = sm % 10;
  d.name = "Simulated SM " + std::to_string(sm) + " (" + base->name + " figures)";
  return d;
}

// Replaces the machine but keeps events, counters and queued failures. The calling thread goes to
// device 0; another thread keeps its index unless Entry finds it out of range.
void setDevices(const std::vector<DeviceSpec>& devices) {
  if (devices.empty()) throw std::invalid_argument("qvsim: setDevices needs a device");
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  syncThread(s);
  s.devices = devices;
  // The keys hold device indices, which would otherwise apply old limits to the new devices.
  s.funcAttributes.clear();
  tlsDevice = 0;
}

// Makes max(1, count) identical devices. An smCount of 0 or less keeps the multiprocessor count of
// the SM's figures. deviceFor throws before any state is changed.
void useDevice(int sm, int smCount, int count) {
  DeviceSpec spec = deviceFor(sm);
  if (smCount > 0) spec.multiprocessorCount = smCount;
  setDevices(std::vector<DeviceSpec>(static_cast<size_t>(std::max(1, count)), spec));
}

std::vector<DeviceSpec> devices() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ensureDevices(s);
  return s.devices;
}

int deviceCount() { return static_cast<int>(devices().size()); }

// Does not go through Entry, so unlike cudaGetDevice it is not counted and cannot meet an injected
// failure.
int currentDevice() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  syncThread(s);
  return tlsDevice;
}

// Returns to the state a test starts from. Registrations and live allocations stay, as do launch
// configurations already pushed on a thread.
void reset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.devices = devicesFromEnvironment();
  s.funcAttributes.clear();
  s.events.clear();
  s.occupancyQueries.clear();
  s.occupancyQueue.clear();
  s.occupancyCallback = nullptr;
  s.launchObserver = nullptr;
  for (auto& q : s.failures) q.clear();
  s.callCounts.fill(0);
  for (auto& [func, kernel] : s.kernels) {
    // Sizes given by setKernelParamSizes are dropped in favour of those read from the image.
    if (kernel.sizesFromTest) {
      kernel.info.paramSizes = kernel.image.paramSizes;
      kernel.sizesFromTest = false;
    }
  }
  // Makes other threads drop their device and last error at their next call; the caller's own are
  // dropped at once by the sync that follows.
  s.generation.fetch_add(1, std::memory_order_acq_rel);
  syncThread(s);
}

// Includes unregistered binaries, so the figure does not go down.
int fatBinaryCount() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<int>(s.fatBinaries.size());
}

std::vector<int> kernelsPerFatBinary() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<int> counts;
  // An unregistered binary reports 0 but keeps its place, so position i still matches a KernelInfo
  // whose fatBinary is i.
  for (const auto& f : s.fatBinaries) counts.push_back(f->live ? f->kernels : 0);
  return counts;
}

// Takes no lock of its own because kernelsPerFatBinary takes it.
int registeredKernelCount() {
  int total = 0;
  for (int n : kernelsPerFatBinary()) total += n;
  return total;
}

std::vector<KernelInfo> registeredKernels() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<KernelInfo> list;
  for (const auto& [func, kernel] : s.kernels) list.push_back(kernel.info);
  return list;
}

const void* findKernel(const std::string& mangledName) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A linear search. If several host functions carry the same device name, the one at the lowest
  // address is returned.
  for (const auto& [func, kernel] : s.kernels) {
    if (kernel.info.name == mangledName) return func;
  }
  return nullptr;
}

std::string kernelName(const void* func) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.kernels.find(func);
  return it == s.kernels.end() ? std::string() : it->second.info.name;
}

std::string demangle(const std::string& mangledName) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. On failure
  // the pointer is null and must not be read; the name then comes back unchanged, as for an extern
  // "C" kernel.
  std::unique_ptr<char, void (*)(void*)> text(
      abi::__cxa_demangle(mangledName.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 ? std::string(text.get()) : mangledName;
}

int fatBinaryOf(const void* func) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.kernels.find(func);
  return it == s.kernels.end() ? -1 : it->second.info.fatBinary;
}

// Applies to later launches; events already recorded keep their own copy of the sizes. The list
// must match the kernel's real parameters, because launch reads that many bytes through each args
// pointer.
void setKernelParamSizes(const void* func, std::vector<std::size_t> sizes) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.kernels.find(func);
  if (it == s.kernels.end()) throw std::invalid_argument("qvsim: kernel is not registered");
  it->second.info.paramSizes = std::move(sizes);
  it->second.sizesFromTest = true;
}

std::vector<std::size_t> kernelParamSizes(const void* func) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.kernels.find(func);
  return it == s.kernels.end() ? std::vector<std::size_t>() : it->second.info.paramSizes;
}

// Parameters are stored back to back without alignment padding, so the offset is the sum of the
// sizes before it. With sizes 8, 4 and 8, parameter 2 starts at byte 12 and takes 8 bytes. An
// index past the end gives an empty vector.
std::vector<std::uint8_t> LaunchEvent::param(std::size_t i) const {
  if (i >= paramSizes.size()) return {};
  size_t offset = 0;
  for (size_t j = 0; j < i; ++j) offset += paramSizes[j];
  return std::vector<std::uint8_t>(params.begin() + static_cast<std::ptrdiff_t>(offset),
                                   params.begin() +
                                       static_cast<std::ptrdiff_t>(offset + paramSizes[i]));
}

// Returns a copy, so the caller can walk it while other threads go on recording.
std::vector<Event> events() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.events;
}

std::vector<LaunchEvent> launches() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<LaunchEvent> list;
  for (const Event& e : s.events) {
    if (e.kind == EventKind::Launch) list.push_back(e.launch);
  }
  return list;
}

std::vector<MemsetEvent> memsets() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<MemsetEvent> list;
  for (const Event& e : s.events) {
    if (e.kind == EventKind::Memset) list.push_back(e.memset);
  }
  return list;
}

// Clears what was recorded and nothing else: call counts, queued failures and queued occupancy
// answers stay.
void clearEvents() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.events.clear();
  s.occupancyQueries.clear();
}

void setLaunchObserver(LaunchObserver observer) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.launchObserver = std::move(observer);
}

// Gives the limit that launch enforces, or -1 for an unknown kernel or device. It may run before
// the first runtime call, so the devices are set up here too.
int maxDynamicSharedMemory(const void* func, int device) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ensureDevices(s);
  if (s.kernels.find(func) == s.kernels.end() || device < 0 ||
      device >= static_cast<int>(s.devices.size())) {
    return -1;
  }
  return dynamicLimit(s, device, func);
}

// Appends to answers still waiting. Each occupancy query that passes its checks uses up one.
void queueOccupancy(std::vector<int> answers) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.occupancyQueue.insert(s.occupancyQueue.end(), answers.begin(), answers.end());
}

void setOccupancyCallback(OccupancyCallback callback) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.occupancyCallback = std::move(callback);
}

// Rounds up twice: registers per thread to a multiple of 8, then the warp's total to a multiple of
// 256. For 33 registers and 32 threads that is 40 * 32 = 1280. launch shares this function, so
// both judge a kernel by the same figure.
static int registersPerWarp(int registersPerThread, int warpSize) {
  int perThread = (registersPerThread + 7) / 8 * 8;
  return (perThread * warpSize + 255) / 256 * 256;
}

// Takes the smallest of the limits by blocks, threads, registers and shared memory; 0 means not
// even one block fits. Example on the A100 preset, with 32-thread warps, 65536 registers per SM,
// blocks of 256 threads, 33 registers and 40000 dynamic bytes: threads allow 2048 / 256 = 8
// blocks, registers 6, shared memory 4, so the answer is 4.
int defaultOccupancy(const DeviceSpec& d, int blockSize, std::size_t dynamicSharedMem,
                     int kernelSharedMemLimit, int registersPerThread, int staticSharedMem) {
  if (blockSize <= 0 || blockSize > d.maxThreadsPerBlock) return 0;
  if (dynamicSharedMem > static_cast<size_t>(kernelSharedMemLimit)) return 0;
  // A partly filled warp takes a whole one: with 32-thread warps, 100 threads need 4 warps and
  // occupy 128 thread slots.
  int warps = (blockSize + d.warpSize - 1) / d.warpSize;
  int blocks = std::min(d.maxBlocksPerMultiprocessor,
                        d.maxThreadsPerMultiprocessor / (warps * d.warpSize));
  if (registersPerThread > 0) {
    // Registers are allocated per warp, in each of the four SM sub-partitions; the per-block
    // check counts warps in multiples of four.
    if (registersPerThread > 256) return 0;
    int perWarp = registersPerWarp(registersPerThread, d.warpSize);
    // Five warps are judged as eight, so at 1280 registers per warp such a block needs 10240.
    if (perWarp * ((warps + 3) / 4 * 4) > d.maxRegistersPerBlock) return 0;
    // Divides by 4 first because a warp cannot straddle two sub-partitions: 65536 / 4 / 1280 gives
    // 12 warps each, 48 in all, where undivided registers would suggest 51.
    int warpsPerSm = (d.maxRegistersPerMultiprocessor / 4 / perWarp) * 4;
    blocks = std::min(blocks, warpsPerSm / warps);
  }
  // Shared memory is allocated in units of 256 bytes before SM 8.0, 128 from 8.0 on.
  size_t granularity = d.major >= 8 ? 128 : 256;
  // Static and reserved bytes take room on the SM although the limit check above looks at the
  // dynamic part alone. In the example, 40000 + 1024 = 41024 rounds up to 41088, and 167936 /
  // 41088 gives 4.
  size_t perBlock = dynamicSharedMem + static_cast<size_t>(staticSharedMem) +
                    static_cast<size_t>(d.reservedSharedMemoryPerBlock);
  perBlock = (perBlock + granularity - 1) / granularity * granularity;
  // Without shared memory or a reserve there is nothing to divide by, and this limit does not
  // apply.
  if (perBlock > 0) {
    blocks = std::min<long long>(
        blocks, static_cast<long long>(static_cast<size_t>(d.maxSharedMemoryPerMultiprocessor) /
                                       perBlock));
  }
  return std::max(0, blocks);
}

std::vector<OccupancyQuery> occupancyQueries() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.occupancyQueries;
}

// Failures for the same call queue up and run in turn. A negative skip is taken as 0.
void failCall(Call call, cudaError_t error, int skip, int times) {
  // kCount is the size of the per-call arrays, so using it as an index would run past their end.
  if (times == 0 || call == Call::kCount) return;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failures[static_cast<size_t>(call)].push_back({error, std::max(0, skip), times});
}

void clearFailures() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& q : s.failures) q.clear();
}

int callCount(Call call) {
  if (call == Call::kCount) return 0;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.callCounts[static_cast<size_t>(call)];
}

int totalCallCount() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  int total = 0;
  for (int count : s.callCounts) total += count;
  return total;
}

}  // namespace qvsim

// ---------------------------------------------------------------------------------------
// The runtime

using qvsim::Call;
using qvsim::Entry;

namespace {

// The common path of the launch entry points. Checks run in a fixed order and the first failure is
// returned; a rejected launch records no event and does not reach the observer.
cudaError_t launch(const void* func, dim3 grid, dim3 block, void** args, size_t sharedMem,
                   cudaStream_t stream) {
  Entry e(Call::LaunchKernel);
  if (e.injectedError != cudaSuccess) return qvsim::fail(e.injectedError);
  auto it = e.s.kernels.find(func);
  if (it == e.s.kernels.end()) return qvsim::fail(cudaErrorInvalidDeviceFunction);
  const qvsim::DeviceSpec& d = e.device();
  // The dimensions are unsigned, so a negative value from the caller arrives as a huge one: -1
  // becomes 4294967295 and is refused here.
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || grid.x > 0x7fffffffu || grid.y > 65535u ||
      grid.z > 65535u) {
    return qvsim::fail(cudaErrorInvalidConfiguration);
  }
  // 1ull makes the product 64 bits wide; in 32 bits, 65536 * 65536 would wrap to 0. Dimensions
  // large enough to wrap even 64 bits are caught by the separate limits below.
  unsigned long long threads = 1ull * block.x * block.y * block.z;
  if (threads == 0 || block.x > 1024u || block.y > 1024u || block.z > 64u ||
      threads > static_cast<unsigned long long>(d.maxThreadsPerBlock)) {
    return qvsim::fail(cudaErrorInvalidConfiguration);
  }
  if (sharedMem > static_cast<size_t>(qvsim::dynamicLimit(e.s, qvsim::tlsDevice, func))) {
    return qvsim::fail(cudaErrorInvalidValue);
  }
  int registers = qvsim::resourcesOn(it->second, d).registers;
  long long warps = static_cast<long long>((threads + 31) / 32);
  // With a limit of 65536 registers, 1024 threads make 32 warps: 64 registers per thread need 2048
  // * 32 = 65536 and just fit, while 65 round up to 72, need 73728 and are refused.
  if (registers > 0 &&
      qvsim::registersPerWarp(registers, d.warpSize) * ((warps + 3) / 4 * 4) >
          d.maxRegistersPerBlock) {
    return qvsim::fail(cudaErrorLaunchOutOfResources);
  }
  qvsim::Event event;
  event.kind = qvsim::EventKind::Launch;
  qvsim::LaunchEvent& l = event.launch;
  l.func = func;
  l.name = it->second.info.name;
  l.fatBinary = it->second.info.fatBinary;
  l.grid = grid;
  l.block = block;
  l.sharedMem = sharedMem;
  l.stream = stream;
  l.device = qvsim::tlsDevice;
  l.paramSizes = it->second.info.paramSizes;
  // The values are copied now because args normally points at the caller's local variables, which
  // are gone once the launch statement ends. For a null args only the sizes are recorded.
  if (args != nullptr) {
    for (size_t i = 0; i < l.paramSizes.size(); ++i) {
      const auto* bytes = static_cast<const uint8_t*>(args[i]);
      l.params.insert(l.params.end(), bytes, bytes + l.paramSizes[i]);
    }
  }
  // Recorded before the observer runs, so an observer that calls launches() finds this launch in
  // the list.
  e.s.events.push_back(event);
  // Copied under the lock, since another thread may replace the observer once the lock is
  // released.
  qvsim::LaunchObserver observer = e.s.launchObserver;
  // The observer may call back into the simulator, which would deadlock on a held mutex. It
  // receives the local event, not the stored one, which could be cleared or moved meanwhile.
  e.lock.unlock();
  if (observer) observer(event.launch, args);
  return cudaSuccess;
}

}  // namespace

extern "C" {

// Registration hooks ----------------------------------------------------------------------

void** __cudaRegisterFatBinary(void* fatCubin) {
  // The registration hooks lock the state directly instead of using Entry. They are not counted
  // and do not read the environment while static initialisers are running.
  qvsim::State& s = qvsim::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto fb = std::make_unique<qvsim::FatBinary>();
  fb->image = fatCubin;
  fb->index = static_cast<int>(s.fatBinaries.size());
  // Moving the unique_ptr into the list does not move the object, so both this pointer and the
  // handle stay valid as the vector grows.
  fb->handleSlot = fb.get();
  void** handle = &fb->handleSlot;
  s.fatBinaries.push_back(std::move(fb));
  return handle;
}

void __cudaRegisterFatBinaryEnd(void** fatCubinHandle) {}

// Removes the binary's kernels, so launching one of them afterwards gives
// cudaErrorInvalidDeviceFunction. The FatBinary object stays.
void __cudaUnregisterFatBinary(void** fatCubinHandle) {
  if (fatCubinHandle == nullptr) return;
  qvsim::State& s = qvsim::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto* fb = static_cast<qvsim::FatBinary*>(*fatCubinHandle);
  fb->live = false;
  for (auto it = s.kernels.begin(); it != s.kernels.end();) {
    // erase returns the next element; the erased iterator itself must not be advanced.
    it = it->second.info.fatBinary == fb->index ? s.kernels.erase(it) : std::next(it);
  }
}

void __cudaRegisterFunction(void** fatCubinHandle, const char* hostFun, char* deviceFun,
                            const char* deviceName, int thread_limit, uint3* tid, uint3* bid,
                            dim3* bDim, dim3* gDim, int* wSize) {
  qvsim::State& s = qvsim::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto* fb = static_cast<qvsim::FatBinary*>(*fatCubinHandle);
  const void* func = hostFun;
  // Comes before the duplicate check, so a repeated registration still counts for its own binary.
  ++fb->kernels;
  // An inline template instance built into several units keeps its first registration.
  if (s.kernels.count(func) != 0) return;
  qvsim::Kernel k;
  k.info.func = func;
  k.info.name = deviceFun != nullptr ? deviceFun : deviceName;
  k.info.fatBinary = fb->index;
  // Relies on the wrapper kept by __cudaRegisterFatBinary. The image is read once, here; launches
  // use the stored result.
  k.image = qvsim::fatbin::describeKernel(fb->image, k.info.name);
  k.info.paramSizes = k.image.paramSizes;
  for (const auto& image : k.image.images) {
    k.info.images.push_back(
        {image.arch, image.registers, image.staticSharedMem, image.localMem});
  }
  s.kernels.emplace(func, std::move(k));
}

// Device variables are not tracked, and neither are managed variables, textures or surfaces below.
// The hooks exist so that host objects which register them can link.
void __cudaRegisterVar(void** fatCubinHandle, char* hostVar, char* deviceAddress,
                       const char* deviceName, int ext, size_t size, int constant,
                       int global) {}

void __cudaRegisterManagedVar(void** fatCubinHandle, void** hostVarPtrAddress,
                              char* deviceAddress, const char* deviceName, int ext, size_t size,
                              int constant, int global) {}

char __cudaInitModule(void** fatCubinHandle) { return 1; }

void __cudaRegisterTexture(void** fatCubinHandle, const struct textureReference* hostVar,
                           const void** deviceAddress, const char* deviceName, int dim,
                           int norm, int ext) {}

void __cudaRegisterSurface(void** fatCubinHandle, const struct surfaceReference* hostVar,
                           const void** deviceAddress, const char* deviceName, int dim,
                           int ext) {}

// Launch hooks -----------------------------------------------------------------------------

unsigned __cudaPushCallConfiguration(dim3 gridDim, dim3 blockDim, size_t sharedMem,
                                     struct CUstream_st* stream) {
  // Needs no lock, as the stack belongs to the thread. The kernel's host stub pops the entry again
  // before it launches.
  qvsim::tlsConfigs.push_back({gridDim, blockDim, sharedMem, stream});
  return 0;
}

// Takes the most recent push, which suits nested launches: the inner one is pushed and popped
// while the outer one waits. A stub called without <<<>>> finds the stack empty and gets the
// missing-configuration error.
cudaError_t __cudaPopCallConfiguration(dim3* gridDim, dim3* blockDim, size_t* sharedMem,
                                       void* stream) {
  if (qvsim::tlsConfigs.empty()) return qvsim::fail(cudaErrorMissingConfiguration);
  qvsim::CallConfig c = qvsim::tlsConfigs.back();
  qvsim::tlsConfigs.pop_back();
  *gridDim = c.grid;
  *blockDim = c.block;
  *sharedMem = c.sharedMem;
  *static_cast<cudaStream_t*>(stream) = c.stream;
  return cudaSuccess;
}

// The kernel handle of the non-legacy launch path is the host function itself.
cudaError_t __cudaGetKernel(cudaKernel_t* kernel, const void* func) {
  *kernel = reinterpret_cast<cudaKernel_t>(const_cast<void*>(func));
  return cudaSuccess;
}

// Undoes the cast made in __cudaGetKernel, so launch can look the host function up in the
// registry.
cudaError_t __cudaLaunchKernel(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim, void** args,
                               size_t sharedMem, cudaStream_t stream) {
  return launch(reinterpret_cast<const void*>(kernel), gridDim, blockDim, args, sharedMem,
                stream);
}

cudaError_t __cudaLaunchKernel_ptsz(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim,
                                    void** args, size_t sharedMem, cudaStream_t stream) {
  return __cudaLaunchKernel(kernel, gridDim, blockDim, args, sharedMem, stream);
}

cudaError_t cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                             size_t sharedMem, cudaStream_t stream) {
  return launch(func, gridDim, blockDim, args, sharedMem, stream);
}

cudaError_t cudaLaunchKernel_ptsz(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                                  size_t sharedMem, cudaStream_t stream) {
  return launch(func, gridDim, blockDim, args, sharedMem, stream);
}

// Devices ----------------------------------------------------------------------------------

cudaError_t cudaGetDeviceCount(int* count) {
  Entry e(Call::GetDeviceCount);
  // An injected failure comes before any check of the arguments, here and in the other entry
  // points that use Entry, so it shows even when the arguments are invalid too.
  if (e.injectedError != cudaSuccess) return qvsim::fail(e.injectedError);
  if (count == nullptr) return qvsim::fail(cudaErrorInvalidValue);
  *count = static_cast<int>(e.s.devices.size());
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  Entry e(Call::GetDevice);
  if (e.injectedError != cudaSuccess) return qvsim::fail(e.injectedError);
  if (device == nullptr) return qvsim::fail(cudaErrorInvalidValue);
  *device = qvsim::tlsDevice;
  return cudaSuccess;
}

// Affects the calling thread only. A refused index leaves the current device as it was.
cudaError_t cudaSetDevice(int device) {
  Entry e(Call::SetDevice);
  if (e.injectedError != cudaSuccess) return qvsim::fail(e.injectedError);
  if (!e.hasDevice(device)) return qvsim::fail(cudaErrorInvalidDevice);
  qvsim::tlsDevice = device;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device) {
  Entry e(Call::DeviceGetAttribute);
  if (e.injectedError != cudaSuccess) return qvsim::fail(e.injectedError);
  if (value == nullptr) return qvsim::fail(cudaErrorInvalidValue);
  if (!e.hasDevice(device)) return qvsim::fail(cudaErrorInvalidDevice);
  const qvsim::DeviceSpec& d = e.s.devices[static_cast<size_t>(device)];
  // Filled first and stored at the end, so an unknown attribute leaves the caller's value
  // untouched.
  int v = 0;
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: v = d.maxThreadsPerBlock; break;
    // The block and grid limits are fixed numbers, the same ones launch enforces. Change them in
    // both places, and in cudaGetDeviceProperties_v2.
    case cudaDevAttrMaxBlockDimX: v = 1024; break;
    case cudaDevAttrMaxBlockDimY: v = 1024; break;
    case cudaDevAttrMaxBlockDimZ: v = 64; break;
    case cudaDevAttrMaxGridDimX: v = 0x7fffffff; break;
    case cudaDevAttrMaxGridDimY: v = 65535; break;
    case cudaDevAttrMaxGridDimZ: v = 65535; break;
    case cudaDevAttrMaxSharedMemoryPerBlock: v = d.maxSharedMemoryPerBlock; break;
    case cudaDevAttrTotalConstantMemory: v = 65536; break;
    case cudaDevAttrWarpSize: v = d.warpSize; break;
    case cudaDevAttrMaxRegistersPerBlock: v = d.maxRegistersPerBlock; break;
    case cudaDevAttrClockRate: v = d.clockRateKHz; break;
    case cudaDevAttrMultiProcessorCount: v = d.multiprocessorCount; break;
    case cudaDevAttrIntegrated: v = 0; break;
    case cudaDevAttrConcurrentKernels: v = 1; break;
    case cudaDevAttrEccEnabled: v = 1; break;
    case cudaDevAttrMemoryClockRate: v = d.memoryClockRateKHz; break;
    case cudaDevAttrGlobalMemoryBusWidth: v = d.memoryBusWidth; break;
    case cudaDevAttrL2CacheSize: v = d.l2CacheSize; break;
    case cudaDevAttrMaxThreadsPerMultiProcessor: v = d.maxThreadsPerMultiprocessor; break;
    case cudaDevAttrComputeCapabilityMajor: v = d.major; break;
    case cudaDevAttrComputeCapabilityMinor: v = d.minor; break;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor: v = d.maxSharedMemoryPerMultiprocessor; break;
    case cudaDevAttrMaxRegistersPerMultiprocessor: v = d.maxRegistersPerMultiprocessor; break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: v = d.maxSharedMemoryPerBlockOptin; break;
    case cudaDevAttrMaxBlocksPerMultiprocessor: v = d.maxBlocksPerMultiprocessor; break;
    case cudaDevAttrReservedSharedMemoryPerBlock: v = d.reservedSharedMemoryPerBlock; break;
    case cudaDevAttrClusterLaunch: v = d.major >= 9 ? 1 : 0; break;
    // An attribute the simulation does not model is an error rather than a plausible 0.
    default: return qvsim::fail(cudaErrorInvalidValue);
  }
  *value = v;
  return cudaSuccess;
}

// Reports the same DeviceSpec figures as cudaDeviceGetAttribute; a change to one belongs in the
// other as well.
cudaError_t cudaGetDeviceProperties_v2(struct cudaDeviceProp* prop, int device) {
  Entry e(Call::GetDeviceProperties);
  if (e.injectedError != cudaSuccess) return qvsim::fail(e.injectedError);
  if (prop == nullptr) return qvsim::fail(cudaErrorInvalidValue);
  if (!e.hasDevice(device)) return qvsim::fail(cudaErrorInvalidDevice);
  const qvsim::DeviceSpec& d = e.s.devices[static_cast<size_t>(device)];
  cudaDeviceProp p;
  // Fields not set below then read as 0 instead of indeterminate bytes.
  std::memset(&p, 0, sizeof(p));
  // Cuts a name that is too long for the fixed array and still terminates it.
  std::snprintf(p.name, sizeof(p.name), "%s", d.name.c_str());
  p.totalGlobalMem = d.totalGlobalMem;
  p.sharedMemPerBlock = static_cast<size_t>(d.maxSharedMemoryPerBlock);
  p.regsPerBlock = d.maxRegistersPerBlock;
  p.warpSize = d.warpSize;
  p.maxThreadsPerBlock = d.maxThreadsPerBlock;
  p.maxThreadsDim[0] = 1024; p.maxThreadsDim[1] = 1024; p.maxThreadsDim[2] = 64;
  p.maxGridSize[0] = 0x7fffffff; p.maxGridSize[1] = 65535; p.maxGridSize[2] = 65535;
  p.clockRate = d.clockRateKHz;
  p.totalConstMem = 65536;
  p.major = d.major;
  p.minor = d.minor;
  p.multiProcessorCount = d.multiprocessorCount;
  p.memoryClockRate = d.memoryClockRateKHz;
  p.memoryBusWidth = d.memoryBusWidth;
  p.l2CacheSize = d.l2CacheSize;
  p.maxThreadsPerMultiProcessor = d.maxThreadsPerMultiprocessor;
  p.sharedMemPerMultiprocessor = static_cast<size_t>(d.maxSharedMemoryPerMultiprocessor);
  p.regsPerMultiprocessor = d.maxRegistersPerMultiprocessor;
  p.sharedMemPerBlockOptin = static_cast<size_t>(d.maxSharedMemoryPerBlockOptin);
  p.maxBlocksPerMultiProcessor = d.maxBlocksPerMultiprocessor;
  p.reservedSharedMemPerBlock = static_cast<size_t>(d.reservedSharedMemoryPerBlock);
  p.concurrentKernels = 1;
  p.ECCEnabled = 1;
  *prop = p;
  return cudaSuccess;
}

// Objects built against older headers call the unversioned name.
#undef cudaGetDeviceProperties
// With the header's macro still in force, this would be a second definition of the _v2 function.
cudaError_t cudaGetDeviceProperties(struct cudaDeviceProp* prop, int device) {
  return cudaGetDeviceProperties_v2(prop, device);
}

// Simulated work is finished when its call returns, so there is nothing to wait for. Both
// synchronize functions share one counter and one failure queue.
cudaError_t cudaDeviceSynchronize(void) {
  Entry e(Call::Synchronize);
  return e.injectedError != cudaSuccess ? qvsim::fail(e.injectedError) : cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  Entry e(Call::Synchronize);
  return e.injectedError != cudaSuccess ? qvsim::fail(e.injectedError) : cudaSuccess;
}

// Function attributes and occupancy -------------------------------------------------------

cudaError_t cudaFuncSetAttribute(const void* func, enum cudaFuncAttribute attr, int value) {
  Entry e(Call::FuncSetAttribute);
  if (e.injectedError != cudaSuccess) return qvsim::fail(e.injectedError);
  if (e.s.kernels.find(func) == e.s.kernels.end()) {
    return qvsim::fail(cudaErrorInvalidDeviceFunction);
  }
  const void* key = func;
  switch (attr) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize: {
      // Static shared memory comes out of the opt-in maximum: on the A100 preset a kernel with
      // 2048 static bytes can be raised to 166912 - 2048 = 164864. Lowering the limit, even to 0,
      // is allowed.
      int ceiling = e.device().maxSharedMemoryPerBlockOptin -
                    qvsim::resourcesOn(e.s.kernels.at(key), e.device()).staticSharedMem;
      if (value < 0 || value > ceiling) return qvsim::fail(cudaErrorInvalidValue);
      // Applies to the thread's current device alone. The subscript creates the entry if needed,
      // with the carveout still at -1.
      e.s.funcAttributes[{qvsim::tlsDevice, key}].maxDynamicSharedMem = value;
      return cudaSuccess;
    }
    case cudaFuncAttributePreferredSharedMemoryCarveout:
      // -1 stands for no preference, 0 to 100 for a percentage. The value is only stored and
      // reported back; occupancy does not depend on it.
      if (value < -1 || value > 100) return qvsim::fail(cudaErrorInvalidValue);
      e.s.funcAttributes[{qvsim::tlsDevice, key}].carveout = value;
      return cudaSuccess;
    default:
      return qvsim::fail(cudaErrorInvalidValue);
  }
}

cudaError_t cudaFuncGetAttributes(struct cudaFuncAttributes* attr, const void* func) {
  Entry e(Call::FuncGetAttributes);
  if (e.injectedError != cudaSuccess) return qvsim::fail(e.injectedError);
  if (attr == nullptr) return qvsim::fail(cudaErrorInvalidValue);
  if (e.s.kernels.find(func) == e.s.kernels.end()) {
    return qvsim::fail(cudaErrorInvalidDeviceFunction);
  }
  cudaFuncAttributes a;
  std::memset(&a, 0, sizeof(a));
  a.maxThreadsPerBlock = e.device().maxThreadsPerBlock;
  qvsim::fatbin::KernelImage image = qvsim::resourcesOn(e.s.kernels.at(func), e.device());
  a.numRegs = image.registers;
  a.sharedSizeBytes = static_cast<size_t>(image.staticSharedMem);
  a.localSizeBytes = static_cast<size_t>(image.localMem);
  // Both versions are the device's own, not the architecture of the image that was chosen.
  a.ptxVersion = e.device().sm();
  a.binaryVersion = e.device().sm();
  // The limit launch enforces, so it reflects an earlier cudaFuncSetAttribute on this device.
  a.maxDynamicSharedSizeBytes = qvsim::dynamicLimit(e.s, qvsim::tlsDevice, func);
  auto it = e.s.funcAttributes.find({qvsim::tlsDevice, func});
  a.preferredShmemCarveout = it == e.s.funcAttributes.end() ? -1 : it->second.carveout;
  *attr = a;
  return cudaSuccess;
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks,
                                                                   const void* func,
                                                                   int blockSize,
                                                                   size_t dynamicSMemSize,
                                                                   unsigned int flags) {
  Entry e(Call::Occupancy);
  if (e.injectedError != cudaSuccess) return qvsim::fail(e.injectedError);
  if (numBlocks == nullptr) return qvsim::fail(cudaErrorInvalidValue);
  auto it = e.s.kernels.find(func);
  if (it == e.s.kernels.end()) return qvsim::fail(cudaErrorInvalidDeviceFunction);
  // One flag bit is accepted. It is recorded in the query but does not change the computed answer.
  if (blockSize <= 0 || (flags & ~unsigned(cudaOccupancyDisableCachingOverride)) != 0) {
    return qvsim::fail(cudaErrorInvalidValue);
  }
  qvsim::OccupancyQuery q;
  q.func = func;
  q.name = it->second.info.name;
  q.blockSize = blockSize;
  q.dynamicSharedMem = dynamicSMemSize;
  q.flags = flags;
  q.device = qvsim::tlsDevice;
  // Recorded before the answer is chosen, so queries answered from the queue or the callback are
  // listed too. Those refused by the checks above are not.
  e.s.occupancyQueries.push_back(q);
  if (!e.s.occupancyQueue.empty()) {
    *numBlocks = e.s.occupancyQueue.front();
    e.s.occupancyQueue.pop_front();
    return cudaSuccess;
  }
  if (e.s.occupancyCallback) {
    // As with the launch observer, the callback is copied and then run without the lock, so it may
    // use the simulator itself. After the unlock only local values are used.
    qvsim::OccupancyCallback callback = e.s.occupancyCallback;
    e.lock.unlock();
    *numBlocks = callback(q);
    return cudaSuccess;
  }
  // The lock is still held on this path, which keeps the kernel iterator and the device reference
  // valid.
  qvsim::fatbin::KernelImage image = qvsim::resourcesOn(it->second, e.device());
  *numBlocks = qvsim::defaultOccupancy(e.device(), blockSize, dynamicSMemSize,
                                       qvsim::dynamicLimit(e.s, qvsim::tlsDevice, func),
                                       image.registers, image.staticSharedMem);
  return cudaSuccess;
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, const void* func,
                                                          int blockSize,
                                                          size_t dynamicSMemSize) {
  return cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(numBlocks, func, blockSize,
                                                                dynamicSMemSize, 0);
}

// Memory ------------------------------------------------------------------------------------

namespace {
// Shared by both memset calls; call selects the counter, the failure queue and the async mark of
// the event. A null pointer is accepted when count is 0.
cudaError_t recordMemset(Call call, void* devPtr, int value, size_t count, cudaStream_t stream) {
  Entry e(call);
  if (e.injectedError != cudaSuccess) return qvsim::fail(e.injectedError);
  if (devPtr == nullptr && count > 0) return qvsim::fail(cudaErrorInvalidValue);
  qvsim::Event event;
  event.kind = qvsim::EventKind::Memset;
  event.memset.ptr = devPtr;
  event.memset.value = value;
  event.memset.bytes = count;
  event.memset.stream = stream;
  event.memset.device = qvsim::tlsDevice;
  event.memset.async = call == Call::MemsetAsync;
  // Logged whether or not the pointer belongs to a known block, so a test may pass a made-up
  // address.
  e.s.events.push_back(event);
  // Memory from cudaMalloc is host memory here, so the bytes can be written for real.
  auto it = e.s.allocations.upper_bound(devPtr);
  // upper_bound gives the first block that starts after devPtr, so only the one before it can
  // contain the pointer. If there is none before it, nothing is written.
  if (it != e.s.allocations.begin()) {
    --it;
    auto* base = static_cast<uint8_t*>(it->first);
    auto* p = static_cast<uint8_t*>(devPtr);
    // The whole range must lie within the size asked for. In a block of 100 bytes, 10 bytes at
    // offset 90 are written; 11 would be logged only.
    if (p >= base && p + count <= base + it->second) std::memset(p, value, count);
  }
  return cudaSuccess;
}
}  // namespace

cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) {
  return recordMemset(Call::MemsetAsync, devPtr, value, count, stream);
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  return recordMemset(Call::Memset, devPtr, value, count, nullptr);
}

// Device memory is host memory, so tests can fill and read it directly.
cudaError_t cudaMalloc(void** devPtr, size_t size) {
  Entry e(Call::Malloc);
  if (e.injectedError != cudaSuccess) return qvsim::fail(e.injectedError);
  if (devPtr == nullptr) return qvsim::fail(cudaErrorInvalidValue);
  // aligned_alloc wants a multiple of the alignment: 300 becomes 512. A request for 0 bytes still
  // gets a block of 256 and so a pointer of its own.
  size_t rounded = std::max<size_t>(256, (size + 255) / 256 * 256);
  void* p = std::aligned_alloc(256, rounded);
  if (p == nullptr) return qvsim::fail(cudaErrorMemoryAllocation);
  // Holds the requested size, not the rounded one, so a memset into the padding is not carried
  // out.
  e.s.allocations[p] = size;
  *devPtr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
  Entry e(Call::Free);
  if (e.injectedError != cudaSuccess) return qvsim::fail(e.injectedError);
  if (devPtr == nullptr) return cudaSuccess;
  auto it = e.s.allocations.find(devPtr);
  // Only the exact start of a live block can be freed. An inner pointer or a second free is
  // reported as an error and does not reach std::free.
  if (it == e.s.allocations.end()) return qvsim::fail(cudaErrorInvalidValue);
  e.s.allocations.erase(it);
  std::free(devPtr);
  return cudaSuccess;
}

// The copy is complete on return, and kind and stream play no part because both sides are host
// memory. cudaMemcpy comes through here too, so the two share one counter.
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind,
                            cudaStream_t stream) {
  Entry e(Call::Memcpy);
  if (e.injectedError != cudaSuccess) return qvsim::fail(e.injectedError);
  if (count > 0 && (dst == nullptr || src == nullptr)) return qvsim::fail(cudaErrorInvalidValue);
  // memmove allows the ranges to overlap.
  if (count > 0) std::memmove(dst, src, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
  return cudaMemcpyAsync(dst, src, count, kind, nullptr);
}

// Streams are opaque handles that are only recorded, never dereferenced.
cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  // Stream calls do not use Entry: they are not counted and cannot be made to fail by injection.
  if (stream == nullptr) return qvsim::fail(cudaErrorInvalidValue);
  // Distinct values 0x10 apart, starting with 0x5eed0000 and 0x5eed0010. The counter is atomic
  // because no lock is held here.
  static std::atomic<uintptr_t> next{0x5eed0000};
  *stream = reinterpret_cast<cudaStream_t>(next.fetch_add(0x10));
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  return cudaStreamCreateWithFlags(stream, cudaStreamDefault);
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) { return cudaSuccess; }

// Errors ------------------------------------------------------------------------------------

cudaError_t cudaGetLastError(void) {
  qvsim::State& s = qvsim::state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Without this sync, an error from before another thread's reset() would still be reported.
    qvsim::syncThread(s);
  }
  cudaError_t error = qvsim::tlsLastError;
  // Reading clears the error, so a second call returns cudaSuccess. cudaPeekAtLastError leaves it
  // in place.
  qvsim::tlsLastError = cudaSuccess;
  return error;
}

cudaError_t cudaPeekAtLastError(void) {
  qvsim::State& s = qvsim::state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    qvsim::syncThread(s);
  }
  return qvsim::tlsLastError;
}

const char* cudaGetErrorName(cudaError_t error) {
  switch (error) {
// The case label and the returned text come from the same token, so the two cannot drift apart.
#define QV_SIM_ERROR_NAME(e) \
  case e:                    \
    return #e;
    QV_SIM_ERROR_NAME(cudaSuccess)
    QV_SIM_ERROR_NAME(cudaErrorInvalidValue)
    QV_SIM_ERROR_NAME(cudaErrorMemoryAllocation)
    QV_SIM_ERROR_NAME(cudaErrorInitializationError)
    QV_SIM_ERROR_NAME(cudaErrorMissingConfiguration)
    QV_SIM_ERROR_NAME(cudaErrorLaunchOutOfResources)
    QV_SIM_ERROR_NAME(cudaErrorInvalidConfiguration)
    QV_SIM_ERROR_NAME(cudaErrorInvalidDevice)
    QV_SIM_ERROR_NAME(cudaErrorInvalidDeviceFunction)
    QV_SIM_ERROR_NAME(cudaErrorNoDevice)
    QV_SIM_ERROR_NAME(cudaErrorNoKernelImageForDevice)
    QV_SIM_ERROR_NAME(cudaErrorLaunchFailure)
    QV_SIM_ERROR_NAME(cudaErrorIllegalAddress)
    QV_SIM_ERROR_NAME(cudaErrorNotSupported)
    QV_SIM_ERROR_NAME(cudaErrorUnknown)
#undef QV_SIM_ERROR_NAME
    default:
      return "cudaErrorUnknown";
  }
}

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorMissingConfiguration: return "__global__ function call is not configured";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorNoKernelImageForDevice:
      return "no kernel image is available for execution on the device";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorNotSupported: return "operation not supported";
    // cudaErrorUnknown has no case of its own and ends here, together with codes that are not
    // listed.
    default: return "unknown error";
  }
}

}  // extern "C"
