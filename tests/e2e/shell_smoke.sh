#!/usr/bin/env bash
# Starts the program offscreen with a private home, hidden: it must come up as the first
# instance, a second launch must hand over and end with 0, and the first must keep running;
# without a runtime folder the same holds over a private folder of the program's own.
set -euo pipefail
program=$(realpath "$1")
home=$(mktemp -d)
first=
cleanup() {
  for pid in $first; do
    if kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$home"
}
trap cleanup EXIT
mkdir -m 700 "$home/run"
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/run
export QT_QPA_PLATFORM=offscreen
# Never the tester's own session bus: the program would switch its desktop's accessibility on.
unset DBUS_SESSION_BUS_ADDRESS
# The web engine itself trips these checks; our code is covered by the unit tests.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:new_delete_type_mismatch=0}
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

"$program" --hidden &
first=$!
for _ in $(seq 1 600); do
  [ -S "$home/run/example.tovik.desktop.instance" ] && break
  kill -0 "$first" 2>/dev/null || { echo "shell smoke: the program ended at start"; exit 1; }
  sleep 0.1
done
[ -S "$home/run/example.tovik.desktop.instance" ] || { echo "shell smoke: no instance socket"; exit 1; }
sleep 2  # let the first instance load its window
timeout 60 "$program" --hidden
kill -0 "$first" || { echo "shell smoke: the first instance ended"; exit 1; }
kill "$first"
wait "$first" 2>/dev/null || true
first=

# Two launches at the same moment: one becomes the instance, the other hands over and ends 0.
rm -f "$home/run/example.tovik.desktop.instance"
"$program" --hidden & a=$!
"$program" --hidden & b=$!
first="$a $b"
ended=
for _ in $(seq 1 600); do
  if ! kill -0 "$a" 2>/dev/null; then ended=$a; alive=$b; break; fi
  if ! kill -0 "$b" 2>/dev/null; then ended=$b; alive=$a; break; fi
  sleep 0.1
done
[ -n "$ended" ] || { echo "shell smoke: both launches kept running"; exit 1; }
wait "$ended" || { echo "shell smoke: the second of two launches failed"; exit 1; }
sleep 1
kill -0 "$alive" || { echo "shell smoke: no launch kept running"; exit 1; }
first=$alive
kill "$alive"
wait "$alive" 2>/dev/null || true
first=

# Without a runtime folder the socket goes into a private folder in the cache folder, never
# into the working folder; a second launch finds it there.
own=$home/.cache/example.tovik.desktop/instance
work=$home/work
mkdir -p "$work"
cd "$work"
env -u XDG_RUNTIME_DIR XDG_CACHE_HOME="$home/.cache" "$program" --hidden &
first=$!
for _ in $(seq 1 600); do
  [ -S "$own/example.tovik.desktop.instance" ] && break
  kill -0 "$first" 2>/dev/null || { echo "shell smoke: the program ended at start without a runtime folder"; exit 1; }
  sleep 0.1
done
[ -S "$own/example.tovik.desktop.instance" ] || { echo "shell smoke: no instance socket in $own"; exit 1; }
[ "$(stat -c %a "$own")" = 700 ] || { echo "shell smoke: $own is not private"; exit 1; }
[ -z "$(ls -A "$work")" ] || { echo "shell smoke: the program wrote into its working folder"; exit 1; }
env -u XDG_RUNTIME_DIR XDG_CACHE_HOME="$home/.cache" timeout 60 "$program" --hidden ||
  { echo "shell smoke: a second launch without a runtime folder failed"; exit 1; }
[ -z "$(ls -A "$work")" ] || { echo "shell smoke: the second launch wrote into its working folder"; exit 1; }
cd /
kill -0 "$first" || { echo "shell smoke: the first instance ended"; exit 1; }
echo "shell smoke: started, handed second launches over, one instance kept running, private instance folder"
