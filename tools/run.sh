#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/tools/install-deps.sh"
"$root/tools/build.sh" build
if [[ -x "$root/build/desktop/tessaron" ]]; then
    exec "$root/build/desktop/tessaron" "$@"
fi
echo "The desktop program is not built yet; running the core library's tests instead."
exec ctest --test-dir "$root/build" --output-on-failure --parallel "$(nproc)"
