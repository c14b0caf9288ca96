/*
 * Picks a GEMM launch configuration by arithmetic on problem size, kernel occupancy and
 * multiprocessor count. Candidate tiles are crossed with pipeline depths into a list; a caller
 * pairs that list with one occupancy per entry, by index, and passes both to the estimator. The
 * estimator turns each tile into a block count, tries the split factors that pass the validity
 * check, and keeps a running best that later candidates must beat. List order therefore affects
 * the result. Nothing is kept between calls, and failures are reported by std::runtime_error.
 */
#include "cutlass_kernels/cutlass_heuristic.h"

#include <climits>
#include <stdexcept>

namespace quorvane {

namespace {

constexpr char kNoValidConfig[] = "[QV Error] Heurisitc failed to find a valid config.";

// Output tiles along one extent; the ceiling is taken in 64 bits and truncated to int.
int64_t tiles_along(int64_t const extent, int const tile)
{
    // 130 rows with a tile of 64 give (130 + 63) / 64 = 3 tiles; an extent of 0 gives 0. The tile
    // must be at least 1.
    return static_cast<int>((extent + tile - 1) / tile);
}

}  // namespace

TileShape get_cta_shape_for_config(CutlassTileConfig tile_config)
{
    switch (tile_config) {
        case CutlassTileConfig::Cta32x128x64_Warp32x32x64:
            return TileShape{32, 128};
        case CutlassTileConfig::ShapeOnly4_Cta64x128:
        case CutlassTileConfig::Cta64x128x64_Warp64x32x64:
            return TileShape{64, 128};
        case CutlassTileConfig::ShapeOnly2_Cta128x128:
        case CutlassTileConfig::ShapeOnly6_Cta128x128:
        case CutlassTileConfig::Cta128x128x64_Warp128x32x64:
            return TileShape{128, 128};
        // Undefined and SetByHeuristic have no extent and end here, so a config must be chosen
        // before its shape is asked for.
        default:
            throw std::runtime_error("[QV Error][get_grid_shape_for_config] Invalid config");
    }
}

bool is_valid_split_k_factor(int64_t const m, int64_t const n, int64_t const k, TileShape const tile_shape,
                             int const split_k_factor, size_t const workspace_bytes, bool const weight_only)
{
    // An invalid problem has no valid factor; refusing it here keeps every division below safe.
    if (m < 0 || n < 0 || k < 0 || split_k_factor < 1 || tile_shape.m < 1 || tile_shape.n < 1) {
        return false;
    }
    if (weight_only) {
        // K and each slice of it must be a multiple of 64. With k = 384, factors 1, 2, 3 and 6
        // pass, while 4 fails because its slices would be 96.
        if ((k & 63) != 0 || k % split_k_factor != 0 || (k / split_k_factor) % 64 != 0) {
            return false;
        }
    }
    // An unsplit run needs no semaphores, so it passes with an empty workspace.
    if (split_k_factor == 1) {
        return true;
    }
    // Serial split-K needs one 4-byte semaphore per output tile.
    int64_t const tiles = tiles_along(m, tile_shape.m) * tiles_along(n, tile_shape.n);
    // m = 100 and n = 4096 on 64x128 tiles make 2 * 32 = 64 output tiles, hence 256 bytes. The
    // need does not depend on the split factor.
    return workspace_bytes >= static_cast<size_t>(4 * tiles);
}

std::vector<CutlassTileConfig> get_candidate_tiles(bool const weight_only, bool const tile_2_only)
{
    // Takes precedence over weight_only.
    if (tile_2_only) {
        return {CutlassTileConfig::ShapeOnly2_Cta128x128};
    }
    if (weight_only) {
        return {CutlassTileConfig::Cta32x128x64_Warp32x32x64, CutlassTileConfig::Cta64x128x64_Warp64x32x64,
                CutlassTileConfig::Cta128x128x64_Warp128x32x64};
    }
    return {CutlassTileConfig::Cta32x128x64_Warp32x32x64, CutlassTileConfig::ShapeOnly4_Cta64x128,
            CutlassTileConfig::ShapeOnly6_Cta128x128};
}

std::vector<CutlassGemmConfig> get_candidate_configs(int sm_version, bool const weight_only, bool const tile_2_only)
{
    std::vector<CutlassTileConfig> const tiles = get_candidate_tiles(weight_only, tile_2_only);
    // Multistage pipelines need cp.async, which SM 8.0 introduced.
    int const max_stages = sm_version >= 80 ? 4 : 2;
    std::vector<CutlassGemmConfig> candidates;
    candidates.reserve(tiles.size() * static_cast<size_t>(max_stages - 1));
    for (CutlassTileConfig const tile : tiles) {
        // Depth varies fastest: from SM 80 on, each tile appears with 2, 3 and 4 stages, below
        // that with 2 only.
        for (int stages = 2; stages <= max_stages; ++stages) {
            candidates.push_back(CutlassGemmConfig{tile, SplitKKind::NonSplitK, 1, stages});
        }
    }
    return candidates;
}

CutlassGemmConfig estimate_best_config_from_occupancies(std::vector<CutlassGemmConfig> const& candidate_configs,
                                                        std::vector<int> const& occupancies, int64_t const m,
                                                        int64_t const n, int64_t const k, int64_t const /*reserved*/,
                                                        int const max_split_k_factor, size_t const workspace_bytes,
                                                        int const multiprocessor_count, int const weight_only)
{
    if (occupancies.size() != candidate_configs.size()) {
        throw std::runtime_error(
            "[QV Error][estimate_best_config_from_occupancies] occpancies and candidate configs vectors must have "
            "equal length.");
    }
    // Negative sizes and a device without multiprocessors have no configuration: refused before
    // any of the divisions below.
    if (m < 0 || n < 0 || k < 0 || multiprocessor_count < 1) {
        throw std::runtime_error(kNoValidConfig);
    }

    // Wide problems fill the device without splitting K.
    int const max_split = n < 256 * static_cast<int64_t>(multiprocessor_count) ? max_split_k_factor : 1;
    if (candidate_configs.empty()) {
        throw std::runtime_error(kNoValidConfig);
    }

    CutlassGemmConfig best;
    float score = 1.0f;
    int64_t best_waves = INT_MAX;
    int best_tile_m = 0;

    for (size_t i = 0; i < candidate_configs.size(); ++i) {
        CutlassGemmConfig const& candidate = candidate_configs[i];
        TileShape const shape = get_cta_shape_for_config(candidate.tile_config);
        // Zero occupancy would also make per_wave, the divisor below, zero.
        if (occupancies[i] == 0) {
            continue;
        }
        // Once a tile taller than the problem was chosen, still taller ones only add idle rows.
        if (best.tile_config != CutlassTileConfig::SetByHeuristic && m < best_tile_m && shape.m > best_tile_m) {
            continue;
        }
        int64_t const ctas = tiles_along(m, shape.m) * tiles_along(n, shape.n);
        int64_t const per_wave = static_cast<int64_t>(occupancies[i]) * multiprocessor_count;

        for (int s = 1; s <= max_split; ++s) {
            if (!is_valid_split_k_factor(m, n, k, shape, s, workspace_bytes, weight_only != 0)) {
                continue;
            }
            int64_t const blocks = ctas * s;
            // 256 CTAs with occupancy 2 on 108 multiprocessors fill 216 slots per wave: unsplit,
            // that is 2 waves and 2 - 256/216 = 0.81 idle; split in two, 512 blocks take 3 waves
            // with 0.63 idle, the better score.
            int64_t const waves = (blocks + per_wave - 1) / per_wave;
            // The idle fraction of the last wave, in single precision.
            float const cur = static_cast<float>(waves) - static_cast<float>(blocks) / static_cast<float>(per_wave);

            bool const better = cur < score;
            // Fewer waves may cost up to 0.1 more idle share: against a score of 0.05 at 3 waves,
            // 2 waves at 0.14 win. The score then becomes 0.14, so it can rise during the search.
            bool const fewer_waves = !better && waves < best_waves && cur < score + 0.1f;
            // On an equal score any one of a smaller split, more stages or a taller tile is
            // enough, even if the others get worse.
            bool const tie_preferred = !better && !fewer_waves && cur == score
                                       && (s < best.split_k_factor || candidate.stages > best.stages
                                           || shape.m > best_tile_m);
            if (better || fewer_waves || tie_preferred) {
                best = CutlassGemmConfig{candidate.tile_config, s > 1 ? SplitKKind::SerialSplitK : SplitKKind::NonSplitK,
                                         s, candidate.stages};
                best_tile_m = shape.m;
                best_waves = waves;
                if (!tie_preferred) {
                    score = cur;
                }
            }
        }
    }

    // Still the default when every occupancy was zero or no split factor passed, for example a
    // weight-only k that is not a multiple of 64.
    if (best.tile_config == CutlassTileConfig::SetByHeuristic) {
        throw std::runtime_error(kNoValidConfig);
    }
    return best;
}

}  // namespace quorvane
