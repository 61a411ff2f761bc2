#!/usr/bin/env bash
# Reply streaming benchmark: a local server streams N one-word pieces (paragraphs of 100 words,
# or one endless paragraph) into the real Velmor window under Xvfb, as fast as the client takes
# them and at 2,000 pieces/s, and the same long reply with a 50-row table halfway through.
# Prints, per run: CPU per piece, wall time, the longest UI-thread stall, frames drawn and
# whether every piece is shown (see bench/reply_bench.cpp).
#
#   bash bench/reply.sh                       # this tree
#   bash bench/reply.sh --baseline REV        # REV as well, built from `git archive REV` with
#                                             # this bench program; runs alternate on one machine
#   CASES="1000:0:100 5000:0:100:50" bash bench/reply.sh
#                          # pieces:rate(0 = max):paragraph(0 = none)[:table rows(default 0)]
#   XVFB_DISPLAY=77 bash bench/reply.sh       # a fixed X display, for runs beside tests that
#                                             # start their own (xvfb-run -a can pick theirs)
set -euo pipefail
cd "$(dirname "$0")/.."
baseline=""
if [ "${1:-}" = "--baseline" ]; then
  baseline=$2
  shift 2
fi
build=${BUILD_DIR:-build-reply-rel}
cases=${CASES:-"1000:0:100 5000:0:100 20000:0:100 1000:2000:100 5000:2000:100 20000:2000:100 5000:0:0 5000:0:100:50 5000:2000:100:50"}

configure_and_build() {
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_GATEWAY=OFF >/dev/null
  cmake --build "$2" --target velmor-reply-bench >/dev/null
}

configure_and_build . "$build"
benches=("after=$build/bench/velmor-reply-bench")

if [ -n "$baseline" ]; then
  work=/var/tmp/velmor-reply-baseline-$(git rev-parse --short "$baseline")
  if [ ! -x "$work/build/bench/velmor-reply-bench" ]; then
    rm -rf "$work/src"
    mkdir -p "$work/src"
    git archive "$baseline" | tar -x -C "$work/src"
    # The baseline is measured by this very bench program.
    cp bench/reply_bench.cpp "$work/src/bench/"
    if ! grep -q velmor-reply-bench "$work/src/bench/CMakeLists.txt"; then
      printf '%s\n' 'add_executable(velmor-reply-bench EXCLUDE_FROM_ALL reply_bench.cpp)' \
        'target_link_libraries(velmor-reply-bench PRIVATE velmorclient velmorclientplugin)' \
        >> "$work/src/bench/CMakeLists.txt"
    fi
    configure_and_build "$work/src" "$work/build"
  fi
  benches=("before=$work/build/bench/velmor-reply-bench" "${benches[@]}")
fi

display=(-a)
[ -n "${XVFB_DISPLAY:-}" ] && display=(-n "$XVFB_DISPLAY")
for case in $cases; do
  IFS=: read -r pieces rate paragraph table <<<"$case"
  for bench in "${benches[@]}"; do
    QT_QPA_PLATFORM=xcb xvfb-run "${display[@]}" -s "-screen 0 1280x900x24" "${bench#*=}" --label "${bench%%=*}" \
      --pieces "$pieces" --rate "$rate" --paragraph "$paragraph" --table "${table:-0}" 2>/dev/null \
      | grep 'pieces=' || true
  done
done
