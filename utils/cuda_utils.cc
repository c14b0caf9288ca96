/*
 * Joins message, file and line into the text of a failed assertion and throws it.
 */
#include "utils/cuda_utils.h"

namespace quorvane {

void throwRuntimeError(const char* const file, int const line, std::string const& info)
{
    throw std::runtime_error(std::string("[QV][ERROR] ") + info + " Assertion fail: " + file + ":"
                             + std::to_string(line) + " \n");
}

}  // namespace quorvane
