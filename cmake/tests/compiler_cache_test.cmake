# A header change that only one architecture pass sees must give new machine code on a warm
# compiler cache. Run with -DQV_PROJECT_DIR, -DQV_WORK_DIR, -DQV_CUDA_COMPILER, -DQV_CUOBJDUMP.
#
# The header returns 0x1111 under __CUDA_ARCH__ < 750 and 0x4444 otherwise. Built once, it is
# moved to <= 750 and built again in a fresh build folder against the same (private) cache:
# the sm_75 image must now return 0x1111.
set(fixture "${QV_PROJECT_DIR}/cmake/tests/compiler_cache_fixture")
file(REMOVE_RECURSE "${QV_WORK_DIR}")
set(header_dir "${QV_WORK_DIR}/include")
set(ENV{CCACHE_DIR} "${QV_WORK_DIR}/ccache")
# The test's own cache: nothing of the caller's configuration may change its verdict.
unset(ENV{CCACHE_DISABLE})
unset(ENV{CCACHE_RECACHE})
unset(ENV{CCACHE_NODIRECT})

function(write_header condition)
  file(WRITE "${header_dir}/arch_value.h"
    "#pragma once\n"
    "__device__ inline int arch_value() {\n"
    "#if __CUDA_ARCH__ ${condition}\n  return 0x1111;\n#else\n  return 0x4444;\n#endif\n}\n")
endfunction()

# Builds the fixture in a new folder and returns the value the sm_75 image stores.
function(build_and_read_sm75 name out_var)
  set(build "${QV_WORK_DIR}/${name}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${fixture}" -B "${build}" -G Ninja
      "-DCMAKE_CUDA_COMPILER=${QV_CUDA_COMPILER}" "-DQV_PROJECT_DIR=${QV_PROJECT_DIR}"
      "-DQV_PROBE_HEADER_DIR=${header_dir}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring the fixture failed:\n${log}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${build}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building the fixture failed:\n${log}")
  endif()
  file(GLOB_RECURSE object "${build}/*arch_probe.cu.o")
  execute_process(COMMAND "${QV_CUOBJDUMP}" -sass -arch sm_75 ${object}
    RESULT_VARIABLE rc OUTPUT_VARIABLE sass ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cuobjdump failed on ${object}: ${err}")
  endif()
  if(sass MATCHES "0x1111")
    set(${out_var} 0x1111 PARENT_SCOPE)
  elseif(sass MATCHES "0x4444")
    set(${out_var} 0x4444 PARENT_SCOPE)
  else()
    message(FATAL_ERROR "neither value in the sm_75 image:\n${sass}")
  endif()
endfunction()

write_header("< 750")
build_and_read_sm75(first value)
if(NOT value STREQUAL "0x4444")
  message(FATAL_ERROR "sm_75 under '< 750' returns ${value}, expected 0x4444")
endif()
write_header("<= 750")
build_and_read_sm75(second value)
if(NOT value STREQUAL "0x1111")
  message(FATAL_ERROR "stale machine code from the compiler cache: after the header moved to "
    "'<= 750' the sm_75 image still returns ${value}, expected 0x1111")
endif()
message(STATUS "sm_75 follows the header on a warm cache")
