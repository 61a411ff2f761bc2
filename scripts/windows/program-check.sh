#!/usr/bin/env bash
# The installed Velmor.exe as Windows sees it, in a throwaway Windows 10 prefix on a virtual
# display:
#   1. its resources, read back with icoutils' wrestool: the application icon (the sizes of
#      client/app/velmor.ico) and exactly one application manifest, which declares Windows 10/11,
#      per-monitor-v2 DPI awareness, long paths, asInvoker and UTF-8 as the active code page;
#   2. its imports: DwmSetWindowAttribute (the dark title bar) and SetDefaultDllDirectories (the
#      DLL search order);
#   3. one Velmor per session: with Velmor running and its window minimised, a second start ends
#      with exit code 0, leaves one Velmor window, and that window is restored and in front
#      (in a wine virtual desktop, where wine itself manages the windows);
#   4. the dark title bar: Velmor.exe asks DWM for it on its window before the window is first
#      shown, with the attribute of the prefix's Windows build (read from wine's relay trace).
# Each check prints "ok - ..." or "not ok - ..."; exits non-zero when any fails.
#
#   scripts/windows/program-check.sh [setup.exe]
#
# Without an argument: VELMOR_INSTALLER, else the newest velmor-*-windows-setup.exe of the
# Windows build folder. The windows are looked at from the Windows side by
# tests/windows/window_tool.c, compiled here with mingw-w64. See scripts/windows/session.sh for
# the settings (VELMOR_WINE_TEMPLATE saves making a prefix).
set -euo pipefail
source "$(dirname "$0")/session.sh"
start=$(date +%s.%N)

installer=${1:-${VELMOR_INSTALLER:-}}
if [ -z "$installer" ]; then
  installer=$(ls -t "$ws_build"/velmor-*-windows-setup.exe 2>/dev/null | head -n 1 || true)
  [ -n "$installer" ] || { echo "no installer in $ws_build (scripts/windows/build.sh makes it)" >&2; exit 1; }
fi
[ -f "$installer" ] || { echo "no installer at $installer" >&2; exit 1; }
export VELMOR_INSTALLER=$installer

checks=0 failures=0
check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  checks=$((checks + 1))
  if "$@"; then echo "ok - $what"; else echo "not ok - $what"; failures=$((failures + 1)); fi
}
equals() { [ "$1" = "$2" ] || { echo "# got: $1" >&2; echo "# expected: $2" >&2; false; }; }

# The installed program as a user starts it: none of the Qt settings of the stage's test programs
# (the offscreen platform among them) reaches it.
unset WINEPATH WINEQT_PLUGIN_PATH WINEQT_QPA_PLATFORM WINEQT_QUICK_BACKEND WINEQT_ENABLE_REGEXP_JIT QML2_IMPORT_PATH

window_tool="$ws_work/window_tool.exe"
x86_64-w64-mingw32-gcc-posix -O2 -municode -static -o "$window_tool" "$ws_root/tests/windows/window_tool.c"
window() { "$ws_wine" "$window_tool" "$@" 2>>"$ws_work/wine.log" | tr -d '\r'; }

ws_display
ws_prefix
# Every program of this prefix in one wine virtual desktop, where wine manages the windows itself:
# without a window manager on the display, a minimised window of the X side never comes back.
"$ws_wine" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
"$ws_wine" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1280x800 /f >/dev/null 2>&1
ws_install
exe="$ws_app/$ws_exe"
ws_say "checking $exe"

# --- 1. resources ------------------------------------------------------------------------------
# The icon sizes of an .ico, "16x16 20x20 ...", in its own order.
icon_sizes() { icotool --list "$1" | sed -n 's/.*--width=\([0-9]*\) --height=\([0-9]*\).*/\1x\2/p' | tr '\n' ' '; }
wrestool --extract --type=14 --output="$ws_work/exe-icon.ico" "$exe" 2>/dev/null || true
check "Velmor.exe carries one icon group" equals "$(wrestool --list --type=14 "$exe" | wc -l)" 1
check "its icon holds the sizes of client/app/velmor.ico" \
  equals "$(icon_sizes "$ws_work/exe-icon.ico" 2>/dev/null)" "$(icon_sizes "$ws_root/client/app/velmor.ico")"

# A second manifest (a toolchain's default one) would leave Windows to pick one of them.
check "Velmor.exe carries exactly one manifest" equals "$(wrestool --list --type=24 "$exe" | wc -l)" 1
wrestool --extract --raw --type=24 "$exe" >"$ws_work/manifest.xml" 2>/dev/null || true
manifest_has() { # manifest_has NAMESPACE ELEMENT [ATTRIBUTE] VALUE: one element of that value
  python3 - "$ws_work/manifest.xml" "$@" <<'EOF'
import sys
import xml.etree.ElementTree as ET
path, namespace, element, *rest = sys.argv[1:]
attribute, value = (rest[0], rest[1]) if len(rest) == 2 else (None, rest[0])
try:
    root = ET.parse(path).getroot()
except (OSError, ET.ParseError) as error:
    sys.exit(f"# the manifest does not parse: {error}")
found = [(node.get(attribute) if attribute else (node.text or "").strip())
         for node in root.iter("{%s}%s" % (namespace, element))]
if found != [value]:
    sys.exit(f"# {element}: {found}, expected [{value!r}]")
EOF
}
asm_v3=urn:schemas-microsoft-com:asm.v3
check "the manifest runs it as the invoking user (asInvoker)" \
  manifest_has "$asm_v3" requestedExecutionLevel level asInvoker
check "the manifest names Windows 10 and 11 as supported" \
  manifest_has urn:schemas-microsoft-com:compatibility.v1 supportedOS Id '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}'
check "the manifest declares per-monitor-v2 DPI awareness" \
  manifest_has http://schemas.microsoft.com/SMI/2016/WindowsSettings dpiAwareness PerMonitorV2
check "the manifest declares long paths" \
  manifest_has http://schemas.microsoft.com/SMI/2016/WindowsSettings longPathAware true
check "the manifest makes UTF-8 the active code page" \
  manifest_has http://schemas.microsoft.com/SMI/2019/WindowsSettings activeCodePage UTF-8

# --- 2. imports --------------------------------------------------------------------------------
imports=$(x86_64-w64-mingw32-objdump -p "$exe")
# The functions objdump lists under one DLL's heading.
imported_from() { awk -v dll="$1" 'tolower($0) ~ "dll name: " dll { inside = 1; next } /DLL Name:/ { inside = 0 } inside' <<<"$imports"; }
check "Velmor.exe imports DwmSetWindowAttribute from dwmapi.dll" grep -qw DwmSetWindowAttribute <(imported_from dwmapi.dll)
check "Velmor.exe imports SetDefaultDllDirectories from kernel32.dll" \
  grep -qw SetDefaultDllDirectories <(imported_from kernel32.dll)

# --- 3. one Velmor per session -----------------------------------------------------------------
# Started from drive C:, as the Start-menu entry starts it (its working folder is the install
# folder); no server is set, so it shows its first screen and waits.
exe_win=$("$ws_wine" winepath -w "$exe" 2>/dev/null | tr -d '\r')
started() { # started NAME: the wine process of one start, its exit code in $ws_work/NAME.code
  (cd "$ws_app" && { "$ws_wine" "$exe_win" >"$ws_work/$1.log" 2>&1; echo $? >"$ws_work/$1.code"; }) &
  ws_pids+=($!)
}
started first
shown=""
for _ in $(seq 1 240); do
  shown=$(window find Velmor)
  [ -n "$shown" ] && break
  [ -f "$ws_work/first.code" ] && break
  sleep 0.5
done
check "the first start shows one window" equals "$(wc -w <<<"$shown")" 1
first_window=$(head -n 1 <<<"$shown")
window minimize "$first_window" || true
check "the window is minimised before the second start" equals "$(window state "$first_window" | cut -d' ' -f1)" minimized

second_start=$(date +%s.%N)
started second
for _ in $(seq 1 120); do [ -f "$ws_work/second.code" ] && break; sleep 0.5; done
ws_say "the second start ended after $(ws_since "$second_start") s"
check "the second start ends with exit code 0" equals "$(cat "$ws_work/second.code" 2>/dev/null || echo 'still running')" 0
check "one Velmor window is shown, the first one's" equals "$(window find Velmor)" "${first_window:-(none)}"
check "the running window is restored and in front" equals "$(window state "$first_window")" "restored foreground"
check "the first Velmor is still running" [ ! -f "$ws_work/first.code" ]

# --- 4. the dark frame ---------------------------------------------------------------------------
# Wine's DWM draws no frame, so what is checked is the request, as wine's relay channel records
# the calls (only DwmSetWindowAttribute and ShowWindow are traced): Velmor.exe itself asks for the
# dark frame's attribute of this Windows build, on its window, before that window is first shown.
# (Qt's platform plug-in makes a call of its own; only one from Velmor.exe's image counts.)
/usr/lib/wine/wineserver -k 2>/dev/null || true # the Velmors of the single-instance check
/usr/lib/wine/wineserver -w
"$ws_wine" reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /d 'dwmapi.DwmSetWindowAttribute;user32.ShowWindow' \
  /f >/dev/null 2>&1
build_number=$(sed -n 's/^"CurrentBuildNumber"="\([0-9]*\)"/\1/p' "$WINEPREFIX/system.reg" | head -n 1)
(cd "$ws_app" && WINEDEBUG=-all,+relay "$ws_wine" "$exe_win" >"$ws_work/relay.log" 2>&1) &
ws_pids+=($!)
shown=""
for _ in $(seq 1 240); do
  shown=$(window find Velmor)
  [ -n "$shown" ] && break
  sleep 0.5
done
sleep 1
/usr/lib/wine/wineserver -k 2>/dev/null || true
/usr/lib/wine/wineserver -w
image=$(awk '$1 == "ImageBase" || $1 == "SizeOfImage" { print $2 }' <<<"$imports" | tr '\n' ' ')
dark_frame_requested() { # dark_frame_requested BUILD IMAGEBASE SIZEOFIMAGE < relay log
  python3 -c '
import re, sys
build, base, size = int(sys.argv[1]), int(sys.argv[2], 16), int(sys.argv[3], 16)
expected = 20 if build >= 18985 else 19 if build >= 17763 else None
requests, shown = [], {}
for number, line in enumerate(sys.stdin):
    call = re.search(r"Call dwmapi\.DwmSetWindowAttribute\(([0-9a-f]+),([0-9a-f]+),[0-9a-f]+,([0-9a-f]+)\) ret=([0-9a-f]+)", line)
    if call and base <= int(call[4], 16) < base + size:
        requests.append((number, int(call[1], 16), int(call[2], 16), int(call[3], 16)))
    show = re.search(r"Call user32\.ShowWindow\(([0-9a-f]+),([0-9a-f]+)\)", line)
    if show and int(show[2], 16) != 0:  # SW_HIDE shows nothing
        shown.setdefault(int(show[1], 16), number)
print(f"# Windows build {build}: attribute {expected} expected; Velmor.exe asked (window, attribute, size):",
      [(hex(w), a, n) for _, w, a, n in requests] or "nothing", file=sys.stderr)
sys.exit(0 if expected and any(a == expected and n == 4 and w in shown and at < shown[w]
                               for at, w, a, n in requests) else 1)
' "$@"
}
check "Velmor.exe asks DWM for the dark frame (the attribute of Windows build ${build_number:-?}) before its window is first shown" \
  dark_frame_requested "${build_number:-0}" $image <"$ws_work/relay.log"

echo "# windows-program-check: $checks checks, $failures failed, $(ws_since "$start") s"
[ "$failures" -eq 0 ]
