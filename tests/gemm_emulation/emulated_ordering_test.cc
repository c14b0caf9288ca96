// The emulated device's schedule, which makes the ordering faults of device code show on every
// run: the warp held back between block barriers, a cp.async destination that is undefined
// until the wait, a split-K release that holds its block until the acquiring block ends (or
// is a fault at once when no block can take it), a split-K wait that nothing can satisfy, and a
// semaphore shared by two output tiles.

#include "cutlass/semaphore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWarps = 4;
constexpr int kThreads = kWarps * qv_emulation::kWarpSize;
constexpr int kStretches = 5;

// In each stretch between barriers every thread leaves a mark, then looks at the marks of
// every warp: the held warp sees all the others', and none of them sees the held warp's. The
// held warp of the first stretch follows the block's linear index in the grid, whether a context
// runs blocks one after another (here not in index order) or each block has its own.
TEST(EmulatedOrdering, OneWarpIsHeldBackBetweenBarriers)
{
    if (!qv_emulation::kWarpsTakeTurns) {
        GTEST_SKIP() << "under ThreadSanitizer the warps run at the same time";
    }
    const dim3 grid(3, 2);
    const int blocks = int(grid.x * grid.y);
    const std::vector<uint3> order = {{2, 1, 0}, {0, 0, 0}, {1, 1, 0}, {1, 0, 0}, {0, 1, 0}, {2, 0, 0}};
    for (const bool concurrent : {false, true}) {
        SCOPED_TRACE(concurrent ? "concurrent blocks" : "blocks one after another");
        std::vector<std::atomic<int>> marks(blocks * kStretches * kThreads);
        // seen[b][s][t][w]: the marks of warp w that thread t of block b found in stretch s.
        std::vector<int> seen(blocks * kStretches * kThreads * kWarps, -1);
        const auto body = [&] {
            const int b = int(blockIdx.x + grid.x * blockIdx.y);
            const int t = int(threadIdx.x);
            for (int s = 0; s < kStretches; ++s) {
                std::atomic<int>* stretch_marks = &marks[(b * kStretches + s) * kThreads];
                stretch_marks[t].store(1, std::memory_order_relaxed);
                for (int w = 0; w < kWarps; ++w) {
                    int count = 0;
                    for (int l = 0; l < qv_emulation::kWarpSize; ++l) {
                        count += stretch_marks[w * qv_emulation::kWarpSize + l].load(std::memory_order_relaxed);
                    }
                    seen[((b * kStretches + s) * kThreads + t) * kWarps + w] = count;
                }
                __syncthreads();
            }
        };
        if (concurrent) {
            qv_emulation::run_concurrent_blocks(order, grid, dim3(kThreads), 0, body);
        } else {
            qv_emulation::run_blocks(order, grid, dim3(kThreads), 0, body);
        }
        std::vector<bool> held_first(kWarps, false);
        for (int b = 0; b < blocks; ++b) {
            for (int s = 0; s < kStretches; ++s) {
                const int held = (b + s + kWarps - 1) % kWarps;  // block 0: the last warp first, then warp 0, ...
                held_first[held] = held_first[held] || s == 0;
                for (int t = 0; t < kThreads; ++t) {
                    const int warp = t / qv_emulation::kWarpSize;
                    for (int w = 0; w < kWarps; ++w) {
                        const int count = seen[((b * kStretches + s) * kThreads + t) * kWarps + w];
                        if (w == held && warp != held) {
                            ASSERT_EQ(count, 0) << "block " << b << ", stretch " << s << ": thread " << t
                                                << " saw marks of the held warp " << w;
                        } else if (warp == held && w != held) {
                            ASSERT_EQ(count, qv_emulation::kWarpSize) << "block " << b << ", stretch " << s
                                                                      << ": thread " << t
                                                                      << " of the held warp missed marks of warp " << w;
                        }
                    }
                }
            }
        }
        EXPECT_EQ(std::count(held_first.begin(), held_first.end(), true), kWarps)
            << "every warp is held first in one of the blocks";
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

// A release that no block can take is a fault at once, and the releasing block goes on: a status
// no K slice waits for, or a status the other slice never waits for, whether that slice has
// already ended or ends after the release (it watches the lock to see the release first).
TEST(EmulatedOrdering, AReleaseNoBlockCanTakeIsAFaultAtOnce)
{
    enum class Other { EndsFirst, EndsAfterTheRelease };
    struct Case {
        const char* what;
        int status;
        Other other;
    };
    const Case cases[] = {
        {"a status beyond the K slices", 2, Other::EndsAfterTheRelease},
        {"the other slice has ended", 1, Other::EndsFirst},
        {"the other slice ends after the release", 1, Other::EndsAfterTheRelease},
    };
    qv_emulation::global_operands().clear();
    static int lock = 0;
    qv_emulation::global_operands().add(&lock, sizeof(lock), "semaphore");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lock = 0;
        std::atomic<bool> other_done{false};
        std::atomic<int> went_on{0};
        const auto start = std::chrono::steady_clock::now();
        qv_emulation::run_concurrent_blocks({uint3{0, 0, 1}, uint3{0, 0, 0}}, dim3(1, 1, 2), dim3(kThreads), 0, [&] {
            cutlass::Semaphore semaphore(&lock, int(threadIdx.x));
            if (blockIdx.z == 1) {
                if (threadIdx.x == 0 && c.other == Other::EndsAfterTheRelease) {
                    while (__atomic_load_n(&lock, __ATOMIC_ACQUIRE) != c.status) {
                        std::this_thread::yield();
                    }
                }
                if (threadIdx.x == 0) {
                    other_done = true;
                }
                return;
            }
            if (threadIdx.x == 0 && c.other == Other::EndsFirst) {
                while (!other_done) {
                    std::this_thread::yield();
                }
            }
            semaphore.release(c.status);
            went_on.fetch_add(1);
        });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 10) << "the release waited for a block that cannot take it";
        EXPECT_EQ(went_on.load(), kThreads) << "the releasing block went on";
        const std::vector<std::string> faults = qv_emulation::take_faults();
        ASSERT_EQ(faults.size(), 1u);
        const std::string name = "released as " + std::to_string(c.status);
        EXPECT_NE(faults[0].find("split-K semaphore"), std::string::npos) << faults[0];
        EXPECT_NE(faults[0].find(name), std::string::npos) << faults[0];
    }
    qv_emulation::global_operands().clear();
}

// Slices 0 and 1 release without anyone waiting, and slice 2 ends: each of the two releases is
// then held only by the other, and both are faults.
TEST(EmulatedOrdering, ReleasesHeldOnlyByEachOtherAreFaults)
{
    qv_emulation::global_operands().clear();
    static int lock = 0;
    qv_emulation::global_operands().add(&lock, sizeof(lock), "semaphore");
    std::atomic<int> went_on{0};
    const auto start = std::chrono::steady_clock::now();
    const auto body = [&] {
        cutlass::Semaphore semaphore(&lock, int(threadIdx.x));
        if (blockIdx.z < 2) {
            semaphore.release(int(blockIdx.z) + 1);
            went_on.fetch_add(1);
        }
    };
    qv_emulation::run_concurrent_blocks({uint3{0, 0, 2}, uint3{0, 0, 1}, uint3{0, 0, 0}}, dim3(1, 1, 3),
                                        dim3(kThreads), 0, body);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 10) << "the releases waited for each other";
    EXPECT_EQ(went_on.load(), 2 * kThreads) << "both releasing blocks went on";
    std::vector<std::string> faults = qv_emulation::take_faults();
    std::sort(faults.begin(), faults.end());
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_NE(faults[0].find("block (0, 0, 0) thread 0: split-K semaphore at"), std::string::npos) << faults[0];
    EXPECT_NE(faults[0].find("released as 1"), std::string::npos) << faults[0];
    EXPECT_NE(faults[1].find("block (0, 0, 1) thread 0: split-K semaphore at"), std::string::npos) << faults[1];
    EXPECT_NE(faults[1].find("released as 2"), std::string::npos) << faults[1];
    qv_emulation::global_operands().clear();
}

// Slice 1 waits on `lock` while slice 0 goes on running, ends, is held by a release (on another
// semaphore), waits in vain (on another semaphore), or has released the awaited status. A wait
// that nothing can satisfy is a fault at once that names the semaphore, its value and the awaited
// status, and the waiting block goes on; a wait whose status the semaphore holds is not one,
// though the block that released it is held.
TEST(EmulatedOrdering, AWaitNothingCanSatisfyIsAFaultAtOnce)
{
    enum class Other { RunsOn, Ends, HeldByARelease, WaitsInVain, ReleasedTheStatus };
    struct Case {
        const char* what;
        int status;
        Other other;
        const char* cause;  // null: no fault
    };
    const char* const nothing_left = "every other block running alongside has ended";
    const Case cases[] = {
        {"a status no K slice releases", 2, Other::RunsOn, "no K slice releases it"},
        {"the other slice has ended", 1, Other::Ends, nothing_left},
        {"the other slice is held by a release", 1, Other::HeldByARelease, nothing_left},
        {"the other slice waits for a status its semaphore does not hold", 1, Other::WaitsInVain, nothing_left},
        {"the semaphore holds the status and its releaser is held", 1, Other::ReleasedTheStatus, nullptr},
    };
    qv_emulation::global_operands().clear();
    static int locks[2];
    int& lock = locks[0];
    int& other_lock = locks[1];
    qv_emulation::global_operands().add(locks, sizeof(locks), "semaphores");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        locks[0] = locks[1] = 0;
        std::atomic<int> went_on{0};
        const auto start = std::chrono::steady_clock::now();
        qv_emulation::run_concurrent_blocks({uint3{0, 0, 1}, uint3{0, 0, 0}}, dim3(1, 1, 2), dim3(kThreads), 0, [&] {
            if (blockIdx.z == 1) {
                cutlass::Semaphore semaphore(&lock, int(threadIdx.x));
                if (threadIdx.x == 0 && c.other == Other::ReleasedTheStatus) {
                    while (__atomic_load_n(&lock, __ATOMIC_ACQUIRE) != c.status) {
                        std::this_thread::yield();
                    }
                }
                semaphore.wait(c.status);
                went_on.fetch_add(1);
                return;
            }
            switch (c.other) {
            case Other::RunsOn:
                // Until the other slice has gone on, or for long enough to show that it waited.
                while (threadIdx.x == 0 && went_on.load() < kThreads
                       && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
                    std::this_thread::yield();
                }
                break;
            case Other::Ends:
                break;
            case Other::HeldByARelease:
                cutlass::Semaphore(&other_lock, int(threadIdx.x)).release(1);
                break;
            case Other::WaitsInVain:
                cutlass::Semaphore(&other_lock, int(threadIdx.x)).wait(1);
                break;
            case Other::ReleasedTheStatus:
                cutlass::Semaphore(&lock, int(threadIdx.x)).release(c.status);
                break;
            }
        });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 4) << "the wait lasted until a time-out";
        EXPECT_EQ(went_on.load(), kThreads) << "the waiting block went on";
        const std::vector<std::string> faults = qv_emulation::take_faults();
        if (c.cause == nullptr) {
            EXPECT_TRUE(faults.empty()) << faults.front();
            continue;
        }
        char head[160];
        std::snprintf(head, sizeof(head), "block (0, 0, 1) thread 0: split-K semaphore at %p holds 0, awaited as %d: ",
                      static_cast<void*>(&lock), c.status);
        const auto wait_fault = std::find_if(faults.begin(), faults.end(), [&](const std::string& f) {
            return f.find(head) != std::string::npos;
        });
        ASSERT_NE(wait_fault, faults.end()) << head << " among " << faults.size() << " faults";
        EXPECT_NE(wait_fault->find(c.cause), std::string::npos) << *wait_fault;
    }
    qv_emulation::global_operands().clear();
}

// Two output tiles of two K slices each, run one after another as the GEMM emulation does, on
// one semaphore or one each, in one launch or in one launch per tile. Within one launch, blocks
// of two tiles on one semaphore are a fault that names the semaphore and both tiles, though the
// tiles never meet at it.
TEST(EmulatedOrdering, ASemaphoreSharedByTwoOutputTilesIsAFault)
{
    struct Case {
        const char* what;
        bool shared;
        bool one_launch;
    };
    const Case cases[] = {
        {"one semaphore in one launch", true, true},
        {"a semaphore per tile", false, true},
        {"one semaphore in two launches", true, false},
    };
    qv_emulation::global_operands().clear();
    static int locks[2];
    qv_emulation::global_operands().add(locks, sizeof(locks), "semaphores");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        locks[0] = locks[1] = 0;
        std::optional<qv_emulation::SemaphoreLaunch> launch;
        for (unsigned tile = 0; tile < 2; ++tile) {
            if (tile == 0 || !c.one_launch) {
                launch.emplace();
            }
            int* lock = &locks[c.shared ? 0 : tile];
            qv_emulation::run_concurrent_blocks({uint3{tile, 0, 1}, uint3{tile, 0, 0}}, dim3(2, 1, 2),
                                                dim3(kThreads), 0, [&] {
                                                    cutlass::Semaphore semaphore(lock, int(threadIdx.x));
                                                    semaphore.fetch();
                                                    semaphore.wait(int(blockIdx.z));
                                                    semaphore.release(blockIdx.z == 1 ? 0 : 1);
                                                });
        }
        launch.reset();
        const std::vector<std::string> faults = qv_emulation::take_faults();
        if (!(c.shared && c.one_launch)) {
            EXPECT_TRUE(faults.empty()) << faults.front();
            continue;
        }
        ASSERT_EQ(faults.size(), 1u);
        char text[160];
        std::snprintf(text, sizeof(text),
                      "split-K semaphore at %p touched by the blocks of two output tiles in one launch: tile (0, 0), "
                      "then tile (1, 0)",
                      static_cast<void*>(&locks[0]));
        EXPECT_NE(faults[0].find(text), std::string::npos) << faults[0];
    }
    qv_emulation::global_operands().clear();
}

}  // namespace
