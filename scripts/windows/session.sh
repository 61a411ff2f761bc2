# Shared by the scripts that run the Windows build under wine on a virtual display against the
# local demo gateway (windows-window.sh, windows-update-handoff.sh, bench/windows.sh). Sourced.
#
# Environment:
#   VELMOR_WINDOWS_BUILD  the Windows build folder of scripts/windows/build.sh (default build-windows):
#                         install/ is the install tree, releases/ its release
#   VELMOR_INSTALLER      an installer to use instead of building one from install/
#   VELMOR_GATEWAY        a Linux velmor-gateway to use instead of building one (build-run, as run.sh)
#   VELMOR_WINSDK         the Windows SDK (default ../shared/winsdk unpacked, or build/winsdk of the build)
#   VELMOR_WINE_TEMPLATE  a Windows 10 prefix to copy instead of creating one (only read)
#   VELMOR_KEEP=1         keep the scratch folder (wine prefix, logs, screenshots) and print it
set -euo pipefail

ws_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
ws_build=${VELMOR_WINDOWS_BUILD:-$ws_root/build-windows}
ws_wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
[ -x "$ws_wine" ] || { echo "wine64 is missing (Debian package wine64)" >&2; exit 1; }
ws_work=$(mktemp -d /tmp/velmor-wine.XXXXXX)
ws_pids=()
# No Mono or Gecko prompts; and no winemenubuilder, which would turn the installer's Start-menu
# entry into a .desktop file in this machine's own ~/.local/share/applications.
export WINEPREFIX="$ws_work/wine" WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# What Velmor picks by itself under wine (client/app/main.cpp); set here too so that a build from
# before that setting draws the same way. Set them empty to leave the choice to the program.
export QSG_RHI_BACKEND=${QSG_RHI_BACKEND-opengl} QSG_RENDER_LOOP=${QSG_RENDER_LOOP-basic}

ws_say() { echo "[$(date +%T)] $*" >&2; }
# Seconds since START (a `date +%s.%N` value), and arithmetic on decimals.
ws_since() { awk -v start="$1" -v now="$(date +%s.%N)" 'BEGIN { printf "%.2f", now - start }'; }
ws_calc() { awk "BEGIN { printf \"$1\", $2 }"; }

ws_cleanup() {
  local pid
  for pid in "${ws_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -d "$WINEPREFIX" ] && /usr/lib/wine/wineserver -k 2>/dev/null || true
  for pid in "${ws_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "${VELMOR_KEEP:-}" = 1 ]; then
    echo "kept $ws_work" >&2
  else
    rm -rf "$ws_work"
  fi
}
trap ws_cleanup EXIT INT TERM

# A Windows path for a file of this machine (wine maps the root to Z:).
ws_winpath() { printf 'Z:%s' "$(realpath -m "$1" | tr / '\\')"; }

# A display of our own: the first free number from 90 on.
ws_display() {
  local n=90
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$ws_work/xvfb.log" 2>&1 &
  ws_pids+=($!)
  export DISPLAY=":$n"
  for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && return 0; sleep 0.1; done
  echo "Xvfb did not start" >&2
  exit 1
}

# A fresh prefix set to Windows 10; Velmor's per-user folders lie in it. A copy of
# VELMOR_WINE_TEMPLATE when set: seconds instead of the half minute wineboot takes.
ws_prefix() {
  if [ -n "${VELMOR_WINE_TEMPLATE:-}" ]; then
    [ -f "$VELMOR_WINE_TEMPLATE/system.reg" ] || { echo "no wine prefix at $VELMOR_WINE_TEMPLATE" >&2; exit 1; }
    # A wineserver still running there writes the registry out when it ends.
    WINEPREFIX=$VELMOR_WINE_TEMPLATE /usr/lib/wine/wineserver -w
    cp -a "$VELMOR_WINE_TEMPLATE" "$WINEPREFIX"
  else
    "$ws_wine" wineboot -i >"$ws_work/wineboot.log" 2>&1
    "$ws_wine" winecfg -v win10 >/dev/null 2>&1
    /usr/lib/wine/wineserver -w
  fi
  ws_local="$WINEPREFIX/drive_c/users/${USER:-$(id -un)}/AppData/Local"
  [ -d "$ws_local" ] || ws_local=$(find "$WINEPREFIX/drive_c/users" -maxdepth 3 -type d -path '*/AppData/Local' | head -1)
  ws_temp="$(dirname "$ws_local")/../Temp"
  ws_temp=$(realpath -m "$ws_temp")
}

# The local demo gateway on a free loopback port with a fresh token; sets ws_url and ws_token.
# Extra arguments go to the gateway (--releases-dir ...). Its log: $ws_work/gateway.log.
ws_gateway() {
  local gateway=${VELMOR_GATEWAY:-}
  if [ -z "$gateway" ]; then
    (cd "$ws_root" && cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_BUILD_TESTS=OFF >/dev/null &&
      cmake --build build-run --target velmor-gateway >/dev/null)
    gateway="$ws_root/build-run/gateway/velmor-gateway"
  fi
  ws_token=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
  VELMOR_API_TOKEN="$ws_token" "$gateway" --listen 127.0.0.1:0 --port-file "$ws_work/port" \
    --examples-file "$ws_work/examples.jsonl" --demo-delay-ms 30 "$@" >"$ws_work/gateway.log" 2>&1 &
  ws_pids+=($!)
  for _ in $(seq 1 100); do [ -s "$ws_work/port" ] && break; sleep 0.1; done
  [ -s "$ws_work/port" ] || { echo "the gateway did not start" >&2; cat "$ws_work/gateway.log" >&2; exit 1; }
  ws_url="http://127.0.0.1:$(cat "$ws_work/port")/"
}

# The version and build the Windows build was made with, as build-windows.sh takes them.
ws_version() { sed -n 's/^project(Velmor VERSION \([0-9.]*\).*/\1/p' "$ws_root/CMakeLists.txt"; }

# The installer: VELMOR_INSTALLER, or one built from the install tree. Sets ws_installer.
ws_installer() {
  ws_installer=${VELMOR_INSTALLER:-}
  [ -n "$ws_installer" ] && return 0
  [ -d "$ws_build/install" ] || { echo "no Windows install tree at $ws_build/install (scripts/windows/build.sh)" >&2; exit 1; }
  local build=${VELMOR_BUILD_NUMBER:-1} archive=()
  mapfile -t archive < <(ls "$ws_build/releases/windows/$build/"*.zip 2>/dev/null)
  ws_installer=$("$ws_root/scripts/windows/installer.sh" --install-dir "$ws_build/install" --version "$(ws_version)" \
    --build "$build" --output "$ws_work/velmor-$(ws_version)-windows-setup.exe" \
    ${archive:+--release-archive "${archive[0]}"})
}

# Installs Velmor with the silent installer; sets ws_app (unix path of the install folder) and
# ws_exe (the executable's name).
ws_install() {
  ws_installer
  "$ws_wine" "$ws_installer" /S
  /usr/lib/wine/wineserver -w
  ws_app="$ws_local/Programs/Velmor"
  ws_exe=$(find "$ws_app" -maxdepth 1 -iname '*.exe' ! -iname 'Uninstall*' -printf '%f\n' | head -1)
  [ -n "$ws_exe" ] || { echo "the silent install left no program in $ws_app" >&2; exit 1; }
}
