# PyTorch, CUTLASS headers and the CUDA toolkit's headers, all from the project's set-up.

find_package(Python 3.9 REQUIRED COMPONENTS Interpreter Development.SABIModule)
find_package(CUDAToolkit REQUIRED)

execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import os, torch; print(os.path.dirname(torch.__file__)); print(int(torch._C._GLIBCXX_USE_CXX11_ABI))"
  OUTPUT_VARIABLE _qv_torch_info OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _qv_torch_rc)
if(NOT _qv_torch_rc EQUAL 0)
  message(FATAL_ERROR "PyTorch is not importable from ${Python_EXECUTABLE}")
endif()
string(REPLACE "\n" ";" _qv_torch_info "${_qv_torch_info}")
list(GET _qv_torch_info 0 QV_TORCH_DIR)
list(GET _qv_torch_info 1 QV_TORCH_CXX11_ABI)

execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import os, cutlass_library; print(os.path.join(os.path.dirname(cutlass_library.__file__), 'source', 'include'))"
  OUTPUT_VARIABLE QV_CUTLASS_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _qv_cutlass_rc)
if(NOT _qv_cutlass_rc EQUAL 0 OR NOT EXISTS "${QV_CUTLASS_INCLUDE}/cutlass/cutlass.h")
  message(FATAL_ERROR "CUTLASS headers not found (install nvidia-cutlass)")
endif()

# Every object of the module shares PyTorch's C++ ABI, tests and GoogleTest included.
add_compile_definitions(_GLIBCXX_USE_CXX11_ABI=${QV_TORCH_CXX11_ABI})

add_library(qv_cuda_headers INTERFACE)
target_include_directories(qv_cuda_headers SYSTEM INTERFACE ${CUDAToolkit_INCLUDE_DIRS})

add_library(qv_cutlass INTERFACE)
target_include_directories(qv_cutlass SYSTEM INTERFACE "${QV_CUTLASS_INCLUDE}")
target_include_directories(qv_cutlass INTERFACE "${PROJECT_SOURCE_DIR}/cutlass_extensions/include")
target_compile_options(qv_cutlass INTERFACE
  $<$<COMPILE_LANGUAGE:CUDA>:--expt-relaxed-constexpr>)

add_library(qv_torch INTERFACE)
target_include_directories(qv_torch SYSTEM INTERFACE
  "${QV_TORCH_DIR}/include" "${QV_TORCH_DIR}/include/torch/csrc/api/include")
foreach(lib c10 torch_cpu torch c10_cuda torch_cuda)
  target_link_libraries(qv_torch INTERFACE "${QV_TORCH_DIR}/lib/lib${lib}.so")
endforeach()

# The real CUDA runtime, linked shared so the module uses the one PyTorch loaded.
add_library(qv_cudart INTERFACE)
target_link_libraries(qv_cudart INTERFACE CUDA::cudart)

if(QV_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  if(EXISTS /usr/src/googletest/CMakeLists.txt)
    add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
  else()
    message(FATAL_ERROR "GoogleTest sources not found in /usr/src/googletest")
  endif()
endif()
