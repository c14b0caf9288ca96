// A C interface to the simulated device, for a binary whose qv_sim is otherwise hidden: the
// module's simulated-device twin links it, so that Python tests can choose the device, inject
// failures and read the event log through ctypes on the module's own file.
#include "tests/sim_cuda/sim_cuda.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#define QVSIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* kCallNames[] = {
    "GetDevice",  "SetDevice",   "GetDeviceCount", "DeviceGetAttribute", "GetDeviceProperties",
    "FuncSetAttribute", "FuncGetAttributes", "Occupancy", "MemsetAsync", "Memset",
    "LaunchKernel", "Malloc", "Free", "Memcpy", "Synchronize"};
static_assert(sizeof(kCallNames) / sizeof(kCallNames[0]) == static_cast<size_t>(qvsim::Call::kCount),
              "one name per qvsim::Call");

// The call named `name`, or kCount when there is none.
qvsim::Call callNamed(const char* name) {
  for (size_t i = 0; i < static_cast<size_t>(qvsim::Call::kCount); ++i) {
    if (name != nullptr && std::strcmp(name, kCallNames[i]) == 0) return static_cast<qvsim::Call>(i);
  }
  return qvsim::Call::kCount;
}

std::string hex(const void* p) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

}  // namespace

// qvsim::reset().
QVSIM_EXPORT void qvsim_reset() { qvsim::reset(); }

// qvsim::useDevice(sm): 0, or -1 for an sm that deviceFor refuses.
QVSIM_EXPORT int qvsim_use_device(int sm) {
  try {
    qvsim::useDevice(sm);
    return 0;
  } catch (const std::invalid_argument&) {
    return -1;
  }
}

// qvsim::failCall for the call of that enumerator name (e.g. "LaunchKernel"): 0, or -1 for
// an unknown name.
QVSIM_EXPORT int qvsim_fail_call(const char* call, int error, int skip, int times) {
  qvsim::Call c = callNamed(call);
  if (c == qvsim::Call::kCount) return -1;
  qvsim::failCall(c, static_cast<cudaError_t>(error), skip, times);
  return 0;
}

// qvsim::callCount of that call; with a null name, the sum over every call.
QVSIM_EXPORT int qvsim_call_count(const char* call) {
  if (call == nullptr) {
    return qvsim::totalCallCount();
  }
  qvsim::Call c = callNamed(call);
  return c == qvsim::Call::kCount ? -1 : qvsim::callCount(c);
}

// The event log, one line per event, valid until the thread's next call:
//   launch grid=X,Y,Z block=X,Y,Z smem=BYTES stream=PTR name=DEMANGLED
//   memset ptr=PTR value=V bytes=N stream=PTR
QVSIM_EXPORT const char* qvsim_event_log() {
  thread_local std::string text;
  text.clear();
  for (const qvsim::Event& e : qvsim::events()) {
    if (e.kind == qvsim::EventKind::Launch) {
      const qvsim::LaunchEvent& l = e.launch;
      text += "launch grid=" + std::to_string(l.grid.x) + "," + std::to_string(l.grid.y) + "," +
              std::to_string(l.grid.z) + " block=" + std::to_string(l.block.x) + "," +
              std::to_string(l.block.y) + "," + std::to_string(l.block.z) +
              " smem=" + std::to_string(l.sharedMem) + " stream=" + hex(l.stream) +
              " name=" + qvsim::demangle(l.name) + "\n";
    } else {
      const qvsim::MemsetEvent& m = e.memset;
      text += "memset ptr=" + hex(m.ptr) + " value=" + std::to_string(m.value) +
              " bytes=" + std::to_string(m.bytes) + " stream=" + hex(m.stream) + "\n";
    }
  }
  return text.c_str();
}
