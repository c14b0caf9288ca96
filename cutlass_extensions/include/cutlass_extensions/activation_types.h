#pragma once

// Activations of the bias-and-activation GEMM and their names.

#include <string>

namespace quorvane {

enum class ActivationType : int {
  Gelu = 0,
  Relu = 1,
  Silu = 2,
  // Fused gated activations: no GEMM epilogue implements them.
  GeGLU = 3,
  ReGLU = 4,
  SwiGLU = 5,
  Identity = 6,
  Invalid = 7,
};

/// Exact, case-sensitive match of the whole name; anything else is Invalid.
inline ActivationType get_activation(const std::string& activation_name) {
  if (activation_name == "gelu") return ActivationType::Gelu;
  if (activation_name == "relu") return ActivationType::Relu;
  if (activation_name == "silu") return ActivationType::Silu;
  if (activation_name == "identity") return ActivationType::Identity;
  return ActivationType::Invalid;
}

}  // namespace quorvane
