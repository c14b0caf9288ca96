#pragma once

// Epilogue tags: empty types that pick the output operation of a mixed GEMM instance. Kept
// apart from the output operations so that host code can name instances without including
// the device-side epilogue headers.

namespace quorvane {

struct EpilogueOpNoBias {};
struct EpilogueOpBias {};
struct EpilogueOpBiasReLU {};
struct EpilogueOpBiasQvGelu {};
struct EpilogueOpBiasSilu {};

}  // namespace quorvane
