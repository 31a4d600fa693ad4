#!/usr/bin/env bash
# Installs what is missing, builds, and starts the desktop program with the arguments given.
# Without a graphical session (neither DISPLAY nor WAYLAND_DISPLAY) the program runs on a virtual
# display (Xvfb) with a session bus of its own, so that its backend still serves phones.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/tools/install-deps.sh"
"$root/tools/build.sh" build
program="$root/build/desktop/tessaron"
if [[ ! -x "$program" ]]; then
    echo "The desktop program was not built ($program is missing)." >&2
    exit 1
fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "No graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set): running Tessaron on a virtual display (Xvfb)."
    export NO_AT_BRIDGE=1
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- "$program" "$@"
fi
exec "$program" "$@"
