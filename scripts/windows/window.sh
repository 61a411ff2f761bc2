#!/usr/bin/env bash
# Velmor for Windows, installed by its silent installer into a fresh wine prefix, started on a
# virtual display against the local demo gateway; a message is typed with xdotool and the reply
# is awaited in the gateway's log and on screen. Leaves the screenshot at OUT (default
# velmor-wine-window.png) and prints what it saw. See scripts/windows/session.sh for the settings.
# With VELMOR_WINE_DESKTOP=WxH (e.g. 1280x800) it runs in a wine virtual desktop of that size,
# where wine draws the window frames itself: the title bar with the window's icon and title.
#
#   scripts/windows/window.sh [OUT.png]
#   VELMOR_WINE_DESKTOP=1280x800 scripts/windows/window.sh [OUT.png]
set -euo pipefail
source "$(dirname "$0")/session.sh"
out=$(realpath -m "${1:-velmor-wine-window.png}")
message="Hello from wine"

ws_display
ws_prefix
ws_gateway
ws_install
ws_say "installed silently: $(find "$ws_app" -type f | wc -l) files in $ws_app"

exe_win=$("$ws_wine" winepath -w "$ws_app/$ws_exe" 2>/dev/null | tr -d '\r')
start=$(date +%s.%N)
desktop=${VELMOR_WINE_DESKTOP:-}
launch=("$exe_win") title='^Velmor$'
if [ -n "$desktop" ]; then
  launch=(explorer "/desktop=Velmor,$desktop" "$exe_win") title='^Velmor - Wine desktop$'
fi
VELMOR_SERVER_URL="$ws_url" VELMOR_API_TOKEN="$ws_token" "$ws_wine" "${launch[@]}" >"$ws_work/velmor.log" 2>&1 &
velmor=$!
ws_pids+=("$velmor")

# The window is up once it is mapped and shows more than its background.
window=""
for _ in $(seq 1 120); do
  window=$(xdotool search --onlyvisible --name "$title" 2>/dev/null | head -1 || true)
  if [ -n "$window" ]; then
    import -window root "$ws_work/screen.png" 2>/dev/null
    [ "$(convert "$ws_work/screen.png" -format %k info:)" -gt 50 ] && break
  fi
  kill -0 "$velmor" 2>/dev/null || { echo "Velmor ended early" >&2; cat "$ws_work/velmor.log" >&2; exit 1; }
  sleep 0.5
done
shown=$(ws_since "$start")
eval "$(xdotool getwindowgeometry --shell "$window")"
ws_say "window $window shown after ${shown}s at ${X},${Y} size ${WIDTH}x${HEIGHT}"

# The composer is focused at start; a click into it first, as a user would, with no window
# manager to give the window the focus. In a virtual desktop Velmor's window is already the
# active one inside it; the desktop gets the keyboard.
if [ -n "$desktop" ]; then
  xdotool windowfocus --sync "$window"
else
  xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT - 40)) click 1
fi
sleep 1
xdotool type --delay 60 "$message"
sleep 0.5
xdotool key ctrl+Return
ws_say "typed \"$message\" and pressed Ctrl+Enter"

replied=""
for _ in $(seq 1 120); do
  if grep -q 'POST /api/chat' "$ws_work/gateway.log" 2>/dev/null; then
    replied=yes
    break
  fi
  sleep 0.5
done
sleep 6 # the demo reply streams word by word
import -window root "$out"
echo "gateway log:"
sed 's/^/  /' "$ws_work/gateway.log"
if [ -z "$replied" ]; then
  echo "no chat request reached the gateway" >&2
  exit 1
fi
echo "screenshot: $out"
