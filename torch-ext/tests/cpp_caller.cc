// A C++ program that links against the installed module, as the README's "C++ callers" section
// builds it: it re-lays out weights for SM 8.0 without asking for a device, then runs a fused
// GEMM on the current device. It prints one line per step.
#include "cutlass_kernels/cutlass_preprocessors.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

namespace {

template <typename T>
T* device_array(size_t count)
{
    void* p = nullptr;
    return cudaMalloc(&p, sizeof(T) * count) == cudaSuccess ? static_cast<T*>(p) : nullptr;
}

}  // namespace

int main()
{
    int const m = 16, n = 128, k = 64;

    // All-zero weights: every preprocessed byte holds the bias 128 alone.
    std::vector<int8_t> weights(size_t(k) * n, 0);
    std::vector<int8_t> preprocessed(weights.size(), 0);
    try {
        quorvane::preprocess_weights(preprocessed.data(), weights.data(), k, n, /*is_int4=*/false,
                                     /*sm_version=*/80);
    }
    catch (std::exception const& e) {
        std::printf("preprocess_weights: refused: %s\n", e.what());
        return 1;
    }
    for (int8_t const byte : preprocessed) {
        if (uint8_t(byte) != 0x80) {
            std::printf("preprocess_weights: unexpected byte %d\n", int(byte));
            return 1;
        }
    }
    std::printf("preprocess_weights: ok\n");

    auto* A = device_array<cutlass::half_t>(size_t(m) * k);
    auto* B = device_array<unsigned char>(preprocessed.size());
    auto* scales = device_array<cutlass::half_t>(n);
    auto* biases = device_array<cutlass::half_t>(n);
    auto* C = device_array<cutlass::half_t>(size_t(m) * n);
    if (A == nullptr || B == nullptr || scales == nullptr || biases == nullptr || C == nullptr) {
        std::printf("gemm_fp16_int_bias_act: no device memory: %s\n", cudaGetErrorString(cudaGetLastError()));
        return 0;
    }
    cudaMemcpy(B, preprocessed.data(), preprocessed.size(), cudaMemcpyHostToDevice);

    // An unknown activation name is refused before anything is launched.
    try {
        quorvane::gemm_fp16_int_bias_act<unsigned char>(A, B, scales, biases, C, "tanh", m, n, k, 0, nullptr, 0,
                                                        nullptr);
        std::printf("gemm_fp16_int_bias_act: \"tanh\" accepted\n");
        return 1;
    }
    catch (std::exception const& e) {
        std::printf("gemm_fp16_int_bias_act: \"tanh\" refused\n");
    }

    try {
        quorvane::gemm_fp16_int_bias_act<unsigned char>(A, B, scales, biases, C, "gelu", m, n, k, 0, nullptr, 0,
                                                        nullptr);
    }
    catch (std::exception const& e) {
        std::printf("gemm_fp16_int_bias_act: refused: %s\n", e.what());
        return 0;
    }
    cudaError_t const status = cudaStreamSynchronize(nullptr);
    std::printf("gemm_fp16_int_bias_act: launched (%s)\n", cudaGetErrorName(status));
    return 0;
}
