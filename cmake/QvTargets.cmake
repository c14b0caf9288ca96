# The project's libraries:
#   qv_host   host-only C++ code with no device code and no kernel references (logger,
#             failure helpers, quantizer and layout, heuristic): a static library that the
#             sanitizer build tests on its own
#   qv_gemm   GEMM runner, dispatch, launchers and kernel-instance units (cutlass_kernels/fpA_intB_gemm)
#   qv_gemv   batched GEMV launcher and kernel units (weight_only_gemv)
#   qv_ops    torch-free operator logic (cutlass_kernels)
# The module and its simulated-device test twin are made in torch-ext/ from these.

add_library(qv_host STATIC)
target_include_directories(qv_host PUBLIC "${PROJECT_SOURCE_DIR}")
target_link_libraries(qv_host PUBLIC qv_cuda_headers)

set(QV_WARNINGS -Wall -Wextra -Wno-unused-parameter)
target_compile_options(qv_host PRIVATE ${QV_WARNINGS})

if(QV_SANITIZE)
  set(QV_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_compile_options(qv_host PUBLIC ${QV_SANITIZER_FLAGS})
  target_link_options(qv_host PUBLIC ${QV_SANITIZER_FLAGS})
endif()

# qv_add_test(NAME [HOST] SOURCES ... [LIBS ...]): a GoogleTest executable registered with
# CTest. It links the simulated CUDA device in place of the CUDA runtime. HOST marks a test
# of qv_host alone: it gets the label "host" and joins qv_host_tests, the sanitizer build's set.
add_custom_target(qv_host_tests)
function(qv_add_test name)
  cmake_parse_arguments(ARG "HOST" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qv_sim GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  if(ARG_HOST)
    set_tests_properties(${name} PROPERTIES LABELS host)
    add_dependencies(qv_host_tests ${name})
  endif()
endfunction()
