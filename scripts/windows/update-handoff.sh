#!/usr/bin/env bash
# The Windows self-update hand-off, end to end under wine, as far as wine allows: wine has no
# Windows PowerShell, so a stand-in (tests/windows/powershell_standin) takes the place of
# powershell.exe in the prefix's system32\WindowsPowerShell\v1.0 and records how it was started.
#
# Velmor, installed by its silent installer, is started against the local demo gateway, which
# serves a Windows release of the same install tree with a higher build (signed with the build's
# release key). The offer is accepted with the keyboard; the program fetches the release (the
# archive, or, where the release announces its manifest and patch index, only what its installed
# files lack, rebuilt into a folder), checks digests and signatures, writes the updater script to
# TEMP, starts "powershell.exe" detached and ends once the stand-in has said it started. Prints
# what the stand-in recorded and checks it for the way the program took; exits non-zero on a
# mismatch. All that with an openssl.cnf planted where this build's OpenSSL would look for one,
# naming a DLL that must never load. See scripts/windows/session.sh for the settings.
#
# VELMOR_HANDOFF_SILENT=1: the stand-in never says it started, as a script stopped by an execution
# policy, application control or security software; Velmor must then stay, remove the archive (or
# the folder of rebuilt files) and the script, and keep the started marker's place taken.
set -euo pipefail
source "$(dirname "$0")/session.sh"
# Velmor as a user starts it: none of the Qt settings of the Windows stage's test programs (the
# offscreen platform among them) reaches it.
unset WINEPATH WINEQT_PLUGIN_PATH WINEQT_QPA_PLATFORM WINEQT_QUICK_BACKEND WINEQT_ENABLE_REGEXP_JIT QML2_IMPORT_PATH
failures=0
check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok - $what"; else echo "not ok - $what"; failures=$((failures + 1)); fi
}

ws_display
ws_prefix

# The stand-in, built with the SDK's toolchain, at the absolute system path of powershell.exe.
sdk=${VELMOR_WINSDK:-}
[ -n "$sdk" ] || for candidate in "$ws_build/winsdk/velmor-winsdk" "$ws_root/../shared/winsdk/velmor-winsdk"; do
  [ -f "$candidate/toolchain-mingw64.cmake" ] && sdk=$candidate && break
done
[ -f "$sdk/toolchain-mingw64.cmake" ] || { echo "no unpacked Windows SDK (VELMOR_WINSDK)" >&2; exit 1; }
cmake -S "$ws_root/tests/windows/powershell_standin" -B "$ws_work/standin" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$sdk/toolchain-mingw64.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$ws_work/standin" >/dev/null
system_powershell="$WINEPREFIX/drive_c/windows/system32/WindowsPowerShell/v1.0/powershell.exe"
cp "$ws_work/standin/powershell.exe" "$system_powershell"
record="$ws_work/standin-record.txt"

# A release of the same tree with a build higher than any the program can carry.
key=${VELMOR_RELEASE_SIGNING_KEY:-$ws_build/release-key.pem}
signing=()
signed="unsigned"
[ -f "$key" ] && signing=(--signing-key "$key") && signed="signed with $(basename "$key")"
release=$(python3 "$ws_root/scripts/make-release.py" --install-dir "$ws_build/install" --platform windows \
  --version "$(ws_version)" --build 999999 --releases-dir "$ws_work/releases" "${signing[@]}")
archive=$(ls "$release"/*.zip)
ws_say "serving $(basename "$archive") (build 999999, $(stat -c %s "$archive") bytes, $signed)"
# A program built without VELMOR_UPDATE_PUBLIC_KEY takes the release without checking its signature.

ws_gateway --releases-dir "$ws_work/releases"
ws_install
exe_win=$("$ws_wine" winepath -w "$ws_app/$ws_exe" 2>/dev/null | tr -d '\r')
install_win=${exe_win%\\*}
temp_win=$("$ws_wine" winepath -w "$ws_temp" 2>/dev/null | tr -d '\r')

# A planted OpenSSL configuration: an openssl.cnf naming a DLL as a provider, which leaves a
# marker when loaded. OPENSSL_CONF names it: OpenSSL reads that file in place of the one in its
# built-in folder, through the same loading (that folder, "/opt/winsdk/prefix/ssl", is a path on
# the current drive for Windows, which wine takes for a path of the Linux side). Velmor must not
# load the DLL, and must still check and hand over the update. It starts in its install folder,
# as its Start-menu entry starts it.
planted_marker="$ws_work/planted-module-loaded"
x86_64-w64-mingw32-gcc-posix -O2 -shared -static-libgcc -o "$WINEPREFIX/drive_c/planted-provider.dll" \
  "$ws_root/tests/app/planted_module.c"
printf '%s\n' 'openssl_conf = planted_init' '[planted_init]' 'providers = planted_providers' '[planted_providers]' \
  'default = planted_default' 'planted = planted_provider' '[planted_default]' 'activate = 1' '[planted_provider]' \
  'module = C:/planted-provider.dll' 'activate = 1' >"$WINEPREFIX/drive_c/openssl.cnf"
export OPENSSL_CONF='C:\openssl.cnf' VELMOR_PLANTED_MARKER="$(ws_winpath "$planted_marker")"
cd "$ws_app"

silent=${VELMOR_HANDOFF_SILENT:-}
VELMOR_SERVER_URL="$ws_url" VELMOR_API_TOKEN="$ws_token" VELMOR_STANDIN_RECORD="$(ws_winpath "$record")" \
  VELMOR_STANDIN_SILENT="$silent" "$ws_wine" "$exe_win" >"$ws_work/velmor.log" 2>&1 &
velmor=$!

# The offer comes after the first frame's update check.
for _ in $(seq 1 240); do
  grep -q 'GET /api/update?platform=windows 200' "$ws_work/gateway.log" && break
  kill -0 "$velmor" 2>/dev/null || break
  sleep 0.5
done
window=$(xdotool search --onlyvisible --name '^Velmor$' 2>/dev/null | head -1 || true)
[ -n "$window" ] || { echo "no Velmor window" >&2; cat "$ws_work/gateway.log" >&2; exit 1; }
sleep 3
import -window root "$ws_work/offer.png"
# No window manager: the window is given the keyboard directly. The offer's text has the focus;
# Tab goes to "Later", Tab again to "Update", Enter presses it.
xdotool windowfocus --sync "$window"
xdotool key --delay 300 Tab Tab Return
ws_say "accepted the offer with Tab Tab Enter"

if [ -n "$silent" ]; then
  # Velmor gives the updater 45 seconds; then it takes the marker's place and says why it stays.
  marker="$ws_temp/corvane-update-started.txt"
  for _ in $(seq 1 240); do [ -s "$marker" ] && break; sleep 0.5; done
  sleep 3
  import -window root "$ws_work/not-started.png"
  cp "$ws_work/not-started.png" "${VELMOR_NOT_STARTED_SHOT:-/dev/null}" 2>/dev/null || true
  echo "stand-in record:"
  sed 's/^/  /' "$record" 2>/dev/null || echo "  (none: powershell.exe was not started)"
  pid=$(sed -n 's/^argv\[7\]: //p' "$record")
  echo "checks:"
  check "the stand-in was started and said nothing" grep -qx 'started marker: not written (silent)' "$record"
  check "Velmor still runs" kill -0 "$velmor"
  check "the marker's place is taken by Velmor" [ "$(cat "$marker" 2>/dev/null)" = "$(printf 'abandoned\t%s\t999999' "$pid")" ]
  check "the archive is removed from TEMP" [ ! -e "$ws_temp/corvane-update.zip" ]
  check "the folder of rebuilt files, if any, is removed from TEMP" [ ! -e "$ws_temp/corvane-update" ]
  check "the script is removed from TEMP" [ ! -e "$ws_temp/corvane-update.ps1" ]
  [ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
  echo "Velmor stays when the updater does not start"
  exit 0
fi

rc=""
for _ in $(seq 1 240); do
  if ! kill -0 "$velmor" 2>/dev/null; then
    set +e
    wait "$velmor"
    rc=$?
    set -e
    break
  fi
  sleep 0.5
done
for _ in $(seq 1 60); do grep -q '^done' "$record" 2>/dev/null && break; sleep 0.5; done

echo "gateway log:"
sed 's/^/  /' "$ws_work/gateway.log"
echo "velmor exit code: ${rc:-still running}"
echo "stand-in record ($(ws_winpath "$record")):"
sed 's/^/  /' "$record" 2>/dev/null || echo "  (none: powershell.exe was not started)"
[ -f "$record" ] || exit 1

arg() { sed -n "s/^argv\[$1\]: //p" "$record"; }
script_file="$ws_temp/corvane-update.ps1"
# The release's signed manifest, when the release folder has one: its digest is the seventh
# script argument either way; without one, that argument is empty.
manifest="$release/runtime-manifest.json"
manifest_sha=""
[ -f "$manifest" ] && manifest_sha=$(sha256sum "$manifest" | cut -d' ' -f1)
# The way the program took: the archive, or a folder of files rebuilt from what it fetched.
staged_dir="$ws_temp/corvane-update"
way="archive"
[ "$(arg 8)" = "$temp_win\\corvane-update" ] && way="folder"
ws_say "the program handed over the $way"
# Every file of the folder is listed in the manifest's "contents" with its size and SHA-256, and
# every listed file is there; the manifest is the release's.
staged_matches_manifest() {
  cmp -s "$staged_dir/runtime-manifest.json" "$manifest" || return 1
  python3 - "$staged_dir" "$manifest" <<'PY'
import hashlib, json, os, sys
folder, manifest = sys.argv[1], sys.argv[2]
contents = json.load(open(manifest, encoding='utf-8'))['contents']
found = {}
for parent, _, names in os.walk(folder):
    for name in names:
        path = os.path.join(parent, name)
        rel = os.path.relpath(path, folder).replace(os.sep, '/')
        if rel != 'runtime-manifest.json':
            data = open(path, 'rb').read()
            found[rel] = {'size': len(data), 'sha256': hashlib.sha256(data).hexdigest()}
listed = {name: {'size': entry['size'], 'sha256': entry['sha256']} for name, entry in contents.items()}
for name in sorted(set(found) | set(listed)):
    if found.get(name) != listed.get(name):
        print('  differs: %s' % name)
sys.exit(0 if found == listed else 1)
PY
}
echo "checks:"
check "Velmor exited with 0" [ "${rc:-x}" = 0 ]
check "thirteen arguments" grep -qx 'argc: 13' "$record"
check "-NoProfile -NonInteractive -ExecutionPolicy Bypass -File" \
  [ "$(arg 1) $(arg 2) $(arg 3) $(arg 4) $(arg 5)" = "-NoProfile -NonInteractive -ExecutionPolicy Bypass -File" ]
check "script path $temp_win\\corvane-update.ps1" [ "$(arg 6)" = "$temp_win\\corvane-update.ps1" ]
if [ "$way" = folder ]; then
  check "the manifest was downloaded" grep -q "GET /api/releases/windows/999999/runtime-manifest.json 200" "$ws_work/gateway.log"
  check "the rebuilt files are in $temp_win\\corvane-update" [ -d "$staged_dir" ]
  check "no archive digest for a folder" [ -z "$(arg 11)" ]
  check "the folder holds exactly the files the manifest lists" staged_matches_manifest
else
  check "the archive was downloaded" grep -q "GET /api/releases/windows/999999/$(basename "$archive") 200" "$ws_work/gateway.log"
  check "archive path $temp_win\\corvane-update.zip" [ "$(arg 8)" = "$temp_win\\corvane-update.zip" ]
  check "the archive's SHA-256 as announced" [ "$(arg 11)" = "$(sha256sum "$archive" | cut -d' ' -f1)" ]
fi
check "install folder $install_win" [ "$(arg 9)" = "$install_win" ]
check "executable name $ws_exe" [ "$(arg 10)" = "$ws_exe" ]
check "the build as announced" [ "$(arg 12)" = 999999 ]
published="as published"
[ -n "$manifest_sha" ] || published=": none published, empty"
check "the signed manifest's SHA-256 $published" \
  [ "$(arg 13)" = "$manifest_sha" ]
check "Velmor ended only after the updater said it had started" grep -qx 'started marker: written' "$record"
check "the started marker names Velmor's process and the build" \
  [ "$(cat "$ws_temp/corvane-update-started.txt" 2>/dev/null)" = "$(printf 'started\t%s\t999999' "$(arg 7)")" ]
check "powershell.exe started by its absolute path" grep -qi '^commandline: "\{0,1\}C:\\windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe' "$record"
check "the seventh argument is Velmor's process id, which ended with 0" \
  grep -q "^waited: process $(arg 7) ended with exit code 0" "$record"
check "the script in TEMP is the program's updater, byte for byte" cmp -s "$script_file" "$ws_root/client/update/updater.ps1"
check "the script is ASCII with line feeds only" grep -q ' 0 carriage returns, 0 non-ASCII bytes, ends with a line feed' "$record"
[ "$way" = folder ] || check "the archive in TEMP is the served one" cmp -s "$ws_temp/corvane-update.zip" "$archive"
check "no console, standard input from NUL" grep -q '^stdin: character device (NUL)' "$record"
check "PowerShell works in the system folder, not in Velmor's" grep -qixF 'working folder: C:\windows\system32' "$record"
check "the DLL named by the planted openssl.cnf was never loaded" [ ! -e "$planted_marker" ]
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  cp "$ws_work/offer.png" "${VELMOR_OFFER_SHOT:-/dev/null}" 2>/dev/null || true
  exit 1
fi
echo "the hand-off works under wine"
