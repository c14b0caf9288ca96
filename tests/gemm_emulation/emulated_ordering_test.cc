// The emulated device's schedule, which makes the ordering faults of device code show on every
// run: the warp held back between block barriers, a cp.async destination that is undefined
// until the wait, and a split-K release that holds its block until the acquiring block ends.

#include "cutlass/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr int kWarps = 4;
constexpr int kThreads = kWarps * qv_emulation::kWarpSize;
constexpr int kStretches = 5;

// In each stretch between barriers every thread leaves a mark, then looks at the marks of
// every warp: the held warp sees all the others', and none of them sees the held warp's.
TEST(EmulatedOrdering, OneWarpIsHeldBackBetweenBarriers)
{
    if (!qv_emulation::kWarpsTakeTurns) {
        GTEST_SKIP() << "under ThreadSanitizer the warps run at the same time";
    }
    std::vector<std::atomic<int>> marks(kStretches * kThreads);
    // seen[s][t][w]: the marks of warp w that thread t found in stretch s.
    std::vector<int> seen(kStretches * kThreads * kWarps, -1);
    qv_emulation::run_blocks({0}, kThreads, [&] {
        const int t = int(threadIdx.x);
        for (int s = 0; s < kStretches; ++s) {
            marks[s * kThreads + t].store(1, std::memory_order_relaxed);
            for (int w = 0; w < kWarps; ++w) {
                int count = 0;
                for (int l = 0; l < qv_emulation::kWarpSize; ++l) {
                    count += marks[s * kThreads + w * qv_emulation::kWarpSize + l].load(std::memory_order_relaxed);
                }
                seen[(s * kThreads + t) * kWarps + w] = count;
            }
            __syncthreads();
        }
    });
    for (int s = 0; s < kStretches; ++s) {
        const int held = (s + kWarps - 1) % kWarps;  // the last warp first, then warp 0, ...
        for (int t = 0; t < kThreads; ++t) {
            const int warp = t / qv_emulation::kWarpSize;
            for (int w = 0; w < kWarps; ++w) {
                const int count = seen[(s * kThreads + t) * kWarps + w];
                if (w == held && warp != held) {
                    ASSERT_EQ(count, 0) << "stretch " << s << ": thread " << t << " saw marks of the held warp " << w;
                } else if (warp == held && w != held) {
                    ASSERT_EQ(count, qv_emulation::kWarpSize)
                        << "stretch " << s << ": thread " << t << " of the held warp missed marks of warp " << w;
                }
            }
        }
    }
}

// What a copy in flight overwrites is poison until the wait, not the old data.
TEST(EmulatedOrdering, ACopyInFlightLeavesPoisonUntilTheWait)
{
    qv_emulation::global_operands().clear();
    alignas(16) static uint8_t source[16];
    std::memset(source, 0x11, sizeof(source));
    qv_emulation::global_operands().add(source, sizeof(source), "source");
    uint8_t before_wait[16], after_wait[16];
    qv_emulation::run_blocks({uint3{0, 0, 0}}, dim3(1), dim3(1), 16, [&] {
        uint8_t* shared = static_cast<uint8_t*>(qv_emulation::dynamic_shared_memory());
        std::memset(shared, 0x22, 16);  // the old tile, still correct
        qv_emulation::cp_async<16>(shared, source, true, false);
        std::memcpy(before_wait, shared, 16);
        qv_emulation::cp_async_wait_all();
        std::memcpy(after_wait, shared, 16);
    });
    qv_emulation::global_operands().clear();
    for (int i = 0; i < 16; i += 2) {
        uint16_t half;
        std::memcpy(&half, before_wait + i, 2);
        EXPECT_EQ(half, qv_emulation::SharedMemory::kPoison) << "byte " << i << " before the wait";
    }
    EXPECT_EQ(std::memcmp(after_wait, source, 16), 0) << "the copy's data after the wait";
}

// Slice 0 releases the semaphore before it writes its result: slice 1, which acquires the
// release, reads no result, every time. Slice 1's own release, of 0, has no waiter.
TEST(EmulatedOrdering, AReleaseHoldsItsBlockUntilTheAcquiringBlockEnds)
{
    qv_emulation::global_operands().clear();
    static int lock = 0;
    qv_emulation::global_operands().add(&lock, sizeof(lock), "semaphore");
    std::atomic<int> result{0};
    int read_by_slice_1 = -1;
    for (int run = 0; run < 3; ++run) {
        lock = 0;
        result = 0;
        qv_emulation::run_concurrent_blocks({uint3{0, 0, 1}, uint3{0, 0, 0}}, dim3(1, 1, 2), dim3(kThreads), 0, [&] {
            cutlass::Semaphore semaphore(&lock, int(threadIdx.x));
            if (blockIdx.z == 1) {
                semaphore.fetch();
                semaphore.wait(1);
                if (threadIdx.x == 0) {
                    read_by_slice_1 = result.load();
                }
                semaphore.release(0);
            } else {
                semaphore.release(1);
                if (threadIdx.x == 0) {
                    result.store(1);
                }
            }
        });
        EXPECT_EQ(read_by_slice_1, 0) << "run " << run << ": slice 1 read the result of a slice that released early";
        EXPECT_EQ(result.load(), 1);
        EXPECT_EQ(lock, 0);
    }
    qv_emulation::global_operands().clear();
    EXPECT_TRUE(qv_emulation::take_faults().empty());
}

}  // namespace
