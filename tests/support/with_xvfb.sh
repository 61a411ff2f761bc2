#!/bin/sh
# Runs a command against an X server of its own:
#   with_xvfb.sh [Xvfb options...] -- command [arguments...]
#
# Xvfb picks the display number itself (-displayfd): the first number whose lock file and
# listening sockets, the abstract one included, are all free. xvfb-run -a looks only for lock
# files in /tmp, which an X server of another mount namespace on the same machine (another
# checkout's test run, say) does not share; the new server then started without the abstract
# socket that the other one holds, and the test's program, which tries that socket first, reached
# the other server ("could not connect to display :150") or, without a cookie there, typed into
# its windows.
#
# The server accepts only the cookie this script made; XAUTHORITY names it for the command.
set -eu

server_options=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  server_options="$server_options $1"
  shift
done
if [ $# -lt 2 ]; then
  echo "usage: $0 [Xvfb options...] -- command [arguments...]" >&2
  exit 2
fi
shift

work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-x-XXXXXX")
server=""
finish() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || :
    wait "$server" 2>/dev/null || :
  fi
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

export XAUTHORITY="$work/Xauthority"
cookie=$(mcookie)
# The server reads every cookie of its file, whatever display it is written for; the entry for
# the number it chooses is added once that number is known, for the clients.
: >"$XAUTHORITY"
xauth -q add :0 . "$cookie"

mkfifo "$work/display"
# -noreset: an X server otherwise resets whenever its last client leaves (a helper that set a
# property and went, say); a program connecting around then was seen refused ("could not connect
# to display").
# shellcheck disable=SC2086 # the options are words of their own
Xvfb -displayfd 3 -nolisten tcp -noreset -auth "$XAUTHORITY" $server_options \
  3>"$work/display" >"$work/server.log" 2>&1 &
server=$!
# The number arrives once the server accepts connections; an empty read means it ended first.
number=""
read -r number <"$work/display" || :
if [ -z "$number" ]; then
  echo "Xvfb did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi
xauth -q add ":$number" . "$cookie"

export DISPLAY=":$number"
set +e
"$@"
status=$?
set -e
exit "$status"
