#!/usr/bin/env bash
# Installs what is missing, builds, and starts Quorin in its own working
# folder (run/), where "Quorin.ini", "Quorin.log" and "Caches" are kept.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
mkdir -p "$root/run"
cd "$root/run"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "No display found. To run Quorin on a virtual display:"
    echo "  xvfb-run -a -s '-screen 0 1600x1000x24' $root/scripts/run.sh"
    exit 1
fi
exec "$root/build/quorin" "$@"
