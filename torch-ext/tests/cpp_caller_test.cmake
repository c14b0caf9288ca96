# Builds a C++ caller of the module exactly as the README says, against the module installed
# into a fresh environment, and runs it twice: on the real runtime with no device visible
# (preprocess_weights needs none) and on the simulated device standing in for libcudart.so.12
# (the fused GEMM passes its checks and launches). The compile line is the README's own: the
# first ```sh block under its "### C++ callers" heading, run as it stands.
#
# Run with -DQV_PROJECT_DIR, -DQV_BUILD_DIR, -DQV_WORK_DIR, -DQV_PYTHON (the interpreter of an
# environment with torch and nvidia-cutlass), -DQV_CUDA_HOME and -DQV_SIM_CUDART.
file(REMOVE_RECURSE "${QV_WORK_DIR}")
file(MAKE_DIRECTORY "${QV_WORK_DIR}")

# Runs a command in the work folder (its arguments hold no semicolons) and keeps its output.
function(run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${QV_WORK_DIR}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

# An environment of its own whose site-packages holds the installed module beside links to the
# packages it is used with, as pip lays them out.
set(env "${QV_WORK_DIR}/env")
run("creating the environment" "${QV_PYTHON}" -m venv --without-pip "${env}")
run("reading its site-packages" "${env}/bin/python" -c
  "import sysconfig\nprint(sysconfig.get_paths()['platlib'], end='')")
set(site "${output}")
run("reading the packages' site-packages" "${QV_PYTHON}" -c
  "import os, torch\nprint(os.path.dirname(os.path.dirname(torch.__file__)), end='')")
set(packages "${output}")
foreach(package torch nvidia cutlass_library)
  file(CREATE_LINK "${packages}/${package}" "${site}/${package}" SYMBOLIC)
endforeach()
run("installing the module" "${CMAKE_COMMAND}" --install "${QV_BUILD_DIR}" --prefix "${site}")

# The README's block, read as one string (its lines hold semicolons and brackets).
file(READ "${QV_PROJECT_DIR}/README.md" readme)
string(FIND "${readme}" "\n### C++ callers\n" at)
if(at GREATER -1)
  string(SUBSTRING "${readme}" ${at} -1 readme)
  string(FIND "${readme}" "\n```sh\n" at)
endif()
if(at EQUAL -1)
  message(FATAL_ERROR "README.md has no ```sh block under \"### C++ callers\"")
endif()
math(EXPR at "${at} + 7")
string(SUBSTRING "${readme}" ${at} -1 readme)
string(FIND "${readme}" "\n```\n" at)
string(SUBSTRING "${readme}" 0 ${at} block)
file(WRITE "${QV_WORK_DIR}/build_caller.sh" "set -eu\n${block}\n")
file(COPY_FILE "${QV_PROJECT_DIR}/torch-ext/tests/cpp_caller.cc" "${QV_WORK_DIR}/caller.cc")

set(ENV{PATH} "${env}/bin:$ENV{PATH}")
set(ENV{QV_SRC} "${QV_PROJECT_DIR}")
set(ENV{CUDA_HOME} "${QV_CUDA_HOME}")
run("the README's compile line" bash "${QV_WORK_DIR}/build_caller.sh")

function(expect_lines what)
  foreach(expected IN LISTS ARGN)
    string(FIND "${output}" "${expected}\n" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${what}: no line \"${expected}\" in:\n${output}")
    endif()
  endforeach()
endfunction()

# The real runtime with no device visible: only the re-layout for an explicit SM version runs.
run("the caller without a device" env CUDA_VISIBLE_DEVICES= "${QV_WORK_DIR}/caller")
expect_lines("without a device" "preprocess_weights: ok")
if(NOT output MATCHES "\ngemm_fp16_int_bias_act: no device memory: ")
  message(FATAL_ERROR "without a device the GEMM found memory:\n${output}")
endif()

# The simulated SM 8.0 device in the real runtime's place.
run("the caller on the simulated device" env "LD_PRELOAD=${QV_SIM_CUDART}" QV_SIM_SM=80 "${QV_WORK_DIR}/caller")
expect_lines("on the simulated device" "preprocess_weights: ok" "gemm_fp16_int_bias_act: \"tanh\" refused"
  "gemm_fp16_int_bias_act: launched (cudaSuccess)")
message(STATUS "the README's compile line builds a working caller")
