#!/usr/bin/env bash
# Velmor's per-user installer under wine, in a throwaway Windows 10 prefix of its own:
#   1. setup.exe /S installs exactly the release's files (runtime-manifest.json lists them) into
#      %LOCALAPPDATA%\Programs\Velmor, with the uninstaller registered in "Apps & features"
#      (HKCU ...\Uninstall\Velmor) and a Start-menu entry;
#   2. the uninstaller, /S, removes all that and keeps the user's config.json
#      (%LOCALAPPDATA%\Velmor) and the stored token (generic credential "apiToken");
#   3. after a new install, the uninstaller with /S /REMOVEUSERDATA removes those as well.
# Each check prints "ok - ..." or "not ok - ..."; exits non-zero when any fails.
#
#   scripts/windows/installer-check.sh [setup.exe]
#
# Without an argument: VELMOR_INSTALLER, else the newest velmor-*-windows-setup.exe of the
# Windows build folder (scripts/windows/build.sh makes it). Wine has no cmdkey, so the token is
# put in and looked up by tests/windows/credential_tool.c, compiled here with mingw-w64.
# See scripts/windows/session.sh for the settings (VELMOR_WINE_TEMPLATE saves making a prefix).
set -euo pipefail
source "$(dirname "$0")/session.sh"
unset DISPLAY WAYLAND_DISPLAY # a silent install and uninstall show no window
start=$(date +%s.%N)

installer=${1:-${VELMOR_INSTALLER:-}}
if [ -z "$installer" ]; then
  installer=$(ls -t "$ws_build"/velmor-*-windows-setup.exe 2>/dev/null | head -n 1 || true)
  [ -n "$installer" ] || { echo "no installer in $ws_build (scripts/windows/build.sh makes it)" >&2; exit 1; }
fi
[ -f "$installer" ] || { echo "no installer at $installer" >&2; exit 1; }
ws_say "checking $installer"

checks=0 failures=0
check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  checks=$((checks + 1))
  if "$@"; then echo "ok - $what"; else echo "not ok - $what"; failures=$((failures + 1)); fi
}
absent() { [ ! -e "$1" ] || { echo "# still there: $1" >&2; false; }; }
# Runs a Windows program and waits for every process it left behind (the uninstaller copies itself
# to TEMP and lets that copy do the work); true when the program itself ended with code 0.
run() {
  local code=0
  "$ws_wine" "$@" >>"$ws_work/wine.log" 2>&1 || code=$?
  /usr/lib/wine/wineserver -w
  [ "$code" -eq 0 ] || echo "# $(basename "$1") ended with code $code" >&2
  [ "$code" -eq 0 ]
}

credential_tool="$ws_work/credential_tool.exe"
x86_64-w64-mingw32-gcc-posix -O2 -municode -static -o "$credential_tool" "$ws_root/tests/windows/credential_tool.c" -ladvapi32
token_has() { "$ws_wine" "$credential_tool" has apiToken "$1" 2>>"$ws_work/wine.log"; }
token_absent() {
  local code=0
  "$ws_wine" "$credential_tool" has apiToken - 2>>"$ws_work/wine.log" || code=$?
  [ "$code" -eq 1 ]
}

ws_prefix
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmor'
app="$ws_local/Programs/Velmor"
data="$ws_local/Velmor"
shortcut="$(dirname "$ws_local")/Roaming/Microsoft/Windows/Start Menu/Programs/Velmor.lnk"
uninstaller="$app/Uninstall Velmor.exe"
# A copied prefix may hold what earlier runs left there.
rm -rf "$app" "$data" "$shortcut"
"$ws_wine" reg delete "$uninstall_key" /f >/dev/null 2>&1 || true
"$ws_wine" "$credential_tool" delete apiToken
app_win=$("$ws_wine" winepath -w "$app" 2>/dev/null | tr -d '\r')

# One value of the Uninstall key, as reg prints it ("    Name    REG_SZ    value").
reg_value() {
  "$ws_wine" reg query "$uninstall_key" /v "$1" 2>/dev/null | tr -d '\r' \
    | sed -n "s/^ *$1 \{4\}REG_[A-Z_]* \{4\}//p"
}
key_absent() { ! "$ws_wine" reg query "$uninstall_key" >/dev/null 2>&1; }
equals() { [ "$1" = "$2" ] || { echo "# got: $1" >&2; echo "# expected: $2" >&2; false; }; }
# The install folder against its runtime-manifest.json; the differences go to stderr.
holds_the_release() {
  python3 - "$app" <<'EOF'
import json, os, sys
app = sys.argv[1]
try:
    with open(os.path.join(app, "runtime-manifest.json"), encoding="utf-8") as manifest:
        listed = set(json.load(manifest)["files"])
except (OSError, ValueError, KeyError) as error:
    sys.exit(f"# no readable runtime-manifest.json: {error}")
expected = listed | {"runtime-manifest.json", "Uninstall Velmor.exe"}
present = {os.path.relpath(os.path.join(folder, name), app).replace(os.sep, "/")
           for folder, _, names in os.walk(app) for name in names}
for name in sorted(expected - present):
    print(f"# missing: {name}", file=sys.stderr)
for name in sorted(present - expected):
    print(f"# not in the manifest: {name}", file=sys.stderr)
sys.exit(0 if expected == present and len(listed) > 0 else 1)
EOF
}

check "the installer asks for no administrator rights (asInvoker)" \
  grep -a -q 'requestedExecutionLevel level="asInvoker"' "$installer"

# The application icon (client/app/velmor.ico): NSIS puts it on setup.exe and the uninstaller;
# the Start-menu entry and "Apps & features" show the first icon of the installed Velmor.exe.
icon_sizes() { icotool --list "$1" | sed -n 's/.*--width=\([0-9]*\) --height=\([0-9]*\).*/\1x\2/p' | tr '\n' ' '; }
has_app_icon() { # has_app_icon EXE: one icon group, with the sizes of velmor.ico
  rm -f "$ws_work/icon.ico"
  [ "$(wrestool --list --type=14 "$1" | wc -l)" = 1 ] || { echo "# not one icon group in $1" >&2; return 1; }
  wrestool --extract --type=14 --output="$ws_work/icon.ico" "$1"
  equals "$(icon_sizes "$ws_work/icon.ico")" "$(icon_sizes "$ws_root/client/app/velmor.ico")"
}
# The icon location of a shell link (.lnk), "path,index", read by the file format's own layout.
shortcut_icon() {
  python3 - "$1" <<'EOF_LNK'
import struct, sys
data = open(sys.argv[1], "rb").read()
flags, = struct.unpack_from("<I", data, 20)
index, = struct.unpack_from("<i", data, 56)
at = 0x4C
if flags & 0x1:  # the target's ID list
    at += 2 + struct.unpack_from("<H", data, at)[0]
if flags & 0x2:  # link information
    at += struct.unpack_from("<I", data, at)[0]
unicode = flags & 0x80
for bit in (0x4, 0x8, 0x10, 0x20, 0x40):  # name, relative path, working folder, arguments, icon
    if not flags & bit:
        continue
    count, = struct.unpack_from("<H", data, at)
    size = count * (2 if unicode else 1)
    text = data[at + 2:at + 2 + size].decode("utf-16-le" if unicode else "latin-1")
    at += 2 + size
    if bit == 0x40:
        print(f"{text.rstrip(chr(0))},{index}")
EOF_LNK
}
check "setup.exe carries the application icon" has_app_icon "$installer"

# --- 1. silent install ---------------------------------------------------------------------
check "setup.exe /S ends with code 0" run "$installer" /S
check "the install folder holds the files of runtime-manifest.json, the manifest and the uninstaller" \
  holds_the_release
check "\"Apps & features\" shows it: DisplayName is Velmor" equals "$(reg_value DisplayName)" "Velmor"
check "the UninstallString starts the installed uninstaller" \
  equals "$(reg_value UninstallString)" "\"$app_win\\Uninstall Velmor.exe\""
check "the Start-menu entry starts the installed Velmor.exe" grep -a -q -F "$app_win\\Velmor.exe" "$shortcut"
check "the uninstaller carries the application icon" has_app_icon "$uninstaller"
check "\"Apps & features\" shows the installed Velmor.exe's icon (DisplayIcon)" \
  equals "$(reg_value DisplayIcon)" "$app_win\\Velmor.exe,0"
check "the Start-menu entry shows the installed Velmor.exe's icon" \
  equals "$(shortcut_icon "$shortcut")" "$app_win\\Velmor.exe,0"

# --- 2. silent uninstall keeps the user's data ---------------------------------------------
mkdir -p "$data"
config='{"serverBaseUrl": "https://chat.example.org/"}'
printf '%s\n' "$config" >"$data/config.json"
"$ws_wine" "$credential_tool" write apiToken Velmor installer-check-token
check "the uninstaller /S ends with code 0" run "$uninstaller" /S
check "the install folder is gone" absent "$app"
check "the Uninstall key is gone" key_absent
check "the Start-menu entry is gone" absent "$shortcut"
check "config.json is kept unchanged" equals "$(cat "$data/config.json" 2>/dev/null)" "$config"
check "the stored token is kept" token_has installer-check-token

# --- 3. /REMOVEUSERDATA removes it as well -------------------------------------------------
check "setup.exe /S installs again" run "$installer" /S
check "the second install holds the release" holds_the_release
check "the uninstaller /S /REMOVEUSERDATA ends with code 0" run "$uninstaller" /S /REMOVEUSERDATA
check "the install folder is gone" absent "$app"
check "the Uninstall key is gone" key_absent
check "config.json and its folder are gone" absent "$data"
check "the stored token is gone" token_absent

echo "# windows-installer-check: $checks checks, $failures failed, $(ws_since "$start") s"
[ "$failures" -eq 0 ]
