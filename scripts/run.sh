#!/usr/bin/env bash
# Builds the program alone (not the tests or benchmarks) and starts it. On a
# machine without a display it starts a virtual X server (Xvfb) for it first;
# nobody can see a message window there, so none is shown.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" --target murmela
binary="${BUILD_DIR:-$root/build}/murmela"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting Murmela under a virtual X server (Xvfb :77)."
  export MURMELA_NO_DIALOGS=1
  exec xvfb-run -n 77 -s "-screen 0 1280x800x24 -nolisten tcp" dbus-run-session -- "$binary" "$@"
fi
exec "$binary" "$@"
