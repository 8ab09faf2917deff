#!/usr/bin/env bash
# Starts the program offscreen with a private home and checks that it comes up, loads its
# window and quits cleanly.
set -euo pipefail
program=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share
export QT_QPA_PLATFORM=offscreen
# The web engine itself trips these checks; our code is covered by the unit tests.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:new_delete_type_mismatch=0}
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
timeout 90 "$program" --quit-after-load
echo "shell smoke: started and quit cleanly"
