// What the w8_a16_gemm operator would launch, on the simulated device: for each architecture
// and (m, n, k), the compute path, the kernel and its launch shape. No GPU is involved and
// nothing here is a GPU result.
//
//   qv_launch_plan SM[,SM...] N K M[,M...]
//
// One line per call: "sm=80 m=16 n=4096 k=4096 path=gemm grid=32,1,1 block=128 smem=...
// candidates=9 kernel=<demangled name>", or "... error=<message>" when the call is refused.

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cutlass_kernels/w8_a16_gemm_op.h"
#include "tests/sim_cuda/sim_cuda.h"

namespace {

std::vector<int> parse_list(const char* text)
{
    std::vector<int> values;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        values.push_back(std::stoi(item));
    }
    return values;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s SM[,SM...] N K M[,M...]\n", argv[0]);
        return 2;
    }
    const std::vector<int> sms = parse_list(argv[1]);
    const int n = std::stoi(argv[2]);
    const int k = std::stoi(argv[3]);
    const std::vector<int> ms = parse_list(argv[4]);

    // Addresses only: the simulated device never reads them.
    const void* input = reinterpret_cast<const void*>(0x7f0000100000);
    const void* weight = reinterpret_cast<const void*>(0x7f0000200000);
    const void* scale = reinterpret_cast<const void*>(0x7f0000300000);
    void* output = reinterpret_cast<void*>(0x7f0000400000);

    for (int sm : sms) {
        for (int m : ms) {
            qvsim::reset();
            qvsim::useDevice(sm);
            std::printf("sm=%d m=%d n=%d k=%d", sm, m, n, k);
            try {
                quorvane::run_w8_a16_gemm(input, weight, scale, output, m, n, k, nullptr);
                const auto launches = qvsim::launches();
                if (launches.size() != 1) {
                    std::printf(" error=%zu launches\n", launches.size());
                    continue;
                }
                const qvsim::LaunchEvent& launch = launches[0];
                std::printf(" path=%s grid=%u,%u,%u block=%u smem=%zu candidates=%zu kernel=%s\n",
                            m > 4 ? "gemm" : "gemv", launch.grid.x, launch.grid.y, launch.grid.z, launch.block.x,
                            launch.sharedMem, qvsim::occupancyQueries().size(), qvsim::demangle(launch.name).c_str());
            }
            catch (const std::exception& e) {
                std::string message = e.what();
                for (char& c : message) {
                    if (c == '\n') {
                        c = ' ';
                    }
                }
                std::printf(" path=%s error=%s\n", m > 4 ? "gemm" : "gemv", message.c_str());
            }
        }
    }
    return 0;
}
