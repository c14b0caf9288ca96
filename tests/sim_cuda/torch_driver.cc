// Stand-in for the CUDA driver library (libcuda.so.1) in a Python test process on the
// simulated device: PyTorch opens the driver at CUDA initialisation and asks whether a device
// already has a primary context. Every device of the simulation has one.
extern "C" {

int cuDevicePrimaryCtxGetState(int device, unsigned int* flags, int* active) {
  if (flags != nullptr) *flags = 0;
  if (active != nullptr) *active = 1;
  return 0;  // CUDA_SUCCESS
}

}  // extern "C"
