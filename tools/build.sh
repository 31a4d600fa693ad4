#!/usr/bin/env bash
# Configures and builds into the given folder (default: build); extra arguments go to cmake.
# The install prefix is the Debian package's (/usr), so that `cpack -G DEB` can package any build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-build}"
shift || true
cmake -S "$root" -B "$root/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr "$@"
cmake --build "$root/$dir" --parallel "${TESSARON_JOBS:-$(nproc)}"
