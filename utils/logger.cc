/*
 * Builds a thread's logger from two environment variables: QV_LOG_LEVEL names the threshold, and
 * QV_LOG_FIRST_RANK_ONLY set to ON replaces it with ERROR on devices other than 0.
 */
#include "utils/logger.h"

#include <cuda_runtime_api.h>

#include <cstdlib>
#include <cstring>

namespace quorvane {

Logger::Logger()
{
    char const* first_rank_env = std::getenv("QV_LOG_FIRST_RANK_ONLY");
    bool const first_rank_only = first_rank_env != nullptr && std::strcmp(first_rank_env, "ON") == 0;

    // Start at device 0 so that a failed query never leaves the rank test reading an unset value.
    int device = 0;
    (void)cudaGetDevice(&device);

    char const* level_env = std::getenv("QV_LOG_LEVEL");
    if (level_env == nullptr) {
        return;
    }
    std::map<std::string, Level> const name_to_level = {
        {"TRACE", TRACE}, {"DEBUG", DEBUG}, {"INFO", INFO}, {"WARNING", WARNING}, {"ERROR", ERROR}};
    // On device 1 in first-rank mode the lookup uses ERROR, so an invalid level_env passes without
    // the warning below.
    auto found = name_to_level.find(first_rank_only && device != 0 ? std::string("ERROR") : std::string(level_env));
    if (found == name_to_level.end()) {
        std::fprintf(stderr,
                     "[QV][WARNING] Invalid logger level QV_LOG_LEVEL=%s. Ignore the environment variable and use a "
                     "default logging level.\n",
                     level_env);
        return;
    }
    level = found->second;
    // Calls log() directly because getLogger() would re-enter the instance still being built. The
    // new threshold already applies, so WARNING and ERROR drop this line.
    log(INFO, "Set logger level by %s", level_names.at(level).c_str());
}

}  // namespace quorvane
