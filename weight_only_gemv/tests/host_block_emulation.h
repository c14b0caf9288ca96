#pragma once

// Runs device code written for one thread block on the host: one std::thread per CUDA
// thread, threadIdx and blockIdx per thread, __syncthreads as a block barrier and warp
// shuffles through a per-warp exchange with its own barrier. Enough for code whose threads
// all reach every barrier and shuffle, in the same order. Include before any CUDA header.

#define __device__
#define __shared__

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qv_emulation {

class Barrier {
public:
    explicit Barrier(int count) : count_(count) {}

    void arrive_and_wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const unsigned generation = generation_;
        if (++arrived_ == count_) {
            arrived_ = 0;
            ++generation_;
            cv_.notify_all();
            return;
        }
        cv_.wait(lock, [&] { return generation_ != generation; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_;
    int arrived_ = 0;
    unsigned generation_ = 0;
};

struct Block {
    explicit Block(int threads) : block_barrier(threads), exchange{std::vector<float>(threads), std::vector<float>(threads)}
    {
        for (int w = 0; w < (threads + 31) / 32; ++w) {
            warp_barriers.emplace_back(new Barrier(32));
        }
    }
    Barrier block_barrier;
    std::vector<std::unique_ptr<Barrier>> warp_barriers;
    // Two exchange buffers used in turn: a shuffle needs one barrier, since a lane can write
    // a buffer again only after every lane has passed the next shuffle's barrier.
    std::vector<float> exchange[2];
};

inline int& shuffle_parity()
{
    thread_local int parity = 0;
    return parity;
}

inline Block*& current_block()
{
    static Block* block = nullptr;
    return block;
}

inline uint3& thread_index()
{
    thread_local uint3 index{0, 0, 0};
    return index;
}

inline uint3& block_index()
{
    thread_local uint3 index{0, 0, 0};
    return index;
}

// Runs body for each of the listed blocks, with `threads` threads each (a multiple of 32).
inline void run_blocks(const std::vector<int>& blocks, int threads, const std::function<void()>& body)
{
    Block block(threads);
    current_block() = &block;
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            thread_index() = uint3{unsigned(t), 0, 0};
            shuffle_parity() = 0;
            for (int b : blocks) {
                block_index() = uint3{unsigned(b), 0, 0};
                body();
                block.block_barrier.arrive_and_wait();  // the next block reuses shared memory
            }
        });
    }
    for (std::thread& t : pool) {
        t.join();
    }
    current_block() = nullptr;
}

}  // namespace qv_emulation

#define threadIdx (::qv_emulation::thread_index())
#define blockIdx (::qv_emulation::block_index())

inline void __syncthreads()
{
    ::qv_emulation::current_block()->block_barrier.arrive_and_wait();
}

inline float __shfl_xor_sync(unsigned /*mask*/, float value, int lane_mask)
{
    ::qv_emulation::Block& block = *::qv_emulation::current_block();
    const int tid = int(threadIdx.x);
    std::vector<float>& exchange = block.exchange[::qv_emulation::shuffle_parity()];
    ::qv_emulation::shuffle_parity() ^= 1;
    exchange[tid] = value;
    block.warp_barriers[tid / 32]->arrive_and_wait();
    return exchange[(tid & ~31) | ((tid & 31) ^ lane_mask)];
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
