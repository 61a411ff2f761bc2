#!/usr/bin/env bash
# Velmor for Windows under wine next to the Linux build, from one run:
#   - cold start to first frame: from starting the program to the first screenshot of the
#     display that shows the window's content (more than its background), on a virtual display
#     of its own; the wine prefix is booted and wineserver is running, the program has not run
#     in it yet. The time the window is first mapped is given too.
#   - idle RSS: the program's resident memory (VmRSS) 15 s after its content appeared, connected
#     to the local demo gateway and doing nothing.
#   - sizes: the installer, the release archive, and the install tree.
# Settings as for scripts/windows/session.sh, plus VELMOR_LINUX_CLIENT (default: the velmor of
# build/ or build-run/, built like scripts/run.sh when neither exists).
set -euo pipefail
source "$(dirname "$0")/../scripts/windows/session.sh"

linux_client=${VELMOR_LINUX_CLIENT:-}
if [ -z "$linux_client" ]; then
  for candidate in "$ws_root/build/client/app/velmor" "$ws_root/build-run/client/app/velmor"; do
    [ -x "$candidate" ] && linux_client=$candidate && break
  done
fi
if [ -z "$linux_client" ]; then
  (cd "$ws_root" && cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_BUILD_TESTS=OFF >/dev/null &&
    cmake --build build-run --target velmor >/dev/null)
  linux_client="$ws_root/build-run/client/app/velmor"
fi

ws_display
ws_prefix
ws_gateway
ws_install
export XDG_CONFIG_HOME="$ws_work/xdg" VELMOR_SERVER_URL="$ws_url" VELMOR_API_TOKEN="$ws_token"

now() { date +%s.%N; }
# measure NAME PID-FINDER COMMAND...: starts the command, prints "mapped shown rss_kib"
measure() {
  local name=$1 finder=$2
  shift 2
  local start mapped="" shown="" window="" pid colours
  start=$(now)
  "$@" >"$ws_work/$name.log" 2>&1 &
  local launcher=$!
  ws_pids+=("$launcher")
  for _ in $(seq 1 600); do
    if [ -z "$mapped" ]; then
      window=$(xdotool search --onlyvisible --name '^Velmor$' 2>/dev/null | head -1 || true)
      [ -n "$window" ] && mapped=$(ws_since "$start")
    fi
    if [ -n "$mapped" ]; then
      import -window root "$ws_work/$name.png" 2>/dev/null || true
      colours=$(convert "$ws_work/$name.png" -format %k info: 2>/dev/null || echo 0)
      if [ "$colours" -gt 50 ]; then
        shown=$(ws_since "$start")
        break
      fi
    fi
    kill -0 "$launcher" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$shown" ] || { echo "$name: the window did not show its content" >&2; cat "$ws_work/$name.log" >&2; exit 1; }
  sleep 15
  pid=$($finder "$launcher")
  local rss
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  kill "$launcher" 2>/dev/null || true
  [ "$pid" = "$launcher" ] || kill "$pid" 2>/dev/null || true
  wait "$launcher" 2>/dev/null || true
  sleep 1
  echo "$mapped $shown $rss"
}
# Under wine the program is a process of its own whose command line names the exe; it is a
# descendant of nothing we started (wineserver starts it), so it is found by its command line
# within this prefix's processes.
wine_pid() {
  local pid
  for pid in $(pgrep -f "$ws_exe" || true); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then
      echo "$pid"
      return
    fi
  done
}
self_pid() { echo "$1"; }

exe_win=$("$ws_wine" winepath -w "$ws_app/$ws_exe" 2>/dev/null | tr -d '\r')
read -r win_mapped win_shown win_rss < <(measure windows wine_pid "$ws_wine" "$exe_win")
[ -n "${win_shown:-}" ] || exit 1
/usr/lib/wine/wineserver -w
read -r lin_mapped lin_shown lin_rss < <(measure linux self_pid "$linux_client")
[ -n "${lin_shown:-}" ] || exit 1

installer_bytes=$(stat -c %s "$ws_installer")
archive=$(ls "$ws_build/releases/windows/"*/*.zip 2>/dev/null | head -1 || true)
if [ -z "$archive" ]; then
  archive=$(ls "$(python3 "$ws_root/scripts/make-release.py" --install-dir "$ws_build/install" --platform windows \
    --version "$(ws_version)" --build 1 --releases-dir "$ws_work/releases")"/*.zip)
fi
archive_bytes=$(stat -c %s "$archive")
tree_bytes=$(du -sb "$ws_build/install" | cut -f1)
tree_files=$(find "$ws_build/install" -type f | wc -l)

ratio() { ws_calc "%.2f" "$1 / $2"; }
mib() { ws_calc "%.1f" "$1 / 1048576"; }
printf '%-34s %12s %12s %8s\n' "" "Windows/wine" "Linux" "ratio"
printf '%-34s %11.2fs %11.2fs %7sx\n' "window mapped" "$win_mapped" "$lin_mapped" "$(ratio "$win_mapped" "$lin_mapped")"
printf '%-34s %11.2fs %11.2fs %7sx\n' "cold start to first frame shown" "$win_shown" "$lin_shown" "$(ratio "$win_shown" "$lin_shown")"
printf '%-34s %9s MiB %8s MiB %7sx\n' "idle RSS" "$(mib $((win_rss * 1024)))" "$(mib $((lin_rss * 1024)))" "$(ratio "$win_rss" "$lin_rss")"
echo "installer      $(basename "$ws_installer"): $installer_bytes bytes ($(mib "$installer_bytes") MiB)"
echo "release        $(basename "$archive"): $archive_bytes bytes ($(mib "$archive_bytes") MiB)"
echo "install tree   $tree_files files, $tree_bytes bytes ($(mib "$tree_bytes") MiB); archive/tree $(ratio "$archive_bytes" "$tree_bytes"), installer/archive $(ratio "$installer_bytes" "$archive_bytes")"
