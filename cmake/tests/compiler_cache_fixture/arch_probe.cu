#include "arch_value.h"

__global__ void arch_probe(int* out) { *out = arch_value(); }
