// The emulated device's memory bounds: a global access of the twins outside the driver's
// operands (up to a page past one included), and a write past the block's shared memory, are
// faults; accesses inside them and predicated-off accesses are not.

#include "tests/gemm_emulation/mixed_gemm_emulation.h"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace qv_gemm_emulation {
namespace {

enum class Access { Load, Store, CpAsync, CpAsyncZeroFill, SemaphoreRelease };

struct BoundsCase {
    const char* name;
    Access access;
    long offset;  // from the start of operand A
    bool guard;   // the access's predicate
    const char* fault;  // what the fault says after the address, or nullptr for none
};

// Runs `body` as the one thread of one block with 64 bytes of shared memory.
template <typename Body>
std::vector<std::string> faults_of(Body body)
{
    qv_emulation::take_faults();
    qv_emulation::run_blocks({uint3{0, 0, 0}}, dim3(1), dim3(1), 64, body);
    return qv_emulation::take_faults();
}

TEST(EmulatedMemoryBounds, GlobalAccessesStayInsideAnOperand)
{
    // A's 120 bytes end inside a 16-byte access.
    const BoundsCase cases[] = {
        {"inside", Access::Load, 96, true, nullptr},
        {"across the end", Access::Load, 112, true, "outside every operand, at byte 112 of A (120 bytes), running past its end"},
        {"past the end", Access::Load, 128, true, "outside every operand, 8 bytes past the end of A (120 bytes)"},
        {"before the start", Access::Load, -16, true, "outside every operand, 16 bytes before A (120 bytes)"},
        {"past the end, predicated off", Access::Load, 128, false, nullptr},
        {"store across the end", Access::Store, 112, true, "st.global of 16 bytes"},
        {"store past the end, predicated off", Access::Store, 128, false, nullptr},
        {"cp.async past the end", Access::CpAsync, 128, true, "8 bytes past the end of A"},
        {"cp.async zero fill, predicated off", Access::CpAsyncZeroFill, 128, false, nullptr},
        {"semaphore past the end", Access::SemaphoreRelease, 120, true, "0 bytes past the end of A"},
    };
    qv_emulation::global_operands().clear();
    GuardedBuffer<uint8_t> a("A", 120, 0x5a, 0xa5);
    GuardedBuffer<uint8_t> d("D", 4096, 0x5a, 0xa5);
    for (const BoundsCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t* p = a.data() + c.offset;
        const std::vector<std::string> faults = faults_of([&] {
            alignas(16) uint8_t value[16] = {};
            switch (c.access) {
            case Access::Load:
                qv_emulation::global_load<16>(value, p, c.guard);
                break;
            case Access::Store:
                qv_emulation::global_store<16>(p, value, c.guard);
                break;
            case Access::CpAsync:
            case Access::CpAsyncZeroFill:
                qv_emulation::cp_async<16>(qv_emulation::dynamic_shared_memory(), p, c.guard,
                                           c.access == Access::CpAsyncZeroFill);
                qv_emulation::cp_async_wait_all();
                break;
            case Access::SemaphoreRelease:
                qv_emulation::semaphore_release(reinterpret_cast<int*>(p), 1);
                break;
            }
        });
        if (c.fault == nullptr) {
            EXPECT_TRUE(faults.empty()) << faults.front();
            continue;
        }
        ASSERT_EQ(faults.size(), 1u);
        char address[32];
        std::snprintf(address, sizeof(address), " at %p: ", static_cast<void*>(p));
        EXPECT_NE(faults[0].find(address), std::string::npos) << faults[0];
        EXPECT_NE(faults[0].find(c.fault), std::string::npos) << faults[0];
        EXPECT_TRUE(a.intact()) << "an access outside the operand was carried out";
    }
}

// The buffers of a problem, allocated one after another as a run allocates them: within a page
// past the end or before the start of each, no operand lies, so that an overrun there is a
// fault naming that operand, not an access to the next one.
TEST(EmulatedMemoryBounds, AnOverrunOfUpToAPageIsAFault)
{
    qv_emulation::global_operands().clear();
    std::mt19937 rng(1);
    const Problem p{3, 128, 64, 1, Weights::Random};
    Operands op = make_operands<Int4>(p, 80, rng);
    std::vector<half_t> bias, residual;
    const auto device_bias = random_operand("bias", bias, 1, 128, 128, rng);
    const auto device_residual = random_operand("residual", residual, 3, 128, 128, rng);
    GuardedBuffer<uint8_t> workspace("split-K semaphores", 64, 0x33, 0x33);
    struct Span {
        const char* name;
        const void* data;
        std::size_t bytes;
    };
    const Span spans[] = {
        {"A", op.device_a->data(), op.a.size() * sizeof(half_t)},
        {"B", op.device_b->data(), op.w.size() / 2},
        {"scales", op.device_scales->data(), op.scales.size() * sizeof(half_t)},
        {"D", op.device_d->data(), std::size_t(p.m) * p.n * sizeof(half_t)},
        {"bias", device_bias->data(), bias.size() * sizeof(half_t)},
        {"residual", device_residual->data(), residual.size() * sizeof(half_t)},
        {"split-K semaphores", workspace.data(), 64},
    };
    const long page = long(qv_emulation::kOperandGapBytes);
    const long offsets[] = {0, 16, 1024, page - 16, -16, -1024, -page};  // from the end; negative: before the start
    for (const Span& span : spans) {
        for (const long offset : offsets) {
            const uint8_t* data = static_cast<const uint8_t*>(span.data);
            const uint8_t* at = offset >= 0 ? data + span.bytes + offset : data + offset;
            const std::vector<std::string> faults = faults_of([&] {
                alignas(16) uint8_t value[16];
                qv_emulation::global_load<16>(value, at, true);
            });
            const std::string where = offset >= 0
                ? std::to_string(offset) + " bytes past the end of " + span.name + " ("
                : std::to_string(-offset) + " bytes before " + span.name + " (";
            ASSERT_EQ(faults.size(), 1u) << where;
            EXPECT_NE(faults[0].find("outside every operand, " + where), std::string::npos) << faults[0];
        }
    }
}

TEST(EmulatedMemoryBounds, AFreedOperandIsNoLongerOne)
{
    qv_emulation::global_operands().clear();
    GuardedBuffer<uint8_t> kept("scales", 64, 0, 0);
    const uint8_t* freed_data;
    {
        GuardedBuffer<uint8_t> freed("A", 64, 0, 0);
        freed_data = freed.data();
    }
    const std::vector<std::string> faults = faults_of([&] {
        uint8_t value[16];
        qv_emulation::global_load<16>(value, kept.data(), true);
        qv_emulation::global_load<16>(value, freed_data, true);
    });
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("outside every operand"), std::string::npos) << faults[0];
}

// A write one byte past the block's shared memory is found after that block, and the next block
// starts with the guard zone restored.
TEST(EmulatedMemoryBounds, AWritePastSharedMemoryIsAFault)
{
    const std::size_t bytes = 100;  // not a multiple of the allocation's alignment
    const std::vector<uint3> blocks{{0, 0, 0}, {1, 0, 0}};
    qv_emulation::take_faults();
    qv_emulation::run_blocks(blocks, dim3(2), dim3(1), bytes, [&] {
        uint8_t* shared = static_cast<uint8_t*>(qv_emulation::dynamic_shared_memory());
        shared[bytes - 1] = 1;
        if (blockIdx.x == 0) {
            shared[bytes] = 1;
        }
    });
    const std::vector<std::string> faults = qv_emulation::take_faults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("block (0, 0, 0)"), std::string::npos) << faults[0];
    EXPECT_NE(faults[0].find("changed 1 bytes of the guard zone past the 100 bytes of shared memory"),
              std::string::npos)
        << faults[0];
}

}  // namespace
}  // namespace qv_gemm_emulation
