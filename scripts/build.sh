#!/usr/bin/env bash
# Configures (once) and builds Murmela with Ninja into build/ (or $BUILD_DIR):
# everything, tests and benchmarks included, or only what the arguments name
# ("--target murmela" builds the program alone). JOBS caps the parallel jobs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
# Paths inside the work tree are hashed relative to it, so a fresh clone in
# another folder (CI's) reuses the objects an earlier build left in the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  # A compiler cache, where one is installed, shares objects between work trees.
  if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" "${launcher[@]}"
fi
cmake --build "$build" -j"${JOBS:-$(nproc)}" "$@"
