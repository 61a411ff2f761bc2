#!/usr/bin/env bash
# A planted openssl.cnf in the folder OpenSSL reads by default, under wine: the Windows build's
# static libcrypto carries its OPENSSLDIR "/opt/winsdk/prefix/ssl", which Windows takes as a
# folder on the current drive (any local user can create C:\opt) and wine as a folder of the
# Linux side. There, in a mount namespace of this script's own (a tmpfs over /opt that nothing
# outside it sees), goes an openssl.cnf naming a DLL as a provider; the DLL leaves a marker when
# it is loaded. startup_test's child then takes OpenSSL's first steps the way Velmor does (the
# update's digest and signature checks), once without and once with Velmor's initialisation:
#   without it the DLL is loaded (the file lies where OpenSSL looks, and is read);
#   with it the DLL is never loaded, and the checks still pass.
# Each check prints "ok - ..." or "not ok - ..."; exits non-zero when any fails. Where no mount
# namespace can be made (no root, no user namespaces), it says so and checks nothing.
#
#   scripts/windows/openssl-folder-check.sh
#
# Environment: VELMOR_WINDOWS_BUILD (default build-windows: its cmake/startup_test.exe and
# planted_module.dll), VELMOR_WINE_TEMPLATE (a Windows 10 prefix to copy; default the build's
# wine/), VELMOR_WINSDK (default the build's unpacked SDK).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

if [ -z "${VELMOR_OPENSSL_FOLDER_NAMESPACE:-}" ]; then
  for flags in "-m" "-r -m"; do
    # shellcheck disable=SC2086 # the flags are separate words
    if unshare $flags --propagation private true 2>/dev/null; then
      VELMOR_OPENSSL_FOLDER_NAMESPACE=1 exec unshare $flags --propagation private "$BASH" "$0" "$@"
    fi
  done
  echo "# skipped: no mount namespace can be made here (unshare -m); nothing checked"
  exit 0
fi

build=${VELMOR_WINDOWS_BUILD:-$root/build-windows}
build=$(cd "$build" && pwd)
test_exe=$build/cmake/startup_test.exe
module=$build/cmake/planted_module.dll
sdk=${VELMOR_WINSDK:-$build/winsdk/velmor-winsdk}
template=${VELMOR_WINE_TEMPLATE:-$build/wine}
for file in "$test_exe" "$module" "$sdk/prefix/bin" "$template/system.reg"; do
  [ -e "$file" ] || { echo "openssl-folder-check: $file is missing (scripts/windows/build.sh, scripts/windows/test.sh)" >&2; exit 1; }
done

checks=0 failures=0
check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  checks=$((checks + 1))
  if "$@"; then echo "ok - $what"; else echo "not ok - $what"; failures=$((failures + 1)); fi
}

# The folder as the library carries it (X509_get_default_cert_area: the text before /certs).
folder=$(strings -a "$test_exe" | grep -x '/[^ ]*/ssl' | head -n 1)
case "$folder" in
  /opt/*) ;;
  *) echo "openssl-folder-check: the OpenSSL folder is \"$folder\", not under /opt; this check covers /opt only" >&2; exit 1 ;;
esac
mount -t tmpfs velmor-openssl-folder /opt
mkdir -p "$folder"

work=$(mktemp -d /tmp/velmor-openssl-folder.XXXXXX)
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
cleanup() {
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
WINEPREFIX=$template /usr/lib/wine/wineserver -w
cp -a "$template" "$WINEPREFIX"
unset DISPLAY WAYLAND_DISPLAY OPENSSL_CONF
export WINEPATH="Z:${sdk//\//\\}\\prefix\\bin"
cp "$module" "$WINEPREFIX/drive_c/planted-provider.dll"
printf '%s\n' 'openssl_conf = planted_init' '[planted_init]' 'providers = planted_providers' '[planted_providers]' \
  'default = planted_default' 'planted = planted_provider' '[planted_default]' 'activate = 1' '[planted_provider]' \
  'module = C:/planted-provider.dll' 'activate = 1' >"$folder/openssl.cnf"
echo "# planted $folder/openssl.cnf naming C:\\planted-provider.dll"
printf 'an archive to check\n' >"$WINEPREFIX/drive_c/corvane-update.zip"
digest=$(sha256sum "$WINEPREFIX/drive_c/corvane-update.zip" | cut -d' ' -f1)

# The child, started in C:\ (the current drive Windows would take the folder on); its output and
# whether the DLL left its marker.
child() { # child 0|1
  rm -f "$WINEPREFIX/drive_c/planted-module-loaded"
  (cd "$WINEPREFIX/drive_c" && VELMOR_PLANTED_MARKER='C:\planted-module-loaded' timeout 120 /usr/lib/wine/wine64 \
     "$test_exe" --startup-child openssl "$1" 'C:\corvane-update.zip' "$digest" 2>&1 | tr -d '\r' | tr '\n' ' ') || true
}
loaded() { [ -f "$WINEPREFIX/drive_c/planted-module-loaded" ]; }

said=$(child 0)
echo "# without the initialisation the child said: $said"
check "without OpenSSL's initialisation the DLL named by $folder/openssl.cnf is loaded" loaded
said=$(child 1)
echo "# with it the child said: $said"
check "with Velmor's initialisation that DLL is never loaded" eval '! loaded'
check "and the update's digest and signature checks pass" [ "$said" = "digest ok signature ok " ]

echo "# windows-openssl-folder-check: $checks checks, $failures failed"
[ "$failures" -eq 0 ]
