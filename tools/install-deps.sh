#!/usr/bin/env bash
# Installs the Debian packages of tools/packages.txt that are missing, node and npm when there is no
# npm, and the desktop's node packages (desktop/package-lock.json) when they are not installed.
# Does nothing when all are present.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mapfile -t wanted < <(grep -v '^\s*#' "$here/packages.txt" | sed '/^\s*$/d')
missing=()
for pkg in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$pkg")
    fi
done
# Node may come from another Debian-format source that bundles npm; Debian's own pair only when
# there is no npm at all.
if ! command -v npm >/dev/null; then
    missing+=(nodejs npm)
    wanted+=(nodejs npm)
fi
if ((${#missing[@]} > 0)); then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${wanted[@]}"
fi
desktop="$here/../desktop"
if [[ ! -d "$desktop/node_modules/playwright-core" ]]; then
    (cd "$desktop" && npm ci --no-audit --no-fund)
fi
