#!/usr/bin/env bash
# Velmor's per-user installer under wine, in a throwaway Windows 10 prefix of its own:
#   1. setup.exe /S installs exactly the release's files (runtime-manifest.json lists them) into
#      %LOCALAPPDATA%\Programs\Velmor, with the uninstaller registered in "Apps & features"
#      (HKCU ...\Uninstall\Velmor) and a Start-menu entry;
#   2. the uninstaller, /S, removes all that and keeps the user's config.json
#      (%LOCALAPPDATA%\Velmor) and the stored token (generic credential "Velmor/apiToken");
#   3. after a new install, the uninstaller with /S /REMOVEUSERDATA removes those as well, and
#      leaves another program's credential named "apiToken" alone;
#   4. while Velmor runs, setup.exe /S and the uninstaller /S end with code 5 and change nothing:
#      with a Velmor that holds its mutex, and with one from before that mutex running from the
#      install folder (both played by tests/windows/instance_standin.c);
#   5. setup.exe /S with /D= a folder the user cannot write ends with code 6 and installs nothing;
#   6. installing over an older release (a small one made here with scripts/windows/installer.sh,
#      with files this one lacks) leaves exactly this release's files, and keeps config.json and
#      the token; /REMOVEUSERDATA also removes a token an older Velmor kept under "apiToken".
# Each check prints "ok - ..." or "not ok - ..."; exits non-zero when any fails.
#
#   scripts/windows/installer-check.sh [setup.exe]
#
# Without an argument: VELMOR_INSTALLER, else the newest velmor-*-windows-setup.exe of the
# Windows build folder (scripts/windows/build.sh makes it). Wine has no cmdkey, so the token is
# put in and looked up by tests/windows/credential_tool.c, compiled here with mingw-w64, as is the
# stand-in for a running Velmor.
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
standin="$ws_work/instance_standin.exe"
x86_64-w64-mingw32-gcc-posix -O2 -municode -static -o "$standin" "$ws_root/tests/windows/instance_standin.c"
token_target='Velmor/apiToken'
credential_has() { "$ws_wine" "$credential_tool" has "$1" "$2" 2>>"$ws_work/wine.log"; } # TARGET SECRET
token_has() { credential_has "$token_target" "$1"; }
credential_absent() { # TARGET
  local code=0
  "$ws_wine" "$credential_tool" has "$1" - 2>>"$ws_work/wine.log" || code=$?
  [ "$code" -eq 1 ]
}
token_absent() { credential_absent "$token_target"; }

ws_prefix
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmor'
app="$ws_local/Programs/Velmor"
data="$ws_local/Velmor"
shortcut="$(dirname "$ws_local")/Roaming/Microsoft/Windows/Start Menu/Programs/Velmor.lnk"
uninstaller="$app/Uninstall Velmor.exe"
# A copied prefix may hold what earlier runs left there.
rm -rf "$app" "$data" "$shortcut"
"$ws_wine" reg delete "$uninstall_key" /f >/dev/null 2>&1 || true
"$ws_wine" "$credential_tool" delete "$token_target"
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
expected = listed | {"runtime-manifest.json", "Uninstall Velmor.exe", "Uninstall Velmor.dat"}
present = {os.path.relpath(os.path.join(folder, name), app).replace(os.sep, "/")
           for folder, _, names in os.walk(app) for name in names}
for name in sorted(expected - present):
    print(f"# missing: {name}", file=sys.stderr)
for name in sorted(present - expected):
    print(f"# not in the manifest: {name}", file=sys.stderr)
sys.exit(0 if expected == present and len(listed) > 0 else 1)
EOF
}

# Runs a Windows program and checks its exit code; waits for nothing else (a stand-in may run).
ends_with() { # ends_with CODE PROGRAM ARGS...
  local expected=$1 code=0
  shift
  "$ws_wine" "$@" >>"$ws_work/wine.log" 2>&1 || code=$?
  [ "$code" -eq "$expected" ] || { echo "# $(basename "$1") ended with code $code, not $expected" >&2; false; }
}
# Everything an install consists of, as text: each folder and file of the install folder (with
# the file's SHA-256), the Uninstall key, the Start-menu entry, config.json, the stored token.
snapshot() {
  python3 - "$app" "$shortcut" "$data/config.json" <<'EOF'
import hashlib, os, sys
app, *others = sys.argv[1:]
for folder, folders, names in os.walk(app):
    folders.sort()
    print("folder", os.path.relpath(folder, app))
    for name in sorted(names):
        with open(os.path.join(folder, name), "rb") as data:
            print(hashlib.sha256(data.read()).hexdigest(), os.path.relpath(os.path.join(folder, name), app))
for path in others:
    try:
        with open(path, "rb") as data:
            print(hashlib.sha256(data.read()).hexdigest(), path)
    except OSError:
        print("absent", path)
EOF
  "$ws_wine" reg query "$uninstall_key" 2>/dev/null | tr -d '\r'
  if token_has installer-check-token; then echo "token stored"; else echo "no token"; fi
}
unchanged() { # unchanged SNAPSHOT
  local now
  now=$(snapshot)
  [ "$now" = "$1" ] || { diff <(printf '%s\n' "$1") <(printf '%s\n' "$now") | sed 's/^/# /' >&2; false; }
}
# A running Velmor, played by the stand-in: standin_start EXE [--no-mutex], until standin_stop.
standin_pid=
standin_start() {
  rm -f "$ws_work/standin.ready" "$ws_work/standin.stop"
  "$ws_wine" "$1" "$(ws_winpath "$ws_work/standin.ready")" "$(ws_winpath "$ws_work/standin.stop")" "${@:2}" \
    >>"$ws_work/wine.log" 2>&1 &
  standin_pid=$!
  ws_pids+=("$standin_pid")
  for _ in $(seq 1 100); do [ -e "$ws_work/standin.ready" ] && return 0; sleep 0.1; done
  echo "# the stand-in did not start" >&2
  false
}
standin_stop() {
  touch "$ws_work/standin.stop"
  wait "$standin_pid" || true
  /usr/lib/wine/wineserver -w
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
# A signed setup.exe (the test command signs with a throwaway certificate, VELMOR_SIGN_CAFILE)
# installs a signed uninstaller and a signed launcher for it.
if osslsigncode extract-signature -in "$installer" -out "$ws_work/setup.p7s" >/dev/null 2>&1; then
  check "the installed uninstaller and its launcher carry a signature that verifies" \
    bash "$ws_root/scripts/windows/authenticode.sh" verify "$uninstaller" "$app/Uninstall Velmor.dat"
fi
check "\"Apps & features\" shows the installed Velmor.exe's icon (DisplayIcon)" \
  equals "$(reg_value DisplayIcon)" "$app_win\\Velmor.exe,0"
check "the Start-menu entry shows the installed Velmor.exe's icon" \
  equals "$(shortcut_icon "$shortcut")" "$app_win\\Velmor.exe,0"
cp "$app/runtime-manifest.json" "$ws_work/release-manifest.json" 2>/dev/null || true
exe=$(find "$app" -maxdepth 1 -iname '*.exe' ! -iname 'Uninstall*' -printf '%f\n' | head -n 1)

# --- 2. silent uninstall keeps the user's data ---------------------------------------------
mkdir -p "$data"
config='{"serverBaseUrl": "https://chat.example.org/"}'
printf '%s\n' "$config" >"$data/config.json"
"$ws_wine" "$credential_tool" write "$token_target" Velmor installer-check-token
check "the uninstaller /S ends with code 0" run "$uninstaller" /S
check "the install folder is gone" absent "$app"
check "the Uninstall key is gone" key_absent
check "the Start-menu entry is gone" absent "$shortcut"
check "config.json is kept unchanged" equals "$(cat "$data/config.json" 2>/dev/null)" "$config"
check "the stored token is kept" token_has installer-check-token

# --- 3. /REMOVEUSERDATA removes it as well -------------------------------------------------
check "setup.exe /S installs again" run "$installer" /S
check "the second install holds the release" holds_the_release
# QtKeychain names a Windows credential by its key alone: an "apiToken" may be another program's,
# even one that looks much like Velmor's record.
foreign='{"token":"theirs","origin":"https://other.example:443"}'
"$ws_wine" "$credential_tool" write apiToken "another program" "$foreign"
check "the uninstaller /S /REMOVEUSERDATA ends with code 0" run "$uninstaller" /S /REMOVEUSERDATA
check "the install folder is gone" absent "$app"
check "the Uninstall key is gone" key_absent
check "config.json and its folder are gone" absent "$data"
check "the stored token is gone" token_absent
check "another program's \"apiToken\" credential is left alone" credential_has apiToken "$foreign"

# --- 4. a running Velmor: nothing is touched -----------------------------------------------
check "setup.exe /S installs again" run "$installer" /S
mkdir -p "$data"
printf '%s\n' "$config" >"$data/config.json"
"$ws_wine" "$credential_tool" write "$token_target" Velmor installer-check-token
before=$(snapshot)
check "a stand-in for Velmor runs, holding Velmor's mutex" standin_start "$standin"
check "setup.exe /S while Velmor runs ends with code 5" ends_with 5 "$installer" /S
check "... and changes nothing" unchanged "$before"
check "the uninstaller /S while Velmor runs ends with code 5" ends_with 5 "$uninstaller" /S
check "... and changes nothing" unchanged "$before"
check "the uninstaller /S /REMOVEUSERDATA while Velmor runs ends with code 5" \
  ends_with 5 "$uninstaller" /S /REMOVEUSERDATA
check "... and changes nothing, config.json and the token included" unchanged "$before"
standin_stop
# A Velmor from before the mutex gives itself away only by its executable, running from the
# install folder: the stand-in takes the installed executable's place for that.
cp "$app/$exe" "$ws_work/installed.exe" || true
cp "$standin" "$app/$exe" || true
before=$(snapshot)
check "a stand-in for an older Velmor runs from the install folder, without the mutex" \
  standin_start "$app/$exe" --no-mutex
check "setup.exe /S while it runs ends with code 5" ends_with 5 "$installer" /S
check "... and changes nothing" unchanged "$before"
check "the uninstaller /S while it runs ends with code 5" ends_with 5 "$uninstaller" /S
check "... and changes nothing" unchanged "$before"
standin_stop
cp "$ws_work/installed.exe" "$app/$exe" || true
check "once Velmor has ended, the uninstaller /S ends with code 0" run "$uninstaller" /S
check "the install folder is gone" absent "$app"

# --- 5. a folder the user cannot write -------------------------------------------------------
# Wine has no access control of its own, and this may run as root, who can write anywhere else:
# in /proc nobody can create a file or a folder.
check "setup.exe /S /D= a new folder that cannot be made ends with code 6" \
  ends_with 6 "$installer" /S '/D=Z:\proc\Velmor'
check "setup.exe /S /D= an existing folder that cannot be written ends with code 6" \
  ends_with 6 "$installer" /S '/D=Z:\proc'
check "nothing is installed: no Uninstall key" key_absent
check "nothing is installed: no Start-menu entry" absent "$shortcut"

# --- 6. an upgrade over an older release -----------------------------------------------------
# The older release: its executable (the stand-in), a file this release has too (with other
# bytes), and files this one lacks, one of them in a folder of its own.
older="$ws_work/older-release"
mkdir -p "$older/retired"
cp "$standin" "$older/$exe"
echo "older release" >"$older/retired.dll"
echo "older release" >"$older/retired/plugin.dll"
shared=$(python3 -c 'import json, sys
print(next(n for n in json.load(open(sys.argv[1]))["files"] if n.endswith(".dll")))' "$ws_work/release-manifest.json")
mkdir -p "$(dirname "$older/$shared")"
echo "older release" >"$older/$shared"
older_setup=$("$ws_root/scripts/windows/installer.sh" --install-dir "$older" --version 0.0.1 --build 1 \
  --output "$ws_work/velmor-0.0.1-windows-setup.exe" 2>>"$ws_work/wine.log") || older_setup=""
check "the older release's installer is built" [ -n "$older_setup" ]
check "the older release installs" run "$older_setup" /S
check "... with its own files" [ -f "$app/retired/plugin.dll" ]
printf '%s\n' "$config" >"$data/config.json"
"$ws_wine" "$credential_tool" write "$token_target" Velmor installer-check-token
check "this release's setup.exe /S over it ends with code 0" run "$installer" /S
check "the install folder holds exactly this release's files (runtime-manifest.json)" holds_the_release
check "the older release's own folder is gone" absent "$app/retired"
# Every file of the older release is gone or holds this release's bytes.
older_left() {
  python3 - "$older" "$app" <<'EOF'
import filecmp, os, sys
older, app = sys.argv[1:]
left = [os.path.relpath(os.path.join(folder, name), older)
        for folder, _, names in os.walk(older) for name in names]
left = [name for name in left if os.path.exists(os.path.join(app, name))
        and filecmp.cmp(os.path.join(older, name), os.path.join(app, name), shallow=False)]
for name in left:
    print(f"# still the older release's: {name}", file=sys.stderr)
sys.exit(1 if left else 0)
EOF
}
check "no file of the older release is left" older_left
check "config.json is kept unchanged" equals "$(cat "$data/config.json" 2>/dev/null)" "$config"
check "the stored token is kept" token_has installer-check-token
check "\"Apps & features\" no longer shows the older version" [ "$(reg_value DisplayVersion)" != 0.0.1 ]
# A Velmor from before "Velmor/apiToken" kept its token under "apiToken"; Velmor moves it when it
# next starts. Uninstalled before that, /REMOVEUSERDATA still removes it (its record only).
record='{"origin":"https://chat.example.org:443","token":"0123456789abcdef0123456789abcdef0123456789abcdef"}'
"$ws_wine" "$credential_tool" write apiToken "" "$record"
check "the uninstaller /S /REMOVEUSERDATA ends with code 0" run "$uninstaller" /S /REMOVEUSERDATA
check "an earlier Velmor's token under \"apiToken\" is gone as well" credential_absent apiToken

echo "# windows-installer-check: $checks checks, $failures failed, $(ws_since "$start") s"
[ "$failures" -eq 0 ]
