#pragma once

// Launch configurations of the mixed-type GEMM and the heuristic that picks one per call from
// the occupancy of every candidate kernel. Pure host code: no state, nothing cached.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane {

// Tile configurations. Only the three Cta..._Warp... values have GEMM kernels; the ShapeOnly
// values exist so that the candidate lists for other arguments have a CTA extent.
enum class CutlassTileConfig : int {
    Undefined = 0,
    SetByHeuristic = 1,
    ShapeOnly2_Cta128x128 = 2,
    Cta32x128x64_Warp32x32x64 = 3,
    ShapeOnly4_Cta64x128 = 4,
    Cta64x128x64_Warp64x32x64 = 5,
    ShapeOnly6_Cta128x128 = 6,
    Cta128x128x64_Warp128x32x64 = 7
};

// Serial split-K reduces the K slices of an output tile one after another through one 4-byte
// semaphore per tile in the caller's workspace.
enum class SplitKKind : int {
    NonSplitK = 0,
    SerialSplitK = 1
};

// One launch configuration, passed by value. The defaults mean "nothing chosen yet".
struct CutlassGemmConfig {
    CutlassTileConfig tile_config = CutlassTileConfig::SetByHeuristic;
    SplitKKind split_k_kind = SplitKKind::NonSplitK;
    int split_k_factor = -1;
    int stages = -1;
};
static_assert(sizeof(CutlassGemmConfig) == 16, "four 32-bit ints");

// CTA extent along M (rows of A and C) and N (columns of C).
struct TileShape {
    int m;
    int n;
};

TileShape get_cta_shape_for_config(CutlassTileConfig tile_config);

bool is_valid_split_k_factor(int64_t const m, int64_t const n, int64_t const k, TileShape const tile_shape,
                             int const split_k_factor, size_t const workspace_bytes, bool const weight_only);

std::vector<CutlassTileConfig> get_candidate_tiles(bool const weight_only, bool const tile_2_only);

std::vector<CutlassGemmConfig> get_candidate_configs(int sm_version, bool const weight_only, bool const tile_2_only);

// Chooses the candidate and split factor whose last wave leaves the smallest fraction of the
// device's block slots idle. `reserved` is not read.
CutlassGemmConfig estimate_best_config_from_occupancies(std::vector<CutlassGemmConfig> const& candidate_configs,
                                                        std::vector<int> const& occupancies, int64_t const m,
                                                        int64_t const n, int64_t const k, int64_t const reserved,
                                                        int const max_split_k_factor, size_t const workspace_bytes,
                                                        int const multiprocessor_count, int const weight_only);

// The weight-only GEMM's choice for one call: the candidates of the SM version, the occupancy of
// each from query_occupancy(config, &occupancy), in list order, then the heuristic with at most
// seven K slices (split only if the workspace holds the semaphores).
template <typename QueryOccupancy>
CutlassGemmConfig choose_config_by_occupancy(int sm_version, int multiprocessor_count, int m, int n, int k,
                                             size_t workspace_bytes, QueryOccupancy&& query_occupancy)
{
    std::vector<CutlassGemmConfig> const candidate_configs = get_candidate_configs(sm_version, true, false);
    std::vector<int> occupancies(candidate_configs.size(), 0);
    for (size_t i = 0; i < candidate_configs.size(); ++i) {
        query_occupancy(candidate_configs[i], &occupancies[i]);
    }
    static constexpr int kMaxSplitK = 7;
    return estimate_best_config_from_occupancies(candidate_configs, occupancies, m, n, k, 1, kMaxSplitK,
                                                 workspace_bytes, multiprocessor_count, 1);
}

}  // namespace quorvane
