#!/usr/bin/env bash
# Configures and builds into the given folder (default: build). Extra arguments go to cmake; after
# "--", the targets to build (default: all).
#
#   tools/build.sh [DIR] [CMAKE_ARG...] [-- TARGET...]
#
# The install prefix is the Debian package's (/usr), so that `cpack -G DEB` can package any build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-build}"
shift || true
cmake_args=()
while (($# > 0)) && [[ "$1" != "--" ]]; do
    cmake_args+=("$1")
    shift
done
shift || true
targets=()
if (($# > 0)); then
    targets=(--target "$@")
fi
cmake -S "$root" -B "$root/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr "${cmake_args[@]}"
cmake --build "$root/$dir" --parallel "${TESSARON_JOBS:-$(nproc)}" "${targets[@]}"
