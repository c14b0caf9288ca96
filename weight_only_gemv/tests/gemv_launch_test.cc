// The batched GEMV's selection and launches, through the simulated device: every one of the
// 72 launch instances with its kernel, grid, block, shared memory and arguments, then the
// refusals in their order and the calls that launch nothing.

#include "weight_only_gemv/kernelLauncher.h"

#include "tests/sim_cuda/sim_cuda.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using kelvory::kernels::WeightOnlyParams;
using kelvory::kernels::weight_only_batched_gemv_launcher;

// Makes a typed pointer from a bare number. The tests use such pointers only as values to pass in
// and compare, so no memory has to exist at the address; dereferencing one on the host would be
// undefined. The low digits matter, because the launcher refuses some operands by their alignment.
template <typename T>
const T* fake(uintptr_t address)
{
    return reinterpret_cast<const T*>(address);
}

// A record that every instance accepts: 16-byte aligned, distinct, non-null addresses.
WeightOnlyParams base_record()
{
    // Value-initialisation zeroes the whole record first, so a field not assigned below is still 0
    // or null.
    WeightOnlyParams p{};
    // Each operand gets its own address, so a kernel argument landing in the wrong slot shows up
    // as an unequal pointer. Tests that add an optional vector use 0x300000, 0x500000 or 0x600000,
    // which stay clear of these.
    p.weight = fake<uint8_t>(0x100000);
    p.weight_scales = fake<__half>(0x200000);
    p.aux_vector_1 = nullptr;
    p.input = fake<__half>(0x400000);
    p.aux_vector_2 = nullptr;
    p.aux_vector_3 = nullptr;
    p.output = const_cast<__half*>(fake<__half>(0x700000));
    // m is the batch size, accepted from 1 to 4. n is the column count that gets divided into
    // blocks to give the grid, and k is only handed on as the last kernel argument.
    p.m = 1;
    p.n = 4096;
    p.k = 1024;
    // Together with granularity 0 this makes the base record per channel. A test that wants a
    // group-wise launch must set both granularity to 1 and group_size to 64 or 128.
    p.group_size = 0;
    p.quant_type = 1;
    p.granularity = 0;
    // Group-wise selection accepts this value and refuses 1, so the base record can be switched to
    // group-wise without touching the activation.
    p.activation_kind = 2;
    p.activation_dtype = 0;
    return p;
}

class GemvLaunchTest : public ::testing::Test {
protected:
    // Runs before each test, so a failure injected by one test or an error it left behind is not
    // carried into the next. The table-driven test repeats the same pair of calls between its
    // rows, since SetUp does not run there.
    void SetUp() override
    {
        qvsim::reset();
        qvsim::useDevice(80);
    }
};

// One launch instance as the selection table and the launch formulas give it.
struct Instance {
    int quant_type;  // 0 4-bit, 1 8-bit
    int group_size;  // 0 per channel
    // The two flags are template arguments of the expected kernel, not a statement about the
    // pointers: per channel both stay false even when the vectors are passed.
    bool aux1;
    bool aux3;
    int batch;
    // Counted before interleaving. The columns one block really covers are this times 4 for 4-bit
    // or times 2 for 8-bit.
    int columns_per_block;
    // Is the block's x size and also enters the shared memory formula, as threads / 32.
    int threads;
};

// Builds the expected table independently of the launcher. Each width and batch gives one
// per-channel entry plus 2 group sizes x 2 x 2 flags, so 9 entries; 2 widths x 4 batches x 9 = 72.
// A new width, batch or group size changes this total and the counts checked by the first test.
std::vector<Instance> all_instances()
{
    // Per channel: (columns per block, threads) by width and batch.
    const std::map<std::pair<int, int>, std::pair<int, int>> per_channel = {
        {{0, 1}, {1, 192}}, {{0, 2}, {2, 128}}, {{0, 3}, {2, 256}}, {{0, 4}, {4, 256}},
        {{1, 1}, {2, 256}}, {{1, 2}, {2, 256}}, {{1, 3}, {2, 256}}, {{1, 4}, {2, 256}},
    };
    // Keyed by batch alone because both widths share these values group-wise. Batches 3 and 4 drop
    // to 128 threads, unlike the per-channel table.
    const std::map<int, std::pair<int, int>> group_wise = {{1, {2, 256}}, {2, {2, 256}}, {3, {2, 128}}, {4, {2, 128}}};
    std::vector<Instance> all;
    for (int q : {0, 1}) {
        for (int batch = 1; batch <= 4; ++batch) {
            const auto pc = per_channel.at({q, batch});
            all.push_back({q, 0, false, false, batch, pc.first, pc.second});
            const auto gw = group_wise.at(batch);
            for (int gs : {64, 128}) {
                for (bool aux1 : {false, true}) {
                    for (bool aux3 : {false, true}) {
                        all.push_back({q, gs, aux1, aux3, batch, gw.first, gw.second});
                    }
                }
            }
        }
    }
    return all;
}

// Spells the demangled signature character for character, since it is compared as a whole string.
// The flags come in the order aux1, aux3, aux2. For 4-bit, group size 64, aux1 only and batch 3,
// the arguments after the activation read "true, false, false, 2, 3, 128". aux2 is a separate
// parameter because it does not affect geometry and applies to every instance.
std::string expected_kernel(const Instance& in, bool aux2)
{
    const std::string ns = "kelvory::kernels::";
    const std::string scale =
        in.group_size == 0 ? ns + "WeightOnlyPerChannel" : ns + "WeightOnlyGroupWise<" + std::to_string(in.group_size) + ">";
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    return "void " + ns + "weight_only_batched_gemv_wrapper<__half, (" + ns + "WeightOnlyQuantType)"
           + std::to_string(in.quant_type) + ", " + scale + ", " + ns + "IdentityActivation, " + b(in.aux1) + ", "
           + b(in.aux3) + ", " + b(aux2) + ", " + std::to_string(in.columns_per_block) + ", "
           + std::to_string(in.batch) + ", " + std::to_string(in.threads)
           + ">(unsigned char const*, __half const*, __half const*, __half const*, __half const*, __half const*, "
             "__half*, int, int)";
}

TEST_F(GemvLaunchTest, EveryInstanceLaunchesItsKernelWithTheFormulaGeometry)
{
    const std::vector<Instance> instances = all_instances();
    ASSERT_EQ(instances.size(), 72u);
    // A set, so two combinations that reached the same kernel would collapse and leave the final
    // count below 144.
    std::set<std::string> kernels;
    std::map<std::pair<int, int>, std::set<int>> fat_binaries;  // (width, batch) -> fat binaries

    for (const Instance& in : instances) {
        for (bool aux2 : {false, true}) {
            // Adds the expected kernel name to any failure inside this iteration, which is the
            // only hint of which combination failed.
            SCOPED_TRACE(expected_kernel(in, aux2));
            WeightOnlyParams p = base_record();
            p.m = in.batch;
            // With 4 columns per block the grid is 1025; with 8 it is 512 and with 16 it is 256,
            // each of the latter two leaving 4 columns over.
            p.n = 4100;  // not a multiple of any block's columns: the grid truncates
            p.k = 2048;
            p.quant_type = in.quant_type;
            p.granularity = in.group_size == 0 ? 0 : 1;
            p.group_size = in.group_size;
            // Per channel the optional vectors 1 and 3 are passed but do not pick the kernel;
            // activation_kind is read only group-wise.
            const bool per_channel = in.group_size == 0;
            // Per channel gets both vectors non-null while the expected flags are false, which
            // checks at once that they do not select a kernel and that they are still forwarded.
            p.aux_vector_1 = (in.aux1 || per_channel) ? fake<__half>(0x300000) : nullptr;
            p.aux_vector_3 = (in.aux3 || per_channel) ? fake<__half>(0x600000) : nullptr;
            p.aux_vector_2 = aux2 ? fake<__half>(0x500000) : nullptr;
            if (per_channel) {
                p.activation_kind = 0;
            }

            // Drops the previous iteration's launch, so that exactly one event is expected below.
            qvsim::clearEvents();
            weight_only_batched_gemv_launcher(p, reinterpret_cast<cudaStream_t>(0x77));
            const std::vector<qvsim::LaunchEvent> launches = qvsim::launches();
            // Fatal on purpose: launches[0] would be out of bounds if nothing had been launched.
            ASSERT_EQ(launches.size(), 1u);
            const qvsim::LaunchEvent& l = launches[0];

            const int interleave = in.quant_type == 0 ? 4 : 2;
            const int block_columns = in.columns_per_block * interleave;
            EXPECT_EQ(qvsim::demangle(l.name), expected_kernel(in, aux2));
            EXPECT_EQ(l.grid.x, unsigned(4100 / block_columns));
            EXPECT_EQ(l.grid.y, 1u);
            EXPECT_EQ(l.grid.z, 1u);
            EXPECT_EQ(l.block.x, unsigned(in.threads));
            EXPECT_EQ(l.block.y, 1u);
            EXPECT_EQ(l.block.z, 1u);
            // Four bytes for each of threads / 32 groups, per batch entry and block column. 4-bit
            // per channel at batch 4 gives 4 x 8 x 4 x 16 = 2048, the largest of the table and
            // exactly the limit checked next; 4-bit per channel at batch 1 gives 4 x 6 x 1 x 4 =
            // 96.
            EXPECT_EQ(l.sharedMem, size_t(4) * (in.threads / 32) * in.batch * block_columns);
            EXPECT_LE(l.sharedMem, 2048u);
            EXPECT_EQ(l.stream, reinterpret_cast<cudaStream_t>(0x77));

            // Nine arguments, 64 bytes, exactly the record's values.
            ASSERT_EQ(l.paramSizes, (std::vector<size_t>{8, 8, 8, 8, 8, 8, 8, 4, 4}));
            ASSERT_EQ(l.params.size(), 64u);
            EXPECT_EQ(l.paramAs<const void*>(0), p.weight);
            EXPECT_EQ(l.paramAs<const void*>(1), p.weight_scales);
            // The slots follow the kernel signature, not the numbering of the vectors: vector 1
            // comes before the input, vectors 2 and 3 after it.
            EXPECT_EQ(l.paramAs<const void*>(2), p.aux_vector_1);
            EXPECT_EQ(l.paramAs<const void*>(3), p.input);
            EXPECT_EQ(l.paramAs<const void*>(4), p.aux_vector_2);
            EXPECT_EQ(l.paramAs<const void*>(5), p.aux_vector_3);
            EXPECT_EQ(l.paramAs<const void*>(6), p.output);
            EXPECT_EQ(l.paramAs<int>(7), 4100);
            EXPECT_EQ(l.paramAs<int>(8), 2048);

            kernels.insert(l.name);
            fat_binaries[{in.quant_type, in.batch}].insert(l.fatBinary);
        }
    }
    EXPECT_EQ(kernels.size(), 144u);

    // One unit per width and batch, each holding exactly its 18 kernels.
    const std::vector<int> per_binary = qvsim::kernelsPerFatBinary();
    std::set<int> units;
    for (const auto& entry : fat_binaries) {
        // A set of size one means that all launches for this width and batch came from the same
        // fat binary.
        ASSERT_EQ(entry.second.size(), 1u) << "width " << entry.first.first << " batch " << entry.first.second;
        const int binary = *entry.second.begin();
        // The lower bound is tested first, because a negative index cast to size_t would become a
        // huge value and hide its cause.
        ASSERT_GE(binary, 0);
        ASSERT_LT(size_t(binary), per_binary.size());
        // 9 instances, each with and without aux2. As the launched kernels are all distinct, a
        // binary holding 18 has no kernel that this test did not reach.
        EXPECT_EQ(per_binary[binary], 18);
        units.insert(binary);
    }
    // Eight different indices for 2 widths x 4 batches, so no two combinations share a binary.
    EXPECT_EQ(units.size(), 8u);
}

TEST_F(GemvLaunchTest, OperatorRecordReachesThe8BitPerChannelInstance)
{
    // What w8_a16_gemm sends: 8-bit, per channel, identity, fp16, no optional vectors.
    for (int m = 1; m <= 4; ++m) {
        // The base record already is this configuration; only the batch varies.
        WeightOnlyParams p = base_record();
        p.m = m;
        p.n = 4096;
        qvsim::clearEvents();
        weight_only_batched_gemv_launcher(p, nullptr);
        const auto launches = qvsim::launches();
        ASSERT_EQ(launches.size(), 1u);
        const std::string name = qvsim::demangle(launches[0].name);
        EXPECT_NE(name.find("(kelvory::kernels::WeightOnlyQuantType)1, kelvory::kernels::WeightOnlyPerChannel, "
                            "kelvory::kernels::IdentityActivation, false, false, false, 2, "
                            + std::to_string(m) + ", 256>"),
                  std::string::npos)
            << name;
        // 4096 / (2 columns x interleave 2) = 1024 blocks, the same for each batch.
        EXPECT_EQ(launches[0].grid.x, 1024u);
        EXPECT_EQ(launches[0].block.x, 256u);
        // 4 bytes x 256 / 32 x 4 columns = 128 per batch entry, so 128 to 512.
        EXPECT_EQ(launches[0].sharedMem, size_t(128) * m);
    }
}

// Each case: the change from the base record, the expected message ("" for no exception),
// and whether a kernel is launched.
struct SelectionCase {
    const char* what;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*change)(WeightOnlyParams&);
    const char* message;
    bool launches;
};

// Rows that break two rules at once pin the order of the checks: the outcome must be that of the
// earlier one. Per channel, width 5 with m 9 returns silently, so the width is tested before the
// batch; group-wise, m 6 with group size 32 gives the batch message, so there the batch comes
// first. Reordering checks in the launcher therefore shows up here even if each single refusal
// still works. Null operands pass the alignment test because address 0 is a multiple of 16.
const SelectionCase kSelectionCases[] = {
    {"per channel, m 0", [](WeightOnlyParams& p) { p.m = 0; }, "Weight only cuda kernel only supported bs <= 4", false},
    {"per channel, m -1", [](WeightOnlyParams& p) { p.m = -1; }, "Weight only cuda kernel only supported bs <= 4", false},
    {"per channel, m 5, 4-bit", [](WeightOnlyParams& p) { p.m = 5; p.quant_type = 0; },
     "Weight only cuda kernel only supported bs <= 4", false},
    {"group-wise, m 0", [](WeightOnlyParams& p) { p.granularity = 1; p.group_size = 64; p.m = 0; },
     "Weight only cuda kernel only supported bs <= 4", false},
    {"granularity tested before m", [](WeightOnlyParams& p) { p.granularity = 2; p.m = 9; }, "", false},
    {"granularity -1", [](WeightOnlyParams& p) { p.granularity = -1; }, "", false},
    {"per channel width tested before m", [](WeightOnlyParams& p) { p.quant_type = 5; p.m = 9; }, "", false},
    {"per channel ignores activation and group size",
     [](WeightOnlyParams& p) { p.activation_kind = 0; p.group_size = 77; }, "", true},
    {"group-wise batch before group size",
     [](WeightOnlyParams& p) { p.granularity = 1; p.m = 6; p.group_size = 32; },
     "Weight only cuda kernel only supported bs <= 4", false},
    {"group-wise group size 256", [](WeightOnlyParams& p) { p.granularity = 1; p.group_size = 256; },
     "Only support groupwise weight only for gs=64/128", false},
    {"group-wise group size 0", [](WeightOnlyParams& p) { p.granularity = 1; p.group_size = 0; },
     "Only support groupwise weight only for gs=64/128", false},
    {"group-wise width before activation",
     [](WeightOnlyParams& p) { p.granularity = 1; p.group_size = 128; p.quant_type = 3; p.activation_kind = 0; },
     "Unknown QuantType", false},
    {"group-wise activation 1", [](WeightOnlyParams& p) { p.granularity = 1; p.group_size = 64; p.activation_kind = 1; },
     "Use unsupported activation", false},
    {"group-wise fp32 activations: nothing", [](WeightOnlyParams& p) { p.granularity = 1; p.group_size = 64; p.activation_dtype = 1; },
     "", false},
    {"per channel fp32 activations: nothing", [](WeightOnlyParams& p) { p.activation_dtype = 1; }, "", false},
    {"activation type tested before the problem",
     [](WeightOnlyParams& p) { p.activation_dtype = 1; p.n = -8; p.input = fake<__half>(0x400002); }, "", false},
    {"negative n", [](WeightOnlyParams& p) { p.n = -8; }, "Error Invalid Problem", false},
    {"negative k", [](WeightOnlyParams& p) { p.k = -1; }, "Error Invalid Problem", false},
    {"negative k, group-wise", [](WeightOnlyParams& p) { p.granularity = 1; p.group_size = 64; p.k = -64; },
     "Error Invalid Problem", false},
    {"input 8 bytes off", [](WeightOnlyParams& p) { p.input = fake<__half>(0x400008); }, "Error Misaligned Operand", false},
    {"weight 4 bytes off", [](WeightOnlyParams& p) { p.weight = fake<uint8_t>(0x100004); }, "Error Misaligned Operand", false},
    {"scales 2 bytes off", [](WeightOnlyParams& p) { p.weight_scales = fake<__half>(0x200002); },
     "Error Misaligned Operand", false},
    {"output 2 bytes off", [](WeightOnlyParams& p) { p.output = const_cast<__half*>(fake<__half>(0x700002)); },
     "Error Misaligned Operand", false},
    {"bias 2 bytes off", [](WeightOnlyParams& p) { p.aux_vector_2 = fake<__half>(0x500002); }, "Error Misaligned Operand",
     false},
    {"per channel: optional vectors 1 and 3 not read",
     [](WeightOnlyParams& p) { p.aux_vector_1 = fake<__half>(0x300002); p.aux_vector_3 = fake<__half>(0x600002); }, "",
     true},
    {"group-wise zero points 2 bytes off",
     [](WeightOnlyParams& p) { p.granularity = 1; p.group_size = 64; p.aux_vector_1 = fake<__half>(0x300002); },
     "Error Misaligned Operand", false},
    {"group-wise input factors 2 bytes off",
     [](WeightOnlyParams& p) { p.granularity = 1; p.group_size = 128; p.aux_vector_3 = fake<__half>(0x600002); },
     "Error Misaligned Operand", false},
    {"null pointers reach the kernel as they are",
     [](WeightOnlyParams& p) { p.weight = nullptr; p.weight_scales = nullptr; p.input = nullptr; p.output = nullptr; },
     "", true},
    {"k of 0 launches", [](WeightOnlyParams& p) { p.k = 0; }, "", true},
};

TEST_F(GemvLaunchTest, RefusalsInOrderAndSilentReturns)
{
    for (const SelectionCase& c : kSelectionCases) {
        SCOPED_TRACE(c.what);
        // Starts from a fresh record, so that one row's change cannot leak into the next.
        WeightOnlyParams p = base_record();
        c.change(p);
        qvsim::clearEvents();
        if (c.message[0] != '\0') {
            try {
                weight_only_batched_gemv_launcher(p, nullptr);
                // Reached only if the launcher returned normally. It records a failure and goes
                // on, so the launch checks below still run.
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        } else {
            EXPECT_NO_THROW(weight_only_batched_gemv_launcher(p, nullptr));
        }
        EXPECT_EQ(qvsim::launches().size(), c.launches ? 1u : 0u);
        // Counts attempts, including ones the runtime rejects, so 0 shows that the launcher
        // stopped before calling the runtime at all.
        EXPECT_EQ(qvsim::callCount(qvsim::Call::LaunchKernel), c.launches ? 1 : 0);
        qvsim::reset();
        qvsim::useDevice(80);
    }
}

TEST_F(GemvLaunchTest, GroupWiseFlagsFollowTheOptionalVectors)
{
    struct FlagCase {
        bool aux1, aux3;
        // In template order aux1, aux3, aux2. The last is false in each case, because the base
        // record leaves vector 2 null.
        const char* flags;
    };
    for (const FlagCase& f : {FlagCase{false, false, "false, false, false"}, FlagCase{false, true, "false, true, false"},
                              FlagCase{true, false, "true, false, false"}, FlagCase{true, true, "true, true, false"}}) {
        WeightOnlyParams p = base_record();
        p.granularity = 1;
        p.group_size = 64;
        p.m = 3;
        p.aux_vector_1 = f.aux1 ? fake<__half>(0x300000) : nullptr;
        p.aux_vector_3 = f.aux3 ? fake<__half>(0x600000) : nullptr;
        qvsim::clearEvents();
        weight_only_batched_gemv_launcher(p, nullptr);
        const auto launches = qvsim::launches();
        ASSERT_EQ(launches.size(), 1u);
        const std::string name = qvsim::demangle(launches[0].name);
        // The tail "2, 3, 128>" is columns per block, batch and threads, so the match also fixes
        // the group-wise geometry for m = 3.
        EXPECT_NE(name.find(std::string("IdentityActivation, ") + f.flags + ", 2, 3, 128>"), std::string::npos) << name;
        EXPECT_EQ(launches[0].block.x, 128u);  // group-wise batch 3: 128 threads, per channel 256
    }
}

TEST_F(GemvLaunchTest, TooFewColumnsForOneBlockLeaveTheRefusalInTheRuntime)
{
    // 4-bit per channel, batch 4: 16 columns per block, so n = 8 gives no block. The runtime
    // refuses the launch; the launcher neither reports nor clears it.
    WeightOnlyParams p = base_record();
    p.quant_type = 0;
    p.m = 4;
    // 8 / (4 columns x interleave 4) truncates to a grid of 0.
    p.n = 8;
    EXPECT_NO_THROW(weight_only_batched_gemv_launcher(p, nullptr));
    EXPECT_TRUE(qvsim::launches().empty());
    // The launch was attempted once although no event was recorded, which places the refusal in
    // the runtime rather than in the launcher.
    EXPECT_EQ(qvsim::callCount(qvsim::Call::LaunchKernel), 1);
    // cudaGetLastError also resets the error, so finding it here shows that the launcher had not
    // read it. A second call would no longer return it.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
}

TEST_F(GemvLaunchTest, AFailedLaunchIsNotReported)
{
    // Must be set before the launcher is called. The base record itself is valid, so the injected
    // error is the only reason for the launch to fail.
    qvsim::failCall(qvsim::Call::LaunchKernel, cudaErrorLaunchOutOfResources);
    WeightOnlyParams p = base_record();
    EXPECT_NO_THROW(weight_only_batched_gemv_launcher(p, nullptr));
    EXPECT_TRUE(qvsim::launches().empty());
    // The error stays with the runtime, so a caller that wants to know about a failed launch has
    // to query it after the launcher returns.
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
}

}  // namespace
