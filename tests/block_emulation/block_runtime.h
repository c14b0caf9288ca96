#pragma once

// Runs device code written for CUDA thread blocks on the host: one std::thread per CUDA thread,
// the blocks of a grid one after another (or a few of them at the same time), with
//   - threadIdx, blockIdx, blockDim and gridDim per thread;
//   - __syncthreads (and __syncthreads_and) as a block barrier;
//   - between two block barriers one warp is held back until all the others have reached the
//     second: of W warps, warp (b - 1) mod W after the start of the block whose linear index in
//     the grid is b, warp b mod W after its first barrier, and so on, so that every warp is held
//     first in one of any W blocks in a row. Code that lacks a barrier it needs reads what the
//     held warp has not yet written, or the held warp reads what the others have already
//     overwritten, on every run;
//   - warp collectives (shuffles here; ldmatrix and mma in the GEMM emulation) as a barrier of
//     the warp's 32 lanes whose last arriving lane computes the result of all of them;
//   - the block's dynamic shared memory, filled with fp16 NaNs (0x7fff in every 16 bits) before
//     each block, so that a read of a slot nobody wrote shows in the result, and followed by a
//     guard zone that is checked after each block, so that a write past its end is a fault.
// Enough for code whose threads all reach every barrier and collective in the same order; a
// barrier that is never completed, or lanes that meet in different collectives, abort with a
// message instead of hanging, and so does a warp that waits for another between two barriers.
// The barriers are host synchronisation (atomics with acquire and release order), so
// ThreadSanitizer reports what a missing barrier leaves unordered. Under ThreadSanitizer no warp
// is held back: the hand-over of the turns would order those accesses for it.
//
// Include before any CUTLASS header: threadIdx and friends are macros, defined after the CUDA
// runtime headers that use those names.

#include <cuda_runtime.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace qv_emulation {

[[noreturn]] inline void fatal(const char* format, ...)
{
    std::fprintf(stderr, "qv_emulation: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    std::abort();
}

struct ThreadState;
inline ThreadState& this_thread();

// Faults of the emulated device code that it can run past (a misaligned access, copies still in
// flight at the end of a block): recorded with the block and thread, for the test to report.
struct FaultLog {
    std::mutex mutex;
    std::vector<std::string> messages;
    int count = 0;
};

inline FaultLog& fault_log()
{
    static FaultLog log;
    return log;
}

inline void fault(const char* format, ...);

// Every fault recorded since the last call (the first few in full, then a count).
inline std::vector<std::string> take_faults()
{
    FaultLog& log = fault_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    std::vector<std::string> messages = std::move(log.messages);
    if (log.count > int(messages.size())) {
        messages.push_back("... " + std::to_string(log.count - int(messages.size())) + " more");
    }
    log.messages.clear();
    log.count = 0;
    return messages;
}

// How long a thread waits for others (a barrier, a semaphore) before the emulation calls it a
// hang: long enough for the slowest sanitizer build.
constexpr std::chrono::seconds kWaitTimeout{300};

// Sleeps while `word` holds `value`, for at most a second.
inline void futex_wait(std::atomic<uint32_t>& word, uint32_t value)
{
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word");
    const timespec slice{1, 0};
    syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, value, &slice, nullptr, 0);
}

inline void futex_wake_all(std::atomic<uint32_t>& word)
{
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// A barrier for a fixed number of threads. The last thread to arrive runs the completion while
// the others still wait; what it writes is visible to every thread once it resumes. Waiting
// threads sleep on a futex of the generation counter: with a mutex and a condition variable
// every wake-up of a warp's 31 waiting lanes would queue them on the mutex once more.
class Barrier {
public:
    explicit Barrier(int count) : count_(count) {}

    template <typename Completion>
    void arrive_and_wait(Completion&& completion, const char* what = "barrier")
    {
        const uint32_t generation = generation_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
            completion();
            arrived_.store(0, std::memory_order_relaxed);
            generation_.store(generation + 1, std::memory_order_release);
            futex_wake_all(generation_);
            return;
        }
        // A barrier some thread never reaches would otherwise hang the test.
        const auto deadline = std::chrono::steady_clock::now() + kWaitTimeout;
        while (generation_.load(std::memory_order_acquire) == generation) {
            futex_wait(generation_, generation);
            if (std::chrono::steady_clock::now() > deadline) {
                fatal("%s: only %d of %d threads arrived", what, arrived_.load(), count_);
            }
        }
    }

    void arrive_and_wait(const char* what = "barrier")
    {
        arrive_and_wait([] {}, what);
    }

private:
    std::atomic<uint32_t> generation_{0};
    std::atomic<int> arrived_{0};
    int count_;
};

constexpr int kWarpSize = 32;

#if defined(__SANITIZE_THREAD__)
constexpr bool kWarpsTakeTurns = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kWarpsTakeTurns = false;
#else
constexpr bool kWarpsTakeTurns = true;
#endif
#else
constexpr bool kWarpsTakeTurns = true;
#endif

// The meeting point of one warp's lanes in a collective: each lane leaves a pointer to its
// request, the last one to arrive serves all 32. Between block barriers the warp runs when its
// turn comes; `turns` counts the turns it has been given.
struct Warp {
    explicit Warp(int lanes) : lanes(lanes) {}

    Barrier barrier{kWarpSize};
    const void* requests[kWarpSize] = {};
    const char* names[kWarpSize] = {};
    int lanes;
    std::atomic<uint32_t> turns{0};
};

// The dynamic shared memory of the block being run: exactly the bytes asked for, then a guard
// zone of a fixed pattern.
struct SharedMemory {
    static constexpr std::size_t kAlignment = 128;
    static constexpr std::size_t kGuardBytes = 256;
    static constexpr uint16_t kPoison = 0x7fff;  // fp16 NaN; two of them make an fp32 NaN
    static constexpr uint8_t kGuard = 0xa5;

    explicit SharedMemory(std::size_t bytes)
        : size(bytes),
          base(static_cast<uint8_t*>(
              std::aligned_alloc(kAlignment, (size + kGuardBytes + kAlignment - 1) / kAlignment * kAlignment)))
    {
        std::memset(base + size, kGuard, kGuardBytes);
        poison();
    }
    ~SharedMemory()
    {
        std::free(base);
    }
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    void poison()
    {
        for (std::size_t i = 0; i + 1 < size; i += 2) {
            std::memcpy(base + i, &kPoison, 2);
        }
    }
    // A fault for every block that wrote into the guard zone; the zone is restored for the next.
    void check_guard()
    {
        const uint8_t* guard = base + size;
        std::size_t first = kGuardBytes, last = 0, changed = 0;
        for (std::size_t i = 0; i < kGuardBytes; ++i) {
            if (guard[i] != kGuard) {
                first = std::min(first, i);
                last = i;
                ++changed;
            }
        }
        if (changed != 0) {
            fault("changed %zu bytes of the guard zone past the %zu bytes of shared memory (bytes %zu to %zu past "
                  "its end)",
                  changed, size, first, last);
            std::memset(base + size, kGuard, kGuardBytes);
        }
    }
    bool contains(const void* p, std::size_t bytes) const
    {
        const uint8_t* q = static_cast<const uint8_t*>(p);
        return q >= base && q + bytes <= base + size;
    }

    std::size_t size;
    uint8_t* base;
};

// The warp held back in the first stretch of block `index` of `grid`, of blocks of `warps` warps.
inline int first_held_warp(uint3 index, dim3 grid, int warps)
{
    const long long linear = index.x + (long long)grid.x * (index.y + (long long)grid.y * index.z);
    return int((linear + warps - 1) % warps);
}

// The blocks that run at the same time: those of one run_concurrent_blocks call, or the one block
// at a time of run_blocks. `running` counts the contexts that have yet to end their last block.
struct BlockGroup {
    explicit BlockGroup(int contexts) : running(contexts) {}
    std::atomic<int> running;
};

struct BlockContext {
    BlockContext(dim3 block_dim, std::size_t shared_bytes, dim3 grid_dim, uint3 first_block, BlockGroup& group)
        : threads(int(block_dim.x * block_dim.y * block_dim.z)),
          barrier(threads),
          votes(threads),
          shared(shared_bytes),
          group(group)
    {
        for (int w = 0; w * kWarpSize < threads; ++w) {
            warps.emplace_back(new Warp(std::min(kWarpSize, threads - w * kWarpSize)));
        }
        set_next_block(first_block, grid_dim);
        begin_stretch();
    }

    // The block whose first stretch comes next: it decides the first held warp.
    void set_next_block(uint3 index, dim3 grid_dim)
    {
        first_held = first_held_warp(index, grid_dim, int(warps.size()));
    }

    // The warp held back in the current stretch between barriers.
    int held_warp() const
    {
        return (first_held + stretch) % int(warps.size());
    }
    // The threads that run before the held warp.
    int threads_before_held() const
    {
        return threads - warps[held_warp()]->lanes;
    }
    void give_turn(int w)
    {
        Warp& warp = *warps[w];
        warp.turns.fetch_add(1, std::memory_order_release);
        futex_wake_all(warp.turns);
    }
    // Every warp but the held one runs; a block of one warp runs it at once.
    void begin_stretch()
    {
        for (int w = 0; w < int(warps.size()); ++w) {
            if (w != held_warp()) {
                give_turn(w);
            }
        }
        if (threads_before_held() == 0) {
            give_turn(held_warp());
        }
    }

    int threads;
    Barrier barrier;
    std::vector<std::unique_ptr<Warp>> warps;
    std::vector<int> votes;
    int vote_result = 0;
    SharedMemory shared;
    BlockGroup& group;
    int first_held = 0;  // the held warp of the current block's first stretch
    int stretch = 0;     // block barriers passed since the block began
    std::atomic<int> at_barrier{0};  // threads that have ended the current stretch
    std::mutex at_end_mutex;
    std::vector<std::function<void()>> at_end;  // run once the block's threads have all ended
};

struct ThreadState {
    uint3 thread_index{0, 0, 0};
    uint3 block_index{0, 0, 0};
    dim3 block_dim{1, 1, 1};
    dim3 grid_dim{1, 1, 1};
    int linear_index = 0;
    BlockContext* block = nullptr;
    uint32_t turns_taken = 0;  // of its warp's turns
};

inline ThreadState& this_thread()
{
    thread_local ThreadState state;
    return state;
}

inline void fault(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    const ThreadState& t = this_thread();
    char where[96];
    std::snprintf(where, sizeof(where), "block (%u, %u, %u) thread %d: ", t.block_index.x, t.block_index.y,
                  t.block_index.z, t.linear_index);
    FaultLog& log = fault_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    if (++log.count <= 8) {
        log.messages.push_back(std::string(where) + text);
    }
}

inline BlockContext& current_block()
{
    BlockContext* block = this_thread().block;
    if (block == nullptr) {
        fatal("device code called outside an emulated block");
    }
    return *block;
}

inline int linear_thread_index()
{
    return this_thread().linear_index;
}
inline int lane_index()
{
    return linear_thread_index() % kWarpSize;
}
inline int warp_index()
{
    return linear_thread_index() / kWarpSize;
}

inline void* dynamic_shared_memory()
{
    return current_block().shared.base;
}

// `action` runs once every thread of the calling thread's block has ended it, before the next
// block the context runs begins.
inline void at_block_end(std::function<void()> action)
{
    BlockContext& block = current_block();
    std::lock_guard<std::mutex> lock(block.at_end_mutex);
    block.at_end.push_back(std::move(action));
}

// Returns when the calling thread's warp has its next turn.
inline void wait_for_turn()
{
    if (!kWarpsTakeTurns) {
        return;
    }
    ThreadState& t = this_thread();
    Warp& warp = *current_block().warps[warp_index()];
    const uint32_t turn = ++t.turns_taken;
    const auto deadline = std::chrono::steady_clock::now() + kWaitTimeout;
    for (;;) {
        const uint32_t given = warp.turns.load(std::memory_order_acquire);
        if (given >= turn) {
            return;
        }
        futex_wait(warp.turns, given);
        if (std::chrono::steady_clock::now() > deadline) {
            fatal("warp %d waits for its turn: a thread of its block never reaches a barrier, or waits for another "
                  "warp between two barriers",
                  warp_index());
        }
    }
}

// The calling thread's arrival at a block barrier; `completion` runs once all have arrived, and
// then the next stretch (a new block, if the barrier ends one) begins. With turns, the arrival
// of the last thread before the held warp lets that warp run, and the last arrival ends the
// stretch. The threads resume in their warp's turn, except at the end of a block: a thread
// waits for its turn when it begins the next one.
template <typename Completion>
void block_barrier(Completion&& completion, const char* what, bool ends_block = false)
{
    BlockContext& block = current_block();
    const auto next_stretch = [&] {
        completion();
        block.stretch = ends_block ? 0 : block.stretch + 1;
    };
    if (!kWarpsTakeTurns) {
        block.barrier.arrive_and_wait(next_stretch, what);
        return;
    }
    const int arrived = block.at_barrier.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (arrived == block.threads) {
        block.at_barrier.store(0, std::memory_order_relaxed);
        next_stretch();
        block.begin_stretch();
    } else if (arrived == block.threads_before_held()) {
        block.give_turn(block.held_warp());
    }
    if (!ends_block) {
        wait_for_turn();
    }
}

// Every lane of the calling warp calls this with its own request; `serve` runs once, in the
// last lane to arrive, on the requests of all 32 lanes in lane order, and must leave each lane's
// results where its request says. The lanes resume when it is done.
template <typename Request, typename Serve>
void warp_collective(const char* name, Request& request, Serve&& serve)
{
    Warp& warp = *current_block().warps[warp_index()];
    const int lane = lane_index();
    warp.requests[lane] = &request;
    warp.names[lane] = name;
    warp.barrier.arrive_and_wait(
        [&] {
            Request* all[kWarpSize];
            for (int l = 0; l < kWarpSize; ++l) {
                if (std::strcmp(warp.names[l], name) != 0) {
                    fatal("warp %d: lane %d is in %s while lane %d is in %s", warp_index(), l, warp.names[l], lane,
                          name);
                }
                all[l] = static_cast<Request*>(const_cast<void*>(warp.requests[l]));
            }
            serve(all);
        },
        name);
}

inline void sync_block()
{
    block_barrier([] {}, "__syncthreads");
}

// __syncthreads_and / _or / _count: a block barrier that also combines one int per thread.
enum class Vote { And, Or, Count };

inline int sync_block_vote(int predicate, Vote vote)
{
    BlockContext& block = current_block();
    block.votes[linear_thread_index()] = predicate;
    block_barrier(
        [&] {
            int count = 0;
            for (int v : block.votes) {
                count += v != 0;
            }
            block.vote_result = vote == Vote::Count ? count : vote == Vote::And ? count == block.threads : count != 0;
        },
        "__syncthreads vote");
    return block.vote_result;
}

template <typename T>
T shuffle(T value, int source_of_lane_xor, bool xor_mode)
{
    static_assert(std::is_trivially_copyable<T>::value, "shuffled values are copied bytewise");
    struct Request {
        T value;
        int source;
        T result;
    } request{value, source_of_lane_xor, value};
    warp_collective("shuffle", request, [&](Request* const* lanes) {
        for (int l = 0; l < kWarpSize; ++l) {
            const int src = (xor_mode ? (l ^ lanes[l]->source) : lanes[l]->source) & (kWarpSize - 1);
            lanes[l]->result = lanes[src]->value;
        }
    });
    return request.result;
}

// The calling host thread becomes thread `t` of `block`.
inline void enter_block(BlockContext& block, int t, dim3 grid_dim, dim3 block_dim)
{
    ThreadState& state = this_thread();
    state = ThreadState{};
    state.thread_index = uint3{unsigned(t) % block_dim.x, unsigned(t) / block_dim.x % block_dim.y,
                               unsigned(t) / (block_dim.x * block_dim.y)};
    state.block_dim = block_dim;
    state.grid_dim = grid_dim;
    state.linear_index = t;
    state.block = &block;
}

// The calling thread's part of block `index`: `body`, then `after_block` when given, then the
// barrier that ends the block, whose last thread checks the shared-memory guard zone, runs the
// block's end actions and poisons the shared memory for `next`, the next block the context runs
// (whose first stretch it sets up); without one, the context leaves its group.
inline void run_block_thread(BlockContext& block, uint3 index, const uint3* next, const std::function<void()>& body,
                             const std::function<void()>& after_block)
{
    this_thread().block_index = index;
    wait_for_turn();
    body();
    if (after_block) {
        after_block();
    }
    block_barrier(
        [&] {
            block.shared.check_guard();
            for (const std::function<void()>& action : block.at_end) {
                action();
            }
            block.at_end.clear();
            block.shared.poison();
            if (next != nullptr) {
                block.set_next_block(*next, this_thread().grid_dim);
            } else {
                block.group.running.fetch_sub(1, std::memory_order_acq_rel);
            }
        },
        "end of block", true);
}

// Runs `body` on `block_dim` threads for each of `blocks`, one block after another in the given
// order, each with `shared_bytes` of freshly poisoned dynamic shared memory. `after_block`, when
// given, runs on every thread at the end of each block, before the barrier that ends it.
inline void run_blocks(const std::vector<uint3>& blocks, dim3 grid_dim, dim3 block_dim, std::size_t shared_bytes,
                       const std::function<void()>& body, const std::function<void()>& after_block = {})
{
    if (blocks.empty()) {
        return;
    }
    BlockGroup group(1);
    BlockContext block(block_dim, shared_bytes, grid_dim, blocks.front(), group);
    std::vector<std::thread> pool;
    pool.reserve(block.threads);
    for (int t = 0; t < block.threads; ++t) {
        pool.emplace_back([&, t] {
            enter_block(block, t, grid_dim, block_dim);
            for (std::size_t i = 0; i < blocks.size(); ++i) {
                run_block_thread(block, blocks[i], i + 1 < blocks.size() ? &blocks[i + 1] : nullptr, body,
                                 after_block);
            }
            this_thread().block = nullptr;
        });
    }
    for (std::thread& t : pool) {
        t.join();
    }
}

// Runs all of `blocks` at the same time, each on its own `block_dim` threads with its own
// `shared_bytes` of poisoned shared memory; the threads start block by block in the given order.
// Only what the blocks do through global memory (a semaphore) orders one block after another.
inline void run_concurrent_blocks(const std::vector<uint3>& blocks, dim3 grid_dim, dim3 block_dim,
                                  std::size_t shared_bytes, const std::function<void()>& body,
                                  const std::function<void()>& after_block = {})
{
    BlockGroup group(int(blocks.size()));
    std::vector<std::unique_ptr<BlockContext>> contexts;
    std::vector<std::thread> pool;
    for (const uint3& b : blocks) {
        contexts.emplace_back(new BlockContext(block_dim, shared_bytes, grid_dim, b, group));
        BlockContext* block = contexts.back().get();
        for (int t = 0; t < block->threads; ++t) {
            pool.emplace_back([&, block, b, t] {
                enter_block(*block, t, grid_dim, block_dim);
                run_block_thread(*block, b, nullptr, body, after_block);
                this_thread().block = nullptr;
            });
        }
    }
    for (std::thread& t : pool) {
        t.join();
    }
}

// One-dimensional grid of `threads`-thread blocks without dynamic shared memory.
inline void run_blocks(const std::vector<int>& blocks, int threads, const std::function<void()>& body)
{
    std::vector<uint3> indices;
    int grid = 1;
    for (int b : blocks) {
        indices.push_back(uint3{unsigned(b), 0, 0});
        grid = b + 1 > grid ? b + 1 : grid;
    }
    run_blocks(indices, dim3(unsigned(grid)), dim3(unsigned(threads)), 0, body);
}

}  // namespace qv_emulation

#define threadIdx (::qv_emulation::this_thread().thread_index)
#define blockIdx (::qv_emulation::this_thread().block_index)
#define blockDim (::qv_emulation::this_thread().block_dim)
#define gridDim (::qv_emulation::this_thread().grid_dim)

inline void __syncthreads()
{
    ::qv_emulation::sync_block();
}

inline int __syncthreads_and(int predicate)
{
    return ::qv_emulation::sync_block_vote(predicate, ::qv_emulation::Vote::And);
}

inline int __syncthreads_or(int predicate)
{
    return ::qv_emulation::sync_block_vote(predicate, ::qv_emulation::Vote::Or);
}

inline int __syncthreads_count(int predicate)
{
    return ::qv_emulation::sync_block_vote(predicate, ::qv_emulation::Vote::Count);
}

// Whole warps only: every lane takes part and the width is the warp's.
template <typename T>
inline T __shfl_xor_sync(unsigned /*mask*/, T value, int lane_mask, int width = 32)
{
    if (width != 32) {
        ::qv_emulation::fatal("__shfl_xor_sync with width %d", width);
    }
    return ::qv_emulation::shuffle(value, lane_mask, true);
}

template <typename T>
inline T __shfl_sync(unsigned /*mask*/, T value, int source_lane, int width = 32)
{
    if (width != 32) {
        ::qv_emulation::fatal("__shfl_sync with width %d", width);
    }
    return ::qv_emulation::shuffle(value, source_lane, false);
}

template <typename T>
inline T __ldg(const T* p)
{
    return *p;
}

inline int min(int a, int b)
{
    return a < b ? a : b;
}

inline int max(int a, int b)
{
    return a > b ? a : b;
}
