#!/bin/sh
# Runs a program against a real Secret Service: gnome-keyring-daemon on the D-Bus session this
# script runs in (dbus-run-session gives a private one), with a fresh login keyring in a throwaway
# home. --unlock reads the keyring's password from standard input, creates the keyring with it and
# unlocks it, so nothing asks a person for a password.
#   dbus-run-session -- secret_service_test.sh program [arguments...]
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/velmor-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
printf '%s' "velmor-test-keyring" | env -u DISPLAY gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
"$@"
