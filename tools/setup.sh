#!/usr/bin/env bash
# One idempotent set-up step: a Python environment with PyTorch 2.6 (CUDA 12 build),
# a CUDA 12.4 toolkit unpacked from Debian's archive, CUTLASS headers and a compiler
# cache, all under a cache folder outside the clone. A second run downloads nothing.
set -euo pipefail

CACHE=${QV_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/qvexl}
VENV=$CACHE/venv
CUDA_HOME_DIR=$CACHE/cuda-12.4
CUTLASS_VERSION=4.2.0.0
TORCH_SPEC='torch==2.6.*'
mkdir -p "$CACHE"

log() { printf '[setup] %s\n' "$*" >&2; }

# --- compiler cache and build tools from Debian (the machine's own release) ---
if ! command -v ccache >/dev/null 2>&1; then
  log "installing ccache"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ccache >/dev/null
fi

# --- Python environment ---
if [ ! -x "$VENV/bin/python" ]; then
  log "creating $VENV"
  python3 -m venv "$VENV"
fi
py_stamp=$VENV/.qv-python-ready-$CUTLASS_VERSION
if [ ! -f "$py_stamp" ]; then
  log "installing PyTorch, CUTLASS headers and test tools"
  "$VENV/bin/pip" install -q "$TORCH_SPEC" numpy pytest 'scikit-build-core>=0.10' ninja 'cmake>=3.26,<4'
  "$VENV/bin/pip" install -q --no-deps "nvidia-cutlass==$CUTLASS_VERSION"
  touch "$py_stamp"
fi

# --- CUDA 12.4 toolkit: Debian trixie's packages, unpacked privately ---
# CUDA 13 dropped compute capability 7.0, so the machine's nvcc cannot serve.
# Nothing here touches the system's apt sources, status or packages.
if [ ! -x "$CUDA_HOME_DIR/bin/nvcc" ]; then
  log "fetching the CUDA 12.4 toolkit"
  apt_dir=$CACHE/apt
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir"/{lists/partial,cache/archives/partial,preferences.d,sources.d,debs,root}
  : > "$apt_dir/status"
  # Reuse the mirror the system already trusts; only the suite differs.
  mirror=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\/debian\)[[:space:]]*$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)
  if [ -z "$mirror" ]; then
    mirror=$(sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\/debian\)[[:space:]].*/\2/p' /etc/apt/sources.list 2>/dev/null | head -n1)
  fi
  [ -n "$mirror" ] || { log "no Debian mirror found in the system's apt sources"; exit 1; }
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main non-free" > "$apt_dir/sources.list"
  apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.d"
    -o "Dir::Etc::Preferences=$apt_dir/preferences"
    -o "Dir::Etc::PreferencesParts=$apt_dir/preferences.d"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::State::status=$apt_dir/status"
    -o "Dir::Cache=$apt_dir/cache"
    -o "APT::Sandbox::User=root"
    -o "APT::Architecture=amd64"
  )
  apt-get -qq "${apt_opts[@]}" update
  (cd "$apt_dir/debs" && apt-get -qq "${apt_opts[@]}" download \
      nvidia-cuda-toolkit nvidia-cuda-dev libnvvm4 libcudart12 libcu++-dev libcub-dev libthrust-dev)
  for deb in "$apt_dir"/debs/*.deb; do dpkg -x "$deb" "$apt_dir/root"; done

  stage=$CUDA_HOME_DIR.partial
  rm -rf "$stage"
  mkdir -p "$stage/bin" "$stage/nvvm"
  r=$apt_dir/root
  cp "$r/usr/lib/nvidia-cuda-toolkit/bin/nvcc" "$r/usr/lib/nvidia-cuda-toolkit/bin/cicc" "$stage/bin/"
  cp -r "$r/usr/lib/nvidia-cuda-toolkit/bin/crt" "$stage/bin/"
  for tool in cudafe++ ptxas fatbinary nvlink cuobjdump nvdisasm nvprune bin2c cu++filt; do
    cp "$r/usr/bin/$tool" "$stage/bin/"
  done
  cat > "$stage/bin/nvcc.profile" <<'PROFILE'

TOP              = $(_HERE_)/..

NVVMIR_LIBRARY_DIR = $(TOP)/nvvm/libdevice

LD_LIBRARY_PATH += $(TOP)/lib64:
PATH            += $(_HERE_):

INCLUDES        +=  "-I$(TOP)/include" $(_SPACE_)

LIBRARIES        =+ $(_SPACE_) "-L$(TOP)/lib64"

CUDAFE_FLAGS    +=
PTXAS_FLAGS     +=
PROFILE
  cp -r "$r/usr/lib/nvidia-cuda-toolkit/libdevice" "$stage/nvvm/libdevice"
  cp -r "$r/usr/include" "$stage/include"
  cp -r "$r/usr/lib/x86_64-linux-gnu" "$stage/lib64"
  rm -rf "$CUDA_HOME_DIR"
  mv "$stage" "$CUDA_HOME_DIR"
  rm -rf "$apt_dir/root" "$apt_dir/debs"
fi

log "ready: venv=$VENV cuda=$CUDA_HOME_DIR"
