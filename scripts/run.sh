#!/usr/bin/env bash
# Starts the program; under a virtual X display when this machine has no display.
set -euo pipefail
program=$1; shift
if [ "$(id -u)" -eq 0 ]; then
  # The web engine's sandbox refuses to run as root.
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$program" "$@"
fi
exec "$program" "$@"
