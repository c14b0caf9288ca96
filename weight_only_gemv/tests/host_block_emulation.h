#pragma once

// The GEMV's block code on emulated host threads (tests/block_emulation/block_runtime.h). The
// GEMV is plain CUDA: its function and shared-memory qualifiers mean nothing on the host.
// Include before any CUDA header.

#define __device__
#define __shared__

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include "tests/block_emulation/block_runtime.h"
