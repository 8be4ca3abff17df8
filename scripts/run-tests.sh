#!/usr/bin/env bash
# Runs every test with the servers the tests use: a private D-Bus session bus
# and an X server (Xvfb) for the tests that need a real display. Each server
# gets its own temporary HOME and XDG_RUNTIME_DIR and is stopped at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

work="$(mktemp -d /tmp/murmela-ci-XXXXXX)"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# The X11 tests run on the Xvfb below even from a Wayland desktop; the Wayland
# tests start compositors of their own.
unset SESSION_MANAGER DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY XDG_SESSION_TYPE

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# X server on a free display number.
display=""
for n in $(seq 90 130); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY="$display"
for _ in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done

# A private session bus.
eval "$(dbus-daemon --session --fork --print-address=1 --print-pid=3 3>"$work/dbus.pid" | sed 's/^/export DBUS_SESSION_BUS_ADDRESS=/')"
pids+=("$(cat "$work/dbus.pid")")

# The cases labelled "desktop" (they start X servers, compositors or a sound
# server of their own, see tests/CMakeLists.txt) run once more before they
# count as failed: on a loaded machine a window manager under test sometimes
# leaves a window unactivated for longer than a case's limit. A fault of the
# program fails both times. The other cases run once, in a first pass of
# their own.
jobs="${JOBS:-$(nproc)}"
status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" -LE '^desktop$' "$@" || status=$?
ctest --test-dir "$build" --output-on-failure -j"$jobs" -L '^desktop$' --repeat until-pass:2 "$@" || status=$?
exit "$status"
