/*
 * Checks how tile, pipeline depth and split factor are chosen for a GEMM, from the small helpers
 * up to the final choice. Candidates from get_candidate_configs are paired by index with
 * occupancies and passed to estimate_best_config_from_occupancies, which chooseSm80 wraps with the
 * SM 80 arguments. Expected choices are written as (tile, kind, split, stages) and compared by
 * expectChoice. Refused input is compared by its message, obtained through messageOf.
 */
#include "cutlass_kernels/cutlass_heuristic.h"
#include "cutlass_kernels/tests/gemm_test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using quorvane::CutlassGemmConfig;
using quorvane::CutlassTileConfig;
using quorvane::SplitKKind;
using quorvane::TileShape;
using qv_gemm_test::messageOf;

// The messages are compared whole, so a change of wording or spelling in the library has to be
// made here too.
constexpr char kInvalidConfig[] = "[QV Error][get_grid_shape_for_config] Invalid config";
constexpr char kNoValidConfig[] = "[QV Error] Heurisitc failed to find a valid config.";
constexpr char kLengthMismatch[] =
    "[QV Error][estimate_best_config_from_occupancies] occpancies and candidate configs vectors must have equal "
    "length.";

CutlassTileConfig tile(int value)
{
    return static_cast<CutlassTileConfig>(value);
}

// (tile, stages) pairs, the way candidates are usually written down.
std::vector<std::pair<int, int>> tilesAndStages(std::vector<CutlassGemmConfig> const& configs)
{
    std::vector<std::pair<int, int>> out;
    for (CutlassGemmConfig const& c : configs) {
        // The returned pair drops the split fields, so they are checked here: a candidate starts
        // out unsplit, with factor 1.
        EXPECT_EQ(c.split_k_kind, SplitKKind::NonSplitK);
        EXPECT_EQ(c.split_k_factor, 1);
        out.emplace_back(static_cast<int>(c.tile_config), c.stages);
    }
    return out;
}

struct Choice {
    int tile;
    SplitKKind kind;
    int split;
    int stages;
};

void expectChoice(CutlassGemmConfig const& got, Choice const& want)
{
    EXPECT_EQ(static_cast<int>(got.tile_config), want.tile);
    EXPECT_EQ(got.split_k_kind, want.kind);
    EXPECT_EQ(got.split_k_factor, want.split);
    EXPECT_EQ(got.stages, want.stages);
}

TEST(CutlassHeuristic, DefaultConfigMeansNothingChosen)
{
    CutlassGemmConfig const c;
    // Tile 1 has no CTA shape and -1 is no usable split or stage count, so an unfilled config
    // cannot pass for a candidate.
    expectChoice(c, {1, SplitKKind::NonSplitK, -1, -1});
}

TEST(CutlassHeuristic, CtaShapeOfEveryTileConfig)
{
    struct Case {
        int config;
        int m;
        int n;
    };
    // Shapes do not identify a config: 4 and 5 share 64 x 128, and 2, 6 and 7 share 128 x 128.
    for (Case const c : std::vector<Case>{{2, 128, 128}, {3, 32, 128}, {4, 64, 128}, {5, 64, 128}, {6, 128, 128},
                                          {7, 128, 128}}) {
        SCOPED_TRACE(c.config);
        TileShape const shape = quorvane::get_cta_shape_for_config(tile(c.config));
        EXPECT_EQ(shape.m, c.m);
        EXPECT_EQ(shape.n, c.n);
    }
    for (int const bad : {0, 1, 8, -1, INT_MAX}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(messageOf([&] { quorvane::get_cta_shape_for_config(tile(bad)); }), kInvalidConfig);
    }
}

TEST(CutlassHeuristic, SplitKFactorValidity)
{
    struct Case {
        int64_t m, n, k;
        TileShape shape;
        int factor;
        size_t workspace;
        bool weight_only;
        bool valid;
    };
    constexpr size_t kMiB = 1 << 20;
    // Under weight_only, k must divide by the factor into whole multiples of 64: 4096 / 4 = 1024
    // passes, 4096 / 3 is not even whole. A real split also needs workspace, with m and n rounded
    // up to tiles, so a 1 x 1 output still takes 4 bytes. Factor 1 passes with 0 bytes.
    std::vector<Case> const cases = {
        // k = 4096 splits into slices that stay multiples of 64.
        {256, 4096, 4096, {64, 128}, 1, kMiB, true, true},
        {256, 4096, 4096, {64, 128}, 2, kMiB, true, true},
        {256, 4096, 4096, {64, 128}, 4, kMiB, true, true},
        {256, 4096, 4096, {64, 128}, 3, kMiB, true, false},
        {256, 4096, 4096, {64, 128}, 5, kMiB, true, false},
        {256, 4096, 4096, {64, 128}, 6, kMiB, true, false},
        {256, 4096, 4096, {64, 128}, 7, kMiB, true, false},
        // 192 / 2 = 96 is not a multiple of 64; 192 / 3 = 64 is.
        {256, 4096, 192, {64, 128}, 2, kMiB, true, false},
        {256, 4096, 192, {64, 128}, 3, kMiB, true, true},
        // k not a multiple of 64 has no factor at all under weight_only ...
        {256, 4096, 4000, {64, 128}, 1, kMiB, true, false},
        {256, 4096, 4000, {64, 128}, 2, kMiB, true, false},
        // ... and is not looked at without it.
        {256, 4096, 4000, {64, 128}, 1, 0, false, true},
        {256, 4096, 4001, {64, 128}, 3, kMiB, false, true},
        // One semaphore of 4 bytes per output tile: 4 x 4 x 32 = 512 bytes.
        {256, 4096, 4096, {64, 128}, 2, 512, true, true},
        {256, 4096, 4096, {64, 128}, 2, 511, true, false},
        {256, 4096, 4096, {64, 128}, 2, 0, true, false},
        {1, 1, 4096, {64, 128}, 2, 3, true, false},
        {1, 1, 4096, {64, 128}, 2, 4, true, true},
        // No output tile needs no workspace.
        {0, 4096, 4096, {64, 128}, 2, 0, true, true},
        // Invalid problems and factors are refused outright.
        {-1, 4096, 4096, {64, 128}, 1, kMiB, true, false},
        {256, -128, 4096, {64, 128}, 1, kMiB, false, false},
        {256, 4096, -64, {64, 128}, 1, kMiB, true, false},
        {256, 4096, 4096, {64, 128}, 0, kMiB, true, false},
        {256, 4096, 4096, {64, 128}, -2, kMiB, false, false},
        {256, 4096, 4096, {0, 128}, 2, kMiB, false, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        Case const& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        EXPECT_EQ(quorvane::is_valid_split_k_factor(c.m, c.n, c.k, c.shape, c.factor, c.workspace, c.weight_only),
                  c.valid);
    }
}

TEST(CutlassHeuristic, CandidateLists)
{
    using List = std::vector<std::pair<int, int>>;
    // The order matters as much as the content: occupancies are matched to candidates by index,
    // and ties are settled along the list.
    List const sm80 = {{3, 2}, {3, 3}, {3, 4}, {5, 2}, {5, 3}, {5, 4}, {7, 2}, {7, 3}, {7, 4}};
    EXPECT_EQ(tilesAndStages(quorvane::get_candidate_configs(80, true, false)), sm80);
    EXPECT_EQ(tilesAndStages(quorvane::get_candidate_configs(86, true, false)), sm80);
    EXPECT_EQ(tilesAndStages(quorvane::get_candidate_configs(90, true, false)), sm80);
    // Below 80 just the two-stage pipelines remain; 79 pins the edge of that rule.
    EXPECT_EQ(tilesAndStages(quorvane::get_candidate_configs(75, true, false)), (List{{3, 2}, {5, 2}, {7, 2}}));
    EXPECT_EQ(tilesAndStages(quorvane::get_candidate_configs(70, true, false)), (List{{3, 2}, {5, 2}, {7, 2}}));
    EXPECT_EQ(tilesAndStages(quorvane::get_candidate_configs(79, true, false)), (List{{3, 2}, {5, 2}, {7, 2}}));
    // Clearing the second flag swaps tiles 5 and 7 for 4 and 6, which have the same shapes.
    EXPECT_EQ(tilesAndStages(quorvane::get_candidate_configs(80, false, false)),
              (List{{3, 2}, {3, 3}, {3, 4}, {4, 2}, {4, 3}, {4, 4}, {6, 2}, {6, 3}, {6, 4}}));
    // The third flag overrides the second: tile 2 stands alone whether the second is true or
    // false, while the architecture still limits the stages.
    EXPECT_EQ(tilesAndStages(quorvane::get_candidate_configs(80, true, true)), (List{{2, 2}, {2, 3}, {2, 4}}));
    EXPECT_EQ(tilesAndStages(quorvane::get_candidate_configs(75, false, true)), (List{{2, 2}}));
}

// The choice for the system's arguments: max split 7, weight_only, candidates of SM 80.
CutlassGemmConfig chooseSm80(std::vector<int> const& occupancies, int64_t m, int64_t n, int64_t k,
                             size_t workspace_bytes, int multiprocessor_count = 108, size_t candidates = 9)
{
    // candidates must not exceed 9: resize would append default configs, and the copy below would
    // run past the nine occupancies that callers pass. Both lists are cut to the same prefix
    // because unequal lengths are refused.
    std::vector<CutlassGemmConfig> configs = quorvane::get_candidate_configs(80, true, false);
    configs.resize(candidates);
    std::vector<int> occ(occupancies.begin(), occupancies.begin() + static_cast<long>(candidates));
    return quorvane::estimate_best_config_from_occupancies(configs, occ, m, n, k, 1, 7, workspace_bytes,
                                                           multiprocessor_count, 1);
}

TEST(CutlassHeuristic, WorkedExamples)
{
    struct Case {
        char const* name;
        std::vector<int> occupancies;
        int64_t m, n, k;
        size_t workspace;
        size_t candidates;  // prefix of the candidate list, to see the choice evolve
        Choice want;
    };
    // Entries 0 to 2 belong to tile 3 with 2, 3 and 4 stages, 3 to 5 to tile 5, 6 to 8 to tile 7.
    // On 108 multiprocessors an occupancy of 3 gives 324 block slots per wave.
    std::vector<int> const small = {4, 3, 2, 3, 2, 1, 2, 1, 1};
    std::vector<int> const wide = {2, 3, 2, 4, 4, 3, 3, 3, 2};
    // For m256, tile 3 has 8 x 32 = 256 blocks: 432 slots leave 41% idle, 324 leave 21%, and 216
    // need a second wave, so 3 stages win. With workspace, tile 5 has 4 x 32 = 128 blocks, doubled
    // by the split to the same 256 over 324. In the wide rows tile 3 has 14 x 48 = 672 blocks, 3.1
    // waves of 216 slots or 2.1 of 324; tile 7 ends with 192 blocks in 216 slots.
    std::vector<Case> const cases = {
        // Tile 3 wins with each deeper pipeline; taller tiles are skipped for m = 16.
        {"m16", small, 16, 4096, 4096, 0, 9, {3, SplitKKind::NonSplitK, 1, 4}},
        {"m256", small, 256, 4096, 4096, 0, 9, {3, SplitKKind::NonSplitK, 1, 3}},
        // (5, 2) at s = 2 ties (3, 3) exactly and wins by its taller tile.
        {"m256 split", small, 256, 4096, 4096, 1 << 20, 9, {5, SplitKKind::SerialSplitK, 2, 2}},
        // Rule (b): fewer waves win with a worse score, then rule (a) takes it back.
        {"fewer waves", wide, 448, 6144, 4096, 0, 2, {3, SplitKKind::NonSplitK, 1, 3}},
        {"better score", wide, 448, 6144, 4096, 0, 3, {3, SplitKKind::NonSplitK, 1, 4}},
        {"taller tile", wide, 448, 6144, 4096, 0, 4, {5, SplitKKind::NonSplitK, 1, 2}},
        {"tie deeper pipeline", wide, 448, 6144, 4096, 0, 5, {5, SplitKKind::NonSplitK, 1, 3}},
        {"wide", wide, 448, 6144, 4096, 0, 9, {7, SplitKKind::NonSplitK, 1, 4}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        expectChoice(chooseSm80(c.occupancies, c.m, c.n, c.k, c.workspace, 108, c.candidates), c.want);
    }
}

TEST(CutlassHeuristic, NoWorkspaceNeverSplits)
{
    std::vector<std::vector<int>> const occupancy_sets = {
        {4, 3, 2, 3, 2, 1, 2, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {8, 8, 8, 4, 4, 4, 2, 2, 2}, {0, 0, 1, 0, 0, 0, 0, 0, 1}};
    for (auto const& occ : occupancy_sets) {
        for (int64_t const m : {1, 16, 100, 256, 1000, 4096}) {
            for (int64_t const n : {128, 1024, 4096}) {
                // Both sizes are below the 4 bytes that even a single output tile needs, so
                // factors 2 and 4, which k = 4096 would otherwise allow, drop out and factor 1
                // stays.
                for (size_t const workspace : {size_t(0), size_t(3)}) {
                    CutlassGemmConfig const c = chooseSm80(occ, m, n, 4096, workspace);
                    EXPECT_EQ(c.split_k_factor, 1) << m << " x " << n;
                    EXPECT_EQ(c.split_k_kind, SplitKKind::NonSplitK) << m << " x " << n;
                }
            }
        }
    }
}

TEST(CutlassHeuristic, SplitOnlyBelowWidthLimit)
{
    // k = 64 x 420 admits every factor up to 7; with ample workspace splitting fills idle slots
    // until n reaches 256 x the multiprocessor count.
    std::vector<int> const occ(9, 3);
    // 27647 is one below 256 x 108, and both widths round up to 216 tiles of 128, so just the
    // limit separates the two calls. Unsplit, 216 blocks fill two thirds of 324 slots; three
    // slices make 648 blocks, exactly two waves.
    CutlassGemmConfig const narrow = chooseSm80(occ, 32, 27647, 26880, 1 << 30);
    EXPECT_GT(narrow.split_k_factor, 1);
    EXPECT_EQ(narrow.split_k_kind, SplitKKind::SerialSplitK);
    CutlassGemmConfig const wide = chooseSm80(occ, 32, 27648, 26880, 1 << 30);
    EXPECT_EQ(wide.split_k_factor, 1);
    EXPECT_EQ(wide.split_k_kind, SplitKKind::NonSplitK);
}

TEST(CutlassHeuristic, Refusals)
{
    auto const sm80 = quorvane::get_candidate_configs(80, true, false);
    auto choose = [](std::vector<CutlassGemmConfig> const& configs, std::vector<int> const& occ, int64_t m,
                     int64_t n, int64_t k, int max_split = 7, int sms = 108) {
        // Capturing by value copies the vectors into the closure. References would point at
        // temporaries of the table below, gone by the time the loop runs the call.
        return [=] { quorvane::estimate_best_config_from_occupancies(configs, occ, m, n, k, 1, max_split, 0, sms, 1); };
    };
    std::vector<int> const ones(9, 1);
    // The placeholder's occupancy is 0, yet the invalid config message is expected: the shape is
    // looked up before a zero occupancy can exclude the candidate.
    std::vector<CutlassGemmConfig> with_placeholder = sm80;
    with_placeholder.insert(with_placeholder.begin() + 1, CutlassGemmConfig{});  // tile 1, occupancy 0 below
    std::vector<int> occ_placeholder(10, 1);
    occ_placeholder[1] = 0;

    struct Case {
        char const* name;
        std::function<void()> call;
        char const* message;
    };
    // Workspace is 0 throughout, so factor 1 is the sole way to succeed; a maximum split below 1,
    // or k = 4000 = 62.5 x 64, rules that out too. Two empty lists have equal lengths and get past
    // the length check.
    std::vector<Case> const cases = {
        {"lengths 9 and 8", choose(sm80, std::vector<int>(8, 1), 16, 4096, 4096), kLengthMismatch},
        {"both empty", choose({}, {}, 16, 4096, 4096), kNoValidConfig},
        {"all occupancies 0", choose(sm80, std::vector<int>(9, 0), 16, 4096, 4096), kNoValidConfig},
        {"k not a multiple of 64", choose(sm80, ones, 16, 4096, 4000), kNoValidConfig},
        {"max split 0", choose(sm80, ones, 16, 4096, 4096, 0), kNoValidConfig},
        {"max split -1", choose(sm80, ones, 16, 4096, 4096, -1), kNoValidConfig},
        {"tile without shape, occupancy 0", choose(with_placeholder, occ_placeholder, 16, 4096, 4096), kInvalidConfig},
        {"negative m", choose(sm80, ones, -16, 4096, 4096), kNoValidConfig},
        {"negative n", choose(sm80, ones, 16, -4096, 4096), kNoValidConfig},
        {"negative k", choose(sm80, ones, 16, 4096, -64), kNoValidConfig},
        {"no multiprocessors", choose(sm80, ones, 16, 4096, 4096, 7, 0), kNoValidConfig},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageOf(c.call), c.message);
    }
}

TEST(CutlassHeuristic, DeterministicAndEmptyProblem)
{
    std::vector<int> const occ = {4, 3, 2, 3, 2, 1, 2, 1, 1};
    // 300 and 5000 are not multiples of a tile side, and 1 MiB leaves room for splits, so the
    // repeated call covers rounding and splitting as well.
    CutlassGemmConfig const a = chooseSm80(occ, 300, 5000, 4096, 1 << 20);
    CutlassGemmConfig const b = chooseSm80(occ, 300, 5000, 4096, 1 << 20);
    EXPECT_EQ(a.tile_config, b.tile_config);
    EXPECT_EQ(a.split_k_factor, b.split_k_factor);
    EXPECT_EQ(a.stages, b.stages);
    // m = 0 has no blocks: every pair scores 0, the ties go to the deepest pipeline of the
    // first tile, and taller tiles are skipped.
    expectChoice(chooseSm80(occ, 0, 4096, 4096, 0), {3, SplitKKind::NonSplitK, 1, 4});
}

}  // namespace
