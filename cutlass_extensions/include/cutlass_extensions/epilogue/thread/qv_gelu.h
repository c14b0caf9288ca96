#pragma once

// GELU of the bias-and-activation epilogue: the tanh form evaluated in float, with the hardware
// tanh approximation from Sm75 on and the full single-precision tanh on Sm70 and the host.

#include <cmath>

#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/fast_math.h"

namespace cutlass {
namespace epilogue {
namespace thread {

template <typename T>
struct GELU_taylor_fixed {
  static const bool kIsHeavy = true;

  CUTLASS_HOST_DEVICE
  T operator()(T const& z) const {
    float const x = float(z);
    float const k0 = 0.7978845608028654f;  // sqrt(2 / pi), the float 0.7978846
    float const k1 = 0.044715f;
    // k0 * (x + k1 * x^3) as k0 * x * (1 + k1 * x * x), the inner factor one fused multiply-add.
    float const inner = fmaf(k1 * x, x, 1.0f);
    return T(0.5f * x * (1.0f + cutlass::fast_tanh(k0 * x * inner)));
  }
};

template <typename T, int N>
struct GELU_taylor_fixed<Array<T, N>> {
  static const bool kIsHeavy = true;

  CUTLASS_HOST_DEVICE
  Array<T, N> operator()(Array<T, N> const& z) const {
    GELU_taylor_fixed<T> gelu;
    Array<T, N> y;
    CUTLASS_PRAGMA_UNROLL
    for (int i = 0; i < N; ++i) {
      y[i] = gelu(z[i]);
    }
    return y;
  }
};

}  // namespace thread
}  // namespace epilogue
}  // namespace cutlass
