# Two entry points: `make demo` (the main job) and `make test` (all tests). Both run the
# project's own set-up first, which installs everything under $(QV_CACHE_DIR).
SHELL := /bin/bash
QV_CACHE_DIR ?= $(HOME)/.cache/qvexl
VENV := $(QV_CACHE_DIR)/venv
QV_CUDA_HOME := $(QV_CACHE_DIR)/cuda-12.4
BUILD_DIR ?= build
SAN_BUILD_DIR ?= build-sanitize
JOBS ?= $(shell nproc)
# Local iteration only: e.g. make test QV_CUDA_ARCHS="80"
QV_CUDA_ARCHS ?= 70;75;80;86;90

export QV_CACHE_DIR
export CCACHE_DIR ?= $(QV_CACHE_DIR)/ccache
export CCACHE_MAXSIZE ?= 20G
# Paths inside the clone are hashed relative to it, so a fresh clone anywhere reuses the cache.
export CCACHE_BASEDIR ?= $(CURDIR)
export PATH := $(QV_CUDA_HOME)/bin:$(VENV)/bin:$(PATH)
export CUDA_HOME := $(QV_CUDA_HOME)
export CUDACXX := $(QV_CUDA_HOME)/bin/nvcc

CMAKE_ARGS = -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE=$(VENV)/bin/python \
  -DCMAKE_CUDA_COMPILER=$(QV_CUDA_HOME)/bin/nvcc \
  -DCUDAToolkit_ROOT=$(QV_CUDA_HOME) \
  "-DQV_CUDA_ARCHS=$(QV_CUDA_ARCHS)"

.PHONY: setup configure build test test-cpp test-python test-sanitize demo clean

setup:
	@bash tools/setup.sh

configure: setup
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@$(MAKE) --no-print-directory test-cpp test-sanitize test-python

test-cpp:
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-python:
	@QV_BUILD_DIR=$(abspath $(BUILD_DIR)) $(VENV)/bin/python -m pytest -q tests/python

# The host library and its host-only tests under AddressSanitizer and UBSan.
test-sanitize: setup
	@cmake -S . -B $(SAN_BUILD_DIR) $(CMAKE_ARGS) -DQV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(SAN_BUILD_DIR) -j $(JOBS) --target qv_host_tests
	@ctest --test-dir $(SAN_BUILD_DIR) --output-on-failure -j $(JOBS) -L host

demo: setup
	@$(VENV)/bin/pip install -q --no-build-isolation . \
	  -Ccmake.define.QV_BUILD_TESTS=OFF "-Ccmake.define.QV_CUDA_ARCHS=$(QV_CUDA_ARCHS)" \
	  -Cbuild-dir=$(BUILD_DIR)/wheel
	@$(VENV)/bin/python demo/demo.py

clean:
	rm -rf $(BUILD_DIR) $(SAN_BUILD_DIR)
