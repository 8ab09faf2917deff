#!/usr/bin/env bash
# Installs the build into a temporary prefix (with a blank in its path) and checks what a
# desktop finds there: the program, a valid desktop entry whose Exec names the installed program
# and whose class is the one the program gives its windows (the quit test reads the program's
# windows by the entry's StartupWMClass), and the icons of the hicolor theme.
set -euo pipefail
build=$1
template=$2  # the entry as the repository holds it
class=$(sed -n 's/^StartupWMClass=//p' "$template")
id=example.tovik.desktop
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix="$root/my apps"
fail() { echo "install: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" > "$root/install.log" 2>&1 || { cat "$root/install.log" >&2; fail "cmake --install failed"; }

[ -x "$prefix/bin/tovik" ] || fail "no program at bin/tovik"
entry="$prefix/share/applications/$id.desktop"
[ -f "$entry" ] || fail "no desktop entry at share/applications/$id.desktop"

if command -v desktop-file-validate > /dev/null; then
  desktop-file-validate "$entry" || fail "desktop-file-validate refuses the entry"
else
  echo "install: desktop-file-validate is not installed; checking the keys only"
  [ "$(head -n1 "$entry")" = "[Desktop Entry]" ] || fail "the entry does not begin with its group"
  grep -qx 'Type=Application' "$entry" || fail "no Type=Application"
  grep -Eq '^Categories=([A-Za-z]+;)+$' "$entry" || fail "no Categories list"
fi
value() { sed -n "s/^$1=//p" "$entry"; }
[ "$(value Name)" = "Tovik" ] || fail "Name is '$(value Name)'"
[ "$(value Icon)" = "$id" ] || fail "Icon is '$(value Icon)'"
[ -n "$class" ] && [ "$(value StartupWMClass)" = "$class" ] || fail "StartupWMClass is '$(value StartupWMClass)'"
# The installed program, quoted for its blank as the desktop-entry rules say.
[ "$(value Exec)" = "\"$prefix/bin/tovik\"" ] || fail "Exec is '$(value Exec)'"
[ "$(value Terminal)" = "false" ] || fail "Terminal is '$(value Terminal)'"

for size in 32 128 256; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png"
  [ -f "$icon" ] || fail "no icon $icon"
  # The PNG header's width and height.
  read -r width height < <(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print(*struct.unpack(">II", d[16:24]))' "$icon")
  [ "$width" = "$size" ] && [ "$height" = "$size" ] || fail "$icon is ${width}x${height}"
done
svg="$prefix/share/icons/hicolor/scalable/apps/$id.svg"
[ -f "$svg" ] && grep -q '<svg' "$svg" || fail "no scalable icon"
echo "install: ok"
