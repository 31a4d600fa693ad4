#!/usr/bin/env bash
# Runs the desktop's node tests (all, or the files given) in a private network namespace with only
# loopback up, so that no page or browser can reach another address.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here/.."
if [[ ! -d node_modules/playwright-core ]]; then
    npm ci --no-audit --no-fund
fi
if (($# == 0)); then
    set -- tests/pages/pages.test.mjs
fi
exec unshare --net -- sh -c 'ip link set lo up && exec node --test "$@"' sh "$@"
