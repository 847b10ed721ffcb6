#!/usr/bin/env bash
# Installs what building and testing ombrik needs: Debian's OpenBLAS and GoogleTest, a virtual
# environment in .venv, and the module built from this checkout into it.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
pkg-config --exists openblas 2>/dev/null || need+=(libopenblas-dev)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
command -v pkg-config >/dev/null || need+=(pkg-config)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}"
fi

python=${PYTHON:-python3}
[ -x .venv/bin/python ] || "$python" -m venv .venv
# The build tools: ours, and those of hnswlib (a peer of the benchmark), which ships as source only
# and is built without isolation like everything here.
.venv/bin/python -m pip install -q --disable-pip-version-check \
  "scikit-build-core>=0.10" "nanobind>=3.1" cmake ninja setuptools wheel pybind11 "numpy>=1.22"
extras=${OMBRIK_EXTRAS:-test}
PATH="$PWD/.venv/bin:$PATH" .venv/bin/python -m pip install -q --disable-pip-version-check \
  --no-build-isolation ".[${extras}]"
