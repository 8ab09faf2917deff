#!/usr/bin/env bash
# The real program on a virtual X display with a window manager that has no tray of its own:
# without a tray host, closing the main window minimises it (it stays reachable from the task
# bar) and a second launch still shows it; once a tray host (trayer) runs, closing hides it.
# Ends with 77 (skipped) when a peer is missing.
set -euo pipefail
program=$1
for tool in Xvfb jwm trayer wmctrl xdotool xprop xwininfo dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "tray e2e: $tool is not installed"; exit 77; }
done
home=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$home"
}
trap cleanup EXIT
fail() { echo "tray e2e: $*"; exit 1; }
# Waits up to 60 s for a condition (a command), 0.2 s between looks.
wait_for() {
  for _ in $(seq 1 300); do
    if "$@"; then return 0; fi
    sleep 0.2
  done
  return 1
}

mkdir -m 700 "$home/run"
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/run
export QT_QPA_PLATFORM=xcb
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:new_delete_type_mismatch=0}
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

# A session bus that starts nothing on demand (no keyring, no notification service).
cat > "$home/bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
exec 5>"$home/bus.address"
dbus-daemon --config-file="$home/bus.conf" --nofork --nopidfile --print-address=5 &
pids+=($!)
wait_for test -s "$home/bus.address" || fail "no session bus"
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$home/bus.address")

exec 6>"$home/display"
Xvfb -displayfd 6 -screen 0 1280x800x24 -nolisten tcp &
pids+=($!)
wait_for test -s "$home/display" || fail "Xvfb did not start"
export DISPLAY=:$(head -n1 "$home/display")

# jwm without a tray: an empty configuration.
echo '<?xml version="1.0"?><JWM></JWM>' > "$home/jwmrc"
jwm -f "$home/jwmrc" &
pids+=($!)

"$program" > "$home/program.log" 2>&1 &
first=$!
pids+=($first)
main_window() { xdotool search --onlyvisible --name '^Tovik$' 2>/dev/null | head -n1; }
has_main_window() { test -n "$(main_window)"; }
wait_for has_main_window || { cat "$home/program.log"; fail "the main window did not show"; }
win=$(main_window)
iconic() { xprop -id "$win" WM_STATE 2>/dev/null | grep -q 'window state: Iconic'; }
viewable() { xwininfo -id "$win" 2>/dev/null | grep -q 'Map State: IsViewable'; }
unmapped() { xwininfo -id "$win" 2>/dev/null | grep -q 'Map State: IsUnMapped'; }

# 1. No tray host: close minimises.
wmctrl -i -c "$win"
wait_for iconic || fail "without a tray, closing did not minimise the main window"
kill -0 "$first" || fail "the program ended on close"
# A second launch hands over, ends with 0, and the window shows again.
timeout 60 "$program" || fail "the second launch failed"
wait_for viewable || fail "the second launch did not show the minimised window"
iconic && fail "the window is still minimised after the second launch"

# 2. A tray host appears: the next close hides the window instead.
trayer --edge bottom --widthtype request --heighttype pixel --height 24 &
pids+=($!)
hidden=
for _ in $(seq 1 30); do
  wait_for viewable || fail "the window did not come back"
  sleep 0.5
  wmctrl -i -c "$win"
  if wait_for unmapped; then
    sleep 0.5
    if ! iconic && unmapped; then hidden=yes; break; fi
  fi
  timeout 60 "$program" || fail "a second launch failed"
done
[ -n "$hidden" ] || fail "with a tray host, closing did not hide the main window"
kill -0 "$first" || fail "the program ended on close"
timeout 60 "$program" || fail "the last second launch failed"
wait_for viewable || fail "a second launch did not show the hidden window"
echo "tray e2e: no tray: close minimised, second launch showed it; with a tray: close hid it"
