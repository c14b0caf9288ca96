#pragma once

// Host twins of the device-only instructions that the mixed GEMM kernels reach through CUTLASS.
// The shadow copies of the CUTLASS headers (make_shadow_includes.py) call these where the
// originals hold inline PTX or a host fallback that would hide a fault. Each twin does what the
// instruction does for one thread (or, for the warp-collective ones, for the warp), and checks
// the alignment the instruction requires.
//
// Semantics that matter for catching faults:
//   - a predicated-off global load leaves its destination as it was;
//   - a global access (ld.global, st.global, the source of cp.async, the semaphore) outside the
//     operands the driver registered is a fault and is not carried out;
//   - a cp.async copy makes its destination undefined from issue to wait: it writes the poison
//     of shared memory (fp16 NaNs) at issue and its data only when a cp.async.wait_group waits
//     for its commit group, so a missing wait reads poison, and so does a read of a stage that a
//     copy still in flight overwrites;
//   - the split-K semaphore is a global int, read with acquire and written with release order by
//     thread 0 of a block; the K slices of a tile run at the same time, so it alone orders them.
//     A release that another block acquires holds the releasing thread (and so the rest of its
//     block at their next barrier) until that block has ended: what the releasing block does
//     after its release comes after all of the acquiring block's work, every time. A release
//     that no block can take is a fault at once, and the releasing block goes on: a status no
//     K slice waits for, or one that is still open when every other block running alongside has
//     ended or is held by a release of its own. Likewise a wait that nothing can satisfy, and
//     the waiting block goes on: a status no K slice releases, or one that the semaphore does
//     not hold while every other block running alongside has ended, is held by a release, or
//     waits for a status that its own semaphore does not hold;
//   - within one launch, a semaphore that blocks of two output tiles touch is a fault.

#include "tests/block_emulation/block_runtime.h"
#include "tests/block_emulation/global_operands.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace qv_emulation {

inline bool is_aligned(const void* p, std::size_t bytes)
{
    return reinterpret_cast<uintptr_t>(p) % bytes == 0;
}

// ---- Shared-window addresses (cvta.to.shared): the byte offset into the block's dynamic
// shared memory.

inline uint32_t shared_address(const void* p)
{
    const SharedMemory& shared = current_block().shared;
    if (!shared.contains(p, 0)) {
        fault("shared-window address of %p, which is outside shared memory", p);
        return 0;
    }
    return uint32_t(static_cast<const uint8_t*>(p) - shared.base);
}

inline uint8_t* shared_pointer(uint32_t address, std::size_t bytes, const char* what)
{
    SharedMemory& shared = current_block().shared;
    if (std::size_t(address) + bytes > shared.size) {
        fatal("%s of %zu bytes at shared address %u, beyond the %zu bytes of shared memory", what, bytes, address,
              shared.size);
    }
    if (address % bytes != 0) {
        fault("%s of %zu bytes at shared address %u: misaligned", what, bytes, address);
    }
    return shared.base + address;
}

// ---- ld.global / st.global, predicated. Accesses wider than 16 bytes are several 16-byte ones.
// A predicated-off access touches no memory, so only those that are on are checked.

template <int Bytes>
void global_load(void* dst, const void* src, bool pred_guard)
{
    if (!pred_guard) {
        return;
    }
    if (global_access_allowed(src, Bytes, "ld.global")) {
        std::memcpy(dst, src, Bytes);
    }
}

template <int Bytes>
void global_store(void* dst, const void* src, bool pred_guard)
{
    if (!pred_guard) {
        return;
    }
    if (global_access_allowed(dst, Bytes, "st.global")) {
        std::memcpy(dst, src, Bytes);
    }
}

// ---- ld.shared / st.shared through a shared-window address.

template <int Bytes>
void shared_load(void* dst, uint32_t address)
{
    std::memcpy(dst, shared_pointer(address, Bytes, "ld.shared"), Bytes);
}

template <int Bytes>
void shared_store(uint32_t address, const void* src)
{
    std::memcpy(shared_pointer(address, Bytes, "st.shared"), src, Bytes);
}

inline const uint8_t* shared_row(const void* p, const char* what)
{
    if (!current_block().shared.contains(p, 16)) {
        fatal("%s row at %p, outside shared memory", what, p);
    }
    if (!is_aligned(p, 16)) {
        fault("%s row at %p: not 16-byte aligned", what, p);
    }
    return static_cast<const uint8_t*>(p);
}

// ---- ldmatrix.sync.aligned.m8n8.x{1,2,4}[.trans].shared.b16
// Lanes 8j to 8j+7 give the addresses of the eight 16-byte rows of matrix j. Without .trans lane
// l receives elements 2(l%4) and 2(l%4)+1 of row l/4; with .trans, element l/4 of rows 2(l%4)
// and 2(l%4)+1.
template <bool Transpose, typename Fragment>
void ldmatrix(Fragment& fragment, const void* row)
{
    constexpr int kMatrices = int(sizeof(Fragment) / sizeof(uint32_t));
    static_assert(kMatrices == 1 || kMatrices == 2 || kMatrices == 4, "x1, x2 or x4");
    struct Request {
        const void* row;
        uint32_t* out;
    } request{row, reinterpret_cast<uint32_t*>(&fragment)};
    warp_collective(Transpose ? "ldmatrix.trans" : "ldmatrix", request, [](Request* const* lanes) {
        const uint8_t* rows[8 * kMatrices];
        for (int r = 0; r < 8 * kMatrices; ++r) {
            rows[r] = shared_row(lanes[r]->row, "ldmatrix");
        }
        for (int l = 0; l < kWarpSize; ++l) {
            for (int j = 0; j < kMatrices; ++j) {
                const uint8_t* const* matrix = rows + 8 * j;
                uint32_t word;
                if (Transpose) {
                    uint16_t lo, hi;
                    std::memcpy(&lo, matrix[2 * (l % 4)] + 2 * (l / 4), 2);
                    std::memcpy(&hi, matrix[2 * (l % 4) + 1] + 2 * (l / 4), 2);
                    word = uint32_t(lo) | (uint32_t(hi) << 16);
                } else {
                    std::memcpy(&word, matrix[l / 4] + 4 * (l % 4), 4);
                }
                lanes[l]->out[j] = word;
            }
        }
    });
}

// ---- mma.sync: fp16 multiplicands, fp32 accumulators. Products of fp16 values are exact in
// fp32; each output adds them to its accumulator in K order.

template <typename FragmentD, typename FragmentA, typename FragmentB, typename FragmentC>
struct MmaRequest {
    const FragmentA* a;
    const FragmentB* b;
    const FragmentC* c;
    FragmentD* d;
};

// m16n8k{8,16}.row.col: with g = lane / 4 and t = lane % 4,
//   A element i: row g + 8 ((i / 2) % 2), column 2t + i % 2 + 8 (i / 4);
//   B element i: row 2t + i % 2 + 8 (i / 2), column g;
//   C and D element i: row g + 8 (i / 2), column 2t + i % 2.
template <int K, typename FragmentD, typename FragmentA, typename FragmentB, typename FragmentC>
void mma_m16n8(FragmentD& d, const FragmentA& a, const FragmentB& b, const FragmentC& c)
{
    static_assert(K == 8 || K == 16, "m16n8k8 or m16n8k16");
    static_assert(FragmentA::kElements == K / 2 && FragmentB::kElements == K / 4 && FragmentC::kElements == 4,
                  "operand registers of the shape");
    using Request = MmaRequest<FragmentD, FragmentA, FragmentB, FragmentC>;
    Request request{&a, &b, &c, &d};
    warp_collective(K == 16 ? "mma.m16n8k16" : "mma.m16n8k8", request, [](Request* const* lanes) {
        float A[16][K], B[K][8], C[16][8];
        for (int l = 0; l < kWarpSize; ++l) {
            const int g = l / 4, t = l % 4;
            for (int i = 0; i < K / 2; ++i) {
                A[g + 8 * ((i / 2) % 2)][2 * t + i % 2 + 8 * (i / 4)] = float((*lanes[l]->a)[i]);
            }
            for (int i = 0; i < K / 4; ++i) {
                B[2 * t + i % 2 + 8 * (i / 2)][g] = float((*lanes[l]->b)[i]);
            }
            for (int i = 0; i < 4; ++i) {
                C[g + 8 * (i / 2)][2 * t + i % 2] = float((*lanes[l]->c)[i]);
            }
        }
        for (int l = 0; l < kWarpSize; ++l) {
            const int g = l / 4, t = l % 4;
            for (int i = 0; i < 4; ++i) {
                const int row = g + 8 * (i / 2), col = 2 * t + i % 2;
                float sum = C[row][col];
                for (int k = 0; k < K; ++k) {
                    sum += A[row][k] * B[k][col];
                }
                (*lanes[l]->d)[i] = sum;
            }
        }
    });
}

// m8n8k4.row.row with fp32 accumulators: four independent 8x8x4 products, one per quad pair
// (lanes 4q to 4q+3 and 4q+16 to 4q+19). Within a quad pair, with h = 1 for the upper four lanes:
//   A element i: row lane % 4 + 4h, column i;
//   B element i: row lane % 4, column i + 4h;
//   C and D element i: row lane % 2 + (i & 2) + 4h, column (i & 4) + (lane & 2) + i % 2.
template <typename FragmentD, typename FragmentA, typename FragmentB, typename FragmentC>
void mma_m8n8k4_row_row(FragmentD& d, const FragmentA& a, const FragmentB& b, const FragmentC& c)
{
    static_assert(FragmentA::kElements == 4 && FragmentB::kElements == 4 && FragmentC::kElements == 8,
                  "operand registers of m8n8k4 with fp32 accumulators");
    using Request = MmaRequest<FragmentD, FragmentA, FragmentB, FragmentC>;
    Request request{&a, &b, &c, &d};
    warp_collective("mma.m8n8k4", request, [](Request* const* lanes) {
        for (int q = 0; q < 4; ++q) {
            float A[8][4], B[4][8], C[8][8];
            for (int h = 0; h < 2; ++h) {
                for (int i4 = 0; i4 < 4; ++i4) {
                    const int l = 4 * q + 16 * h + i4;
                    for (int i = 0; i < 4; ++i) {
                        A[l % 4 + 4 * h][i] = float((*lanes[l]->a)[i]);
                        B[l % 4][i + 4 * h] = float((*lanes[l]->b)[i]);
                    }
                    for (int i = 0; i < 8; ++i) {
                        C[l % 2 + (i & 2) + 4 * h][(i & 4) + (l & 2) + i % 2] = float((*lanes[l]->c)[i]);
                    }
                }
            }
            for (int h = 0; h < 2; ++h) {
                for (int i4 = 0; i4 < 4; ++i4) {
                    const int l = 4 * q + 16 * h + i4;
                    for (int i = 0; i < 8; ++i) {
                        const int row = l % 2 + (i & 2) + 4 * h, col = (i & 4) + (l & 2) + i % 2;
                        float sum = C[row][col];
                        for (int k = 0; k < 4; ++k) {
                            sum += A[row][k] * B[k][col];
                        }
                        (*lanes[l]->d)[i] = sum;
                    }
                }
            }
        }
    });
}

// ---- cp.async, cp.async.commit_group, cp.async.wait_group / wait_all

struct AsyncCopy {
    uint8_t* dst;
    int bytes;
    uint8_t data[16];  // read at issue; all zero for a zero-fill copy whose guard is off
};

struct AsyncCopies {
    std::vector<AsyncCopy> open;                 // issued since the last commit
    std::deque<std::vector<AsyncCopy>> groups;   // committed, oldest first
};

inline AsyncCopies& async_copies()
{
    thread_local AsyncCopies copies;
    return copies;
}

// A guard that is off issues nothing (or, with zero fill, a copy of zeros).
template <int Bytes>
void cp_async(void* smem, const void* global, bool pred_guard, bool zero_fill)
{
    static_assert(Bytes == 4 || Bytes == 8 || Bytes == 16, "cp.async copies 4, 8 or 16 bytes");
    if (!pred_guard && !zero_fill) {
        return;
    }
    if (!current_block().shared.contains(smem, Bytes)) {
        fatal("cp.async to %p, outside shared memory", smem);
    }
    if (!is_aligned(smem, Bytes) || (pred_guard && !is_aligned(global, Bytes))) {
        fault("cp.async of %d bytes from %p to %p: misaligned", Bytes, global, smem);
    }
    AsyncCopy copy{static_cast<uint8_t*>(smem), Bytes, {}};
    if (pred_guard && global_operands().check(global, Bytes, "cp.async")) {
        std::memcpy(copy.data, global, Bytes);
    }
    for (int i = 0; i < Bytes; i += 2) {
        std::memcpy(copy.dst + i, &SharedMemory::kPoison, 2);
    }
    async_copies().open.push_back(copy);
}

inline void cp_async_commit()
{
    AsyncCopies& copies = async_copies();
    copies.groups.push_back(std::move(copies.open));
    copies.open.clear();
}

// Lands every committed group but the newest `pending`.
inline void cp_async_wait_group(int pending)
{
    AsyncCopies& copies = async_copies();
    while (int(copies.groups.size()) > pending) {
        for (const AsyncCopy& copy : copies.groups.front()) {
            std::memcpy(copy.dst, copy.data, copy.bytes);
        }
        copies.groups.pop_front();
    }
}

inline void cp_async_wait_all()
{
    cp_async_commit();
    cp_async_wait_group(0);
}

// Copies a block left in flight are lost with its shared memory.
inline void check_no_copies_in_flight()
{
    AsyncCopies& copies = async_copies();
    std::size_t count = copies.open.size();
    for (const std::vector<AsyncCopy>& group : copies.groups) {
        count += group.size();
    }
    if (count != 0) {
        fault("%zu cp.async copies still in flight at the end of the block", count);
    }
    copies.open.clear();
    copies.groups.clear();
}

// ---- The split-K semaphore (ld.global.acquire / st.global.release of one int).

// How long a semaphore wait lasts before it is called a hang, should the checks below miss a
// wait that nothing can satisfy: shorter than a barrier's, so that such a hang names the
// semaphore and not the barrier its block's other threads wait at.
constexpr std::chrono::seconds kSemaphoreTimeout = kWaitTimeout - std::chrono::seconds(60);

// The output tile of the calling block: its x and y in the grid (z is its K slice).
inline std::pair<unsigned, unsigned> output_tile()
{
    const uint3 b = this_thread().block_index;
    return {b.x, b.y};
}

// The output tile that first touched each semaphore in the current launch, while a
// SemaphoreLaunch lives: a semaphore that blocks of two tiles touch is a fault, once.
class SemaphoreTiles {
public:
    void begin()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        first_.clear();
        active_ = true;
    }
    void end()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        first_.clear();
        active_ = false;
    }

    void touch(const int* lock)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!active_) {
            return;
        }
        const std::pair<unsigned, unsigned> tile = output_tile();
        const auto it = first_.emplace(lock, Toucher{tile, false}).first;
        if (it->second.tile != tile && !it->second.reported) {
            it->second.reported = true;
            fault("split-K semaphore at %p touched by the blocks of two output tiles in one launch: tile (%u, %u), "
                  "then tile (%u, %u)",
                  static_cast<const void*>(lock), it->second.tile.first, it->second.tile.second, tile.first,
                  tile.second);
        }
    }

private:
    struct Toucher {
        std::pair<unsigned, unsigned> tile;
        bool reported;
    };

    std::mutex mutex_;
    std::map<const int*, Toucher> first_;
    bool active_ = false;
};

inline SemaphoreTiles& semaphore_tiles()
{
    static SemaphoreTiles tiles;
    return tiles;
}

// The blocks that run while it lives make one launch of a kernel.
class SemaphoreLaunch {
public:
    SemaphoreLaunch()
    {
        semaphore_tiles().begin();
    }
    ~SemaphoreLaunch()
    {
        semaphore_tiles().end();
    }
    SemaphoreLaunch(const SemaphoreLaunch&) = delete;
    SemaphoreLaunch& operator=(const SemaphoreLaunch&) = delete;
};

// A semaphore's value; outside every operand (where `readable` is false, after a fault) it
// reads as 0.
inline int semaphore_value(const int* lock, bool readable)
{
    return readable ? __atomic_load_n(lock, __ATOMIC_ACQUIRE) : 0;
}

inline int semaphore_fetch(const int* lock)
{
    semaphore_tiles().touch(lock);
    return semaphore_value(lock, global_operands().check(lock, sizeof(int), "split-K semaphore fetch"));
}

// Slice s waits for status s, which slice s - 1 releases (the set-up's zeroes for slice 0).
inline bool is_k_slice_status(int status)
{
    return status >= 0 && unsigned(status) < this_thread().grid_dim.z;
}

// The blocks that wait for a status and the releases that a block has yet to acquire, or whose
// acquiring block has yet to end; the block that made each release waits for it. A release of
// 0 resets a semaphore for the next launch: no block waits for it.
//
// A wait that nothing can satisfy, and a release that no block can take, are faults at once,
// and the block goes on. Every store, and every look at what the blocks of a group do, takes the
// one lock, so that each check sees one state of them all. The ends of blocks are not signalled
// here: the checks repeat every millisecond.
class SemaphoreHandovers {
public:
    struct Handover {
        const int* lock;
        int status;
        const BlockGroup* group;  // of the releasing block
        bool acquired;
        bool ended;  // the acquiring block
    };

    void store(int* lock, int status)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        __atomic_store_n(lock, status, __ATOMIC_RELEASE);
        changed_.notify_all();
    }

    // Stores a status that a K slice waits for; the releasing block then awaits the handover.
    std::shared_ptr<Handover> open(int* lock, int status)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        open_.push_back(std::make_shared<Handover>(Handover{lock, status, &current_block().group, false, false}));
        __atomic_store_n(lock, status, __ATOMIC_RELEASE);
        changed_.notify_all();
        return open_.back();
    }

    // The acquiring block's thread: the handover ends with that block.
    void acquire(const int* lock, int status)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const std::shared_ptr<Handover>& h : open_) {
            if (h->lock == lock && h->status == status && !h->acquired) {
                h->acquired = true;
                at_block_end([this, h] {
                    std::lock_guard<std::mutex> guard(mutex_);
                    h->ended = true;
                    changed_.notify_all();
                });
                return;
            }
        }
    }

    // A release that no block can still take is a fault at once, one whose taker does not end
    // is a fault after kSemaphoreTimeout.
    void await(const std::shared_ptr<Handover>& h)
    {
        std::unique_lock<std::mutex> guard(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + kSemaphoreTimeout;
        while (!h->ended) {
            if (!h->acquired && possible_takers(*h) == 0) {
                fault("split-K semaphore at %p released as %d: no block can take it (every other block running "
                      "alongside has ended or is held by a release of its own)",
                      static_cast<const void*>(h->lock), h->status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                fault("split-K semaphore at %p released as %d: %s within %lld s", static_cast<const void*>(h->lock),
                      h->status, h->acquired ? "the block that acquired it did not end" : "no block acquired it",
                      static_cast<long long>(kSemaphoreTimeout.count()));
                break;
            }
            changed_.wait_for(guard, std::chrono::milliseconds(1));
        }
        open_.remove(h);
        changed_.notify_all();
    }

    // Returns once the semaphore holds `status`, or at once with `status` after a fault when
    // nothing can make it hold it: a status that no K slice releases, or no other block of the
    // group that may still release (each has ended, is held by a release, or waits for a status
    // that its semaphore does not hold).
    int wait(const int* lock, int status)
    {
        Waiter self{lock, status, &current_block().group,
                    global_operands().check(lock, sizeof(int), "split-K semaphore fetch")};
        std::unique_lock<std::mutex> guard(mutex_);
        waiting_.push_back(&self);
        const auto deadline = std::chrono::steady_clock::now() + kSemaphoreTimeout;
        for (;;) {
            const int value = self.value();
            if (value == status) {
                break;
            }
            if (const char* cause = stuck(self)) {
                fault("split-K semaphore at %p holds %d, awaited as %d: %s", static_cast<const void*>(lock), value,
                      status, cause);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                fatal("split-K semaphore at %p stays %d: the block waits for a K slice that never releases it", lock,
                      value);
            }
            changed_.wait_for(guard, std::chrono::milliseconds(1));
        }
        waiting_.remove(&self);
        return status;
    }

private:
    struct Waiter {
        const int* lock;
        int status;
        const BlockGroup* group;
        bool readable;  // within an operand; otherwise it reads as 0

        int value() const
        {
            return semaphore_value(lock, readable);
        }
    };

    // The blocks running alongside `group` that are held by a release: each open handover holds
    // the block that made it.
    int held(const BlockGroup* group) const
    {
        int count = 0;
        for (const std::shared_ptr<Handover>& h : open_) {
            count += h->group == group;
        }
        return count;
    }
    // The blocks running alongside the releasing one that are not held by a release, the
    // releasing block among them.
    int possible_takers(const Handover& h) const
    {
        return h.group->running.load(std::memory_order_acquire) - held(h.group);
    }
    // Why nothing can make the waiter's semaphore hold its status, or null.
    const char* stuck(const Waiter& self) const
    {
        if (!is_k_slice_status(self.status)) {
            return "no K slice releases it";
        }
        if (possible_releasers(self) <= 0) {
            return "every other block running alongside has ended, is held by a release, or waits for a status its "
                   "semaphore does not hold";
        }
        return nullptr;
    }
    // The other blocks running alongside the waiting one that are neither held by a release nor
    // waiting for a status that their semaphore does not hold.
    int possible_releasers(const Waiter& self) const
    {
        int stuck = 0;
        for (const Waiter* w : waiting_) {
            stuck += w != &self && w->group == self.group && w->value() != w->status;
        }
        return self.group->running.load(std::memory_order_acquire) - 1 - held(self.group) - stuck;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<std::shared_ptr<Handover>> open_;
    std::list<const Waiter*> waiting_;
};

inline SemaphoreHandovers& semaphore_handovers()
{
    static SemaphoreHandovers handovers;
    return handovers;
}

// The loop of a semaphore wait, in thread 0 of the block.
inline int semaphore_wait(const int* lock, int status)
{
    semaphore_tiles().touch(lock);
    return semaphore_handovers().wait(lock, status);
}

inline void semaphore_release(int* lock, int status)
{
    semaphore_tiles().touch(lock);
    if (!global_operands().check(lock, sizeof(int), "split-K semaphore release")) {
        return;
    }
    // 0 resets the semaphore for the next launch: no slice waits for it.
    if (status == 0 || !is_k_slice_status(status)) {
        if (status != 0) {
            fault("split-K semaphore at %p released as %d: no K slice of the %u waits for it",
                  static_cast<const void*>(lock), status, this_thread().grid_dim.z);
        }
        semaphore_handovers().store(lock, status);
        return;
    }
    semaphore_handovers().await(semaphore_handovers().open(lock, status));
}

// A block's wait for `status` has seen it: the thread that waited.
inline void semaphore_acquired(const int* lock, int status)
{
    semaphore_handovers().acquire(lock, status);
}

}  // namespace qv_emulation
