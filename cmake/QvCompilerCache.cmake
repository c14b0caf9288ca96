# The compiler cache for every build of the project (make, CTest, pip).
#
# ccache's default mode hashes the compiler's preprocessed output. For nvcc with several
# -gencode targets that output reflects one architecture pass only, so a header change that
# only another pass's __CUDA_ARCH__ branch sees is a cache hit, and stale machine code comes
# back. Depend mode hashes every header that the dependency file (-MD -MF, which CMake passes
# to nvcc and g++) names, by content, whatever pass reads it.
find_program(QV_CCACHE ccache)
if(QV_CCACHE)
  set(QV_COMPILER_LAUNCHER "${CMAKE_COMMAND}" -E env CCACHE_DEPEND=1 "${QV_CCACHE}")
  set(CMAKE_C_COMPILER_LAUNCHER ${QV_COMPILER_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QV_COMPILER_LAUNCHER})
  set(CMAKE_CUDA_COMPILER_LAUNCHER ${QV_COMPILER_LAUNCHER})
endif()
