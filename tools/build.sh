#!/usr/bin/env bash
# Configures and builds into the given folder (default: build). Extra arguments go to cmake; after
# "--", the targets to build (default: all).
#
#   tools/build.sh [DIR] [CMAKE_ARG...] [-- TARGET...]
#
# The install prefix is the Debian package's (/usr), so that `cpack -G DEB` can package any build.
# Every caller configures with the same compile flags unless it gives its own (the sanitizer builds
# do): tools/run.sh, tools/test.sh and the package share one configuration of a folder, so that
# none of them rebuilds what another has just built. The flags carry line tables only (-g1):
# sanitizer reports and debugger backtraces keep their files and lines, and the build takes about
# a third less time than with full debug information.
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
cmake -S "$root" -B "$root/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "${cmake_args[@]}"
cmake --build "$root/$dir" --parallel "${TESSARON_JOBS:-$(nproc)}" "${targets[@]}"
