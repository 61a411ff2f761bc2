#!/usr/bin/env bash
# The Windows stage: cross-builds Velmor for Windows (scripts/windows/build.sh: the program, its
# install tree with the import check, the test programs), signed with a throwaway certificate;
# checks that every signed file verifies, that a second build in another folder gives the same
# bytes and that Velmor.exe linked with the SDK in other folders (scripts/windows/link-check.sh)
# is the same program; then runs every test program of that build under wine in a Windows 10
# prefix of its own, then the installed Velmor.exe, the installer
# (scripts/windows/installer-check.sh), the installed program's resources, imports, single
# instance and dark-frame request (scripts/windows/program-check.sh), a planted openssl.cnf
# (scripts/windows/openssl-folder-check.sh) and the update hand-off
# (scripts/windows/update-handoff.sh). Ends with a line "N passed, N failed" (test
# functions, QtTest's count, and one per check) and exits non-zero on any failure.
#
#   scripts/windows/test.sh                          # build, then test
#   VELMOR_WINDOWS_SKIP_BUILD=1 scripts/windows/test.sh   # test what is built already
#
# Needs no display: the tests draw with Qt's offscreen platform. QtTest writes its report to a
# file (-o FILE,txt), since wine's console output through a pipe loses lines; the script prints
# the file. Each program has a time limit (VELMOR_WINE_TEST_TIMEOUT, seconds, default 240).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
project=$PWD
build=${VELMOR_WINDOWS_BUILD:-$project/build-windows}
limit=${VELMOR_WINE_TEST_TIMEOUT:-240}

stage_start=$(date +%s)
mkdir -p "$build"
build=$(cd "$build" && pwd)
# Signed with a throwaway self-signed certificate made in the build folder, so that every test
# below runs the signed files a publisher ships; with a compiler cache for the second build.
authenticode=$build/test-certificate
bash scripts/windows/authenticode.sh test-certificate "$authenticode"
if [ "${VELMOR_WINDOWS_SKIP_BUILD:-}" != 1 ]; then
  (
    # No time-stamp server: the tests reach no network.
    unset VELMOR_SIGN_PKCS11_MODULE VELMOR_SIGN_TIMESTAMP_URL VELMOR_WINDOWS_SIGNATURES
    export VELMOR_SIGN_PFX="$authenticode/test-signing.pfx" VELMOR_SIGN_CAFILE="$authenticode/test-signing.pem"
    export VELMOR_SIGN_PASSWORD="$(cat "$authenticode/test-signing.password")"
    export VELMOR_WINDOWS_CCACHE="${VELMOR_WINDOWS_CCACHE:-$build/ccache}"
    bash scripts/windows/build.sh
  )
fi
list=$build/cmake/windows-tests.txt
[ -f "$list" ] || { echo "test-windows: $list is missing: build with tests first" >&2; exit 1; }
sdk=$build/winsdk/velmor-winsdk/prefix
[ -d "$sdk" ] || sdk=${VELMOR_WINSDK:?}/prefix

wine=${VELMOR_WINE:-/usr/lib/wine/wine64}
wineserver=${VELMOR_WINESERVER:-/usr/lib/wine/wineserver}
[ -x "$wine" ] || { echo "test-windows: $wine not found (Debian's wine64)" >&2; exit 1; }

# Test functions that cannot pass under wine for a reason that is wine's, not Windows' (and one
# whose cause is still open, as its reason says): "program::function" and why. They are not run (one of them can keep its program from ending)
# and each is listed with its reason in the output.
tls_server="its scripted server speaks TLS through Schannel's server side, for which wine 8 has no \
credentials (CertFindChainInStore is a stub; an EC private key in a PFX does not import: GnuTLS \
'Decryption has failed'). Schannel as the client is checked by schannel_client_test"
declare -A wine_only=(
  [connect_test::pinnedSelfSignedCertificateIsAccepted]=$tls_server
  [connect_test::otherCertificateIsRefusedBeforeTheRequest]=$tls_server
  [connect_test::pinsNeverWidenTrust]=$tls_server
  [connect_test::testConnectionOutcomes]=$tls_server
  [connect_test::trustingASelfSignedCertificate]=$tls_server
  [connect_test::savingAndForgetting]=$tls_server
  [connect_test::savedTokenGoesOnlyToItsServer]=$tls_server
  [connect_test::chatScreenTakesTheConnection]=$tls_server
  [connect_test::http2IsNeverNegotiated]=$tls_server
  [connect_test::savedTokenIsBoundToItsOrigin]=$tls_server
  [connect_test::entryWithoutOriginIsNeverSent]=$tls_server
  [connect_test::credentialStoreOutcomes]=$tls_server
  [ollama_api_test::refusedCertificates]=$tls_server
  [ollama_api_test::tls]=$tls_server
  [chat_screen_state_test::untrustedCertificateIsAConnectionFailure]=$tls_server
  [train_mode_test::otherFailuresReachTheErrorLine]=$tls_server
  [update_service_test::check]=$tls_server
  [update_service_test::checkConnectionFailure]=$tls_server
  [update_service_test::download]=$tls_server
  [schannel_client_test::caInTheConfigurationIsTrusted]="Qt's Schannel back end puts the TLS \
configuration's CA certificates into a store through PFXImportCertStore, with no private key; wine \
8's PFXImportCertStore imports only a PFX that holds a key (GnuTLS: 'The requested data were not \
available', seen under WINEDEBUG=+crypt), so the CA is missing and the server's certificate is \
untrusted. Windows imports a PFX of certificates alone"
)

# --- reproducible and signed ---------------------------------------------------------------------
# A second build of the same tree in another folder, later, under another time zone, locale and
# umask and with the clock an hour and a half ahead, must give the same digest for every unsigned
# output; the first build's detached signatures, attached to it, must give the first build's
# signed outputs byte for byte; and every signed PE file of the first build must verify.
passed=0 failed=0 skipped=0
failures=()
repro_checks() {
  local again started code
  again=$(dirname "$build")/$(basename "$build")-rebuild
  echo "== test-windows: every signed PE file and setup.exe verify"
  local signed_pe
  mapfile -t signed_pe < <(python3 scripts/windows/pe.py list "$build/signed")
  if (cd "$build/signed" && VELMOR_SIGN_CAFILE="$authenticode/test-signing.pem" \
        bash "$project/scripts/windows/authenticode.sh" verify "${signed_pe[@]}"); then
    echo "ok - ${#signed_pe[@]} signed PE files (the install tree's and setup.exe) verify with osslsigncode"
    passed=$(( passed + 1 ))
  else
    echo "not ok - a signed PE file does not verify"
    failed=$(( failed + 1 )); failures+=("Authenticode: a signed PE file does not verify")
  fi
  # Signing appends the signature and nothing else: without it, each file is its unsigned self.
  local pe tree_pe round_trip=0
  mapfile -t tree_pe < <(python3 scripts/windows/pe.py list "$build/signed/install")
  for pe in "${tree_pe[@]}"; do
    rm -f "$build/unsigned.check"
    osslsigncode remove-signature -in "$build/signed/install/$pe" -out "$build/unsigned.check" >/dev/null 2>&1 \
      && cmp -s "$build/unsigned.check" "$build/unsigned/install/$pe" || { echo "# differs once unsigned: $pe"; round_trip=1; }
  done
  rm -f "$build/unsigned.check"
  if [ "$round_trip" -eq 0 ]; then
    echo "ok - every signed file of the install tree, its signature removed, is the unsigned file"
    passed=$(( passed + 1 ))
  else
    echo "not ok - a signed file is more than the unsigned one plus its signature"
    failed=$(( failed + 1 )); failures+=("Authenticode: a signed file is more than the unsigned one plus its signature")
  fi
  echo "== test-windows: a second build in $again, compared"
  started=$(date +%s)
  set +e
  (umask 077; env -u VELMOR_SIGN_PFX -u VELMOR_SIGN_PASSWORD -u VELMOR_SIGN_PKCS11_MODULE -u LANGUAGE \
     TZ=Pacific/Kiritimati LC_ALL=C LANG=C VELMOR_WINDOWS_BUILD="$again" VELMOR_WINDOWS_TESTS=OFF \
     VELMOR_RELEASE_SIGNING_KEY="$build/release-key.pem" VELMOR_WINDOWS_SIGNATURES="$build/signatures" \
     VELMOR_SIGN_CAFILE="$authenticode/test-signing.pem" VELMOR_WINDOWS_CCACHE="${VELMOR_WINDOWS_CCACHE:-$build/ccache}" \
     faketime -f +90m bash scripts/windows/build.sh) >"$build/rebuild.log" 2>&1
  code=$?
  set -e
  grep -E '^== build-windows: (built in|ccache|signed|attached)' "$build/rebuild.log" || true
  echo "-- the second build: exit code $code, $(( $(date +%s) - started )) s (log: $build/rebuild.log)"
  local label what
  for label in unsigned signed; do
    case $label in
      unsigned) what="the unsigned outputs of two builds in different folders are identical" ;;
      signed) what="the detached signatures attached to the second build give the signed outputs byte for byte" ;;
    esac
    if [ "$code" -eq 0 ] && python3 scripts/windows/digests.py compare "$build/$label/SHA256SUMS" "$again/$label/SHA256SUMS" \
         --report "$build/diffoscope/$label"; then
      echo "ok - $what"
      passed=$(( passed + 1 ))
    else
      [ "$code" -eq 0 ] || tail -n 20 "$build/rebuild.log"
      echo "not ok - $what"
      failed=$(( failed + 1 )); failures+=("reproducibility: $label outputs (diffoscope reports in $build/diffoscope)")
    fi
  done
}
if [ "${VELMOR_WINDOWS_SKIP_BUILD:-}" != 1 ]; then
  repro_checks
else
  echo "NOT RUN: the reproducibility check (VELMOR_WINDOWS_SKIP_BUILD=1 reuses the build)"
fi
# The second build lies beside the first: where the SDK lies is tried by linking Velmor.exe again.
echo "== test-windows: Velmor.exe linked with the SDK in other folders (scripts/windows/link-check.sh)"
if bash scripts/windows/link-check.sh "$build"; then
  passed=$(( passed + 1 ))
else
  failed=$(( failed + 1 )); failures+=("reproducibility: Velmor.exe depends on the folder the SDK lies in")
fi

# --- the wine prefix ---------------------------------------------------------------------------
export WINEPREFIX=$build/wine WINEARCH=win64 WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installation prompts: nothing here needs .NET or a web view.
export WINEDLLOVERRIDES="mscoree=;mshtml="
unset DISPLAY WAYLAND_DISPLAY # no window may depend on a display that happens to be there
tls_pid=
cleanup() {
  [ -z "$tls_pid" ] || kill "$tls_pid" 2>/dev/null || true
  "$wineserver" -k 2>/dev/null || true
}
trap cleanup EXIT
if [ ! -f "$WINEPREFIX/.velmor-win10" ]; then
  echo "== test-windows: creating the wine prefix $WINEPREFIX (Windows 10)"
  rm -rf "$WINEPREFIX"
  timeout 600 "$wine" wineboot --init >/dev/null 2>&1
  timeout 120 "$wine" winecfg -v win10 >/dev/null 2>&1
  "$wineserver" -w
  version=$(grep -o '"CurrentVersion"="[^"]*"' "$WINEPREFIX/system.reg" | head -n 1)
  grep -q '"CurrentBuild"="1[0-9]\{4\}"' "$WINEPREFIX/system.reg" \
    || { echo "test-windows: the prefix did not become Windows 10 ($version)" >&2; exit 1; }
  touch "$WINEPREFIX/.velmor-win10"
fi

windows_path() { echo "Z:${1//\//\\}"; }
# The SDK's Qt DLLs, found through the path; its plug-ins and QML modules through Qt's
# relocatable prefix (bin/..), named here as well.
# Wine hands no QT_* variable of this side to Windows programs (Qt programs there are not Linux's
# Qt); WINEQT_X reaches them as QT_X, as WINEPATH becomes their PATH.
export WINEPATH="$(windows_path "$sdk/bin")"
export WINEQT_PLUGIN_PATH="$(windows_path "$sdk/plugins")" QML2_IMPORT_PATH="$(windows_path "$sdk/qml")"
export WINEQT_QPA_PLATFORM=offscreen WINEQT_QUICK_BACKEND=software WINEQT_ENABLE_REGEXP_JIT=0

results=$build/test-results
rm -rf "$results"
mkdir -p "$results"

# TLS: Windows has no openssl command to make the scripted servers' certificates at test time, so
# they are made here; and a TLS server on this side (OpenSSL) lets the client's Schannel be
# checked against a server that wine can run (see schannel_client_test).
certificates=$results/certificates
python3 tests/windows/tls_server.py certificates "$certificates"
export VELMOR_TEST_CERTIFICATES="$(windows_path "$certificates")"
python3 tests/windows/tls_server.py serve "$certificates" "$results/tls-ports.json" 2>"$results/tls_server.log" &
tls_pid=$!
for _ in $(seq 100); do [ -f "$results/tls-ports.json" ] && break; sleep 0.2; done
[ -f "$results/tls-ports.json" ] || { echo "test-windows: the TLS server did not start" >&2; exit 1; }
VELMOR_TLS_TRUSTED_PORT=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["trusted"])' "$results/tls-ports.json")
VELMOR_TLS_UNTRUSTED_PORT=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["untrusted"])' "$results/tls-ports.json")
export VELMOR_TLS_TRUSTED_PORT VELMOR_TLS_UNTRUSTED_PORT
wine_notes=()
while read -r name exe; do
  [ -n "$name" ] || continue
  report=$results/$name.txt
  echo "== test-windows: $name"
  start=$(date +%s)
  folder=$(dirname "$exe") program=$(basename "$exe")
  # With functions to leave out, the others are named on the command line.
  selection=()
  if printf '%s\n' "${!wine_only[@]}" | grep -q "^$name::"; then
    functions=$(cd "$folder" && timeout 60 "$wine" "$program" -functions | tr -d '\r' | sed -n 's/()$//p')
    [ -n "$functions" ] || { echo "test-windows: $name -functions listed nothing" >&2; exit 1; }
    for function in $functions; do
      reason=${wine_only["$name::$function"]:-}
      if [ -n "$reason" ]; then
        echo "NOT RUN under wine: $name::$function: $reason"
        wine_notes+=("$name::$function")
      else
        selection+=("$function")
      fi
    done
  fi
  set +e
  (cd "$folder" && timeout -k 10 "$limit" "$wine" "$program" -o "$(windows_path "$report"),txt" "${selection[@]}" \
     >"$results/$name.console" 2>&1)
  code=$?
  set -e
  if [ -f "$report" ]; then
    cat "$report"
  else
    echo "(no report written; console output follows)"
    cat "$results/$name.console"
  fi
  totals=$(grep -E '^Totals: ' "$report" 2>/dev/null | tail -n 1 || true)
  p=$(sed -n 's/^Totals: \([0-9]*\) passed.*/\1/p' <<<"$totals")
  s=$(sed -n 's/.* \([0-9]*\) skipped.*/\1/p' <<<"$totals")
  passed=$(( passed + ${p:-0} )); skipped=$(( skipped + ${s:-0} ))
  counted=0
  while read -r line; do
    counted=$(( counted + 1 )); failures+=("$name: ${line#FAIL!  : }")
  done < <(grep -E '^FAIL!  : ' "$report" 2>/dev/null || true)
  if [ "$code" -eq 124 ] || [ "$code" -eq 137 ]; then
    counted=$(( counted + 1 )); failures+=("$name: killed after $limit s")
  elif [ -z "$totals" ]; then
    counted=$(( counted + 1 )); failures+=("$name: ended with code $code before its report was complete")
  elif [ "$code" -ne 0 ] && [ "$counted" -eq 0 ]; then
    counted=$(( counted + 1 )); failures+=("$name: exit code $code")
  fi
  failed=$(( failed + counted ))
  echo "-- $name: exit code $code, $(( $(date +%s) - start )) s"
done <"$list"

# The install tree on its own: the installed Velmor.exe, with nothing of the SDK on its paths,
# loads its QML (every module it imports must be in the tree). It draws offscreen, the one plug-in
# lent to it for that; Qt's log is read through wine's debug channel for OutputDebugString.
echo "== test-windows: installed Velmor.exe loads its QML from the install tree"
lent=$results/offscreen-plugin/platforms
mkdir -p "$lent"
cp "$sdk/plugins/platforms/qoffscreen.dll" "$lent/"
set +e
(cd "$build/install" && env -u WINEPATH -u QML2_IMPORT_PATH WINEQT_PLUGIN_PATH="$(windows_path "$results/offscreen-plugin")" \
   WINEDEBUG=-all,+debugstr timeout -k 5 45 "$wine" Velmor.exe >"$results/Velmor.console" 2>&1)
code=$?
set -e
# A module missing from the tree ends the program at once (exit code 1, checked by removing one).
problems=$(grep -E 'qrc:/|QQmlApplicationEngine|not installed|Cannot load library|Could not' "$results/Velmor.console" || true)
if [ "$code" -eq 124 ] && [ -z "$problems" ]; then
  echo "PASS: still running after 45 s with no QML or plug-in warning (stopped)"
  passed=$(( passed + 1 ))
else
  echo "$problems"
  echo "FAIL: exit code $code (124 = still running); Qt's log: $results/Velmor.console"
  failed=$(( failed + 1 )); failures+=("installed Velmor.exe (exit code $code)")
fi

# The installer build-windows.sh made from that tree: silent install, uninstall keeping the user's
# data, uninstall with /REMOVEUSERDATA, in a copy of this prefix. Each "ok"/"not ok" line counts.
echo "== test-windows: the installer (scripts/windows/installer-check.sh)"
installer=$(ls -t "$build"/velmor-*-windows-setup.exe 2>/dev/null | head -n 1 || true)
if [ -z "$installer" ]; then
  echo "FAIL: no velmor-*-windows-setup.exe in $build (scripts/windows/build.sh makes it)"
  failed=$(( failed + 1 )); failures+=("installer check: no installer in $build")
else
  set +e
  VELMOR_WINDOWS_BUILD=$build VELMOR_WINE_TEMPLATE=$WINEPREFIX VELMOR_SIGN_CAFILE="$authenticode/test-signing.pem" \
    bash scripts/windows/installer-check.sh "$installer" \
    >"$results/installer-check.txt" 2>&1
  code=$?
  set -e
  cat "$results/installer-check.txt"
  p=$(grep -c '^ok - ' "$results/installer-check.txt" || true)
  passed=$(( passed + p ))
  counted=0
  while read -r line; do
    counted=$(( counted + 1 )); failures+=("installer check: ${line#not ok - }")
  done < <(grep '^not ok - ' "$results/installer-check.txt" || true)
  if [ "$code" -ne 0 ] && [ "$counted" -eq 0 ]; then
    counted=1; failures+=("installer check: exit code $code")
  fi
  failed=$(( failed + counted ))
fi

# A check script's "ok - ..." lines count as passed, its "not ok - ..." lines as failed, and an
# exit code other than 0 with no failed line as one failure.
count_checks() { # count_checks LABEL SCRIPT ARGUMENT...
  local label=$1 output=$results/$(basename "$2" .sh).txt code=0 p counted=0 line
  shift
  VELMOR_WINDOWS_BUILD=$build VELMOR_WINE_TEMPLATE=$WINEPREFIX bash "$@" >"$output" 2>&1 || code=$?
  cat "$output"
  p=$(grep -c '^ok - ' "$output" || true)
  passed=$(( passed + p ))
  while read -r line; do
    counted=$(( counted + 1 )); failures+=("$label: ${line#not ok - }")
  done < <(grep '^not ok - ' "$output" || true)
  if [ "$code" -ne 0 ] && [ "$counted" -eq 0 ]; then
    counted=1; failures+=("$label: exit code $code")
  fi
  failed=$(( failed + counted ))
}

# The installed program as Windows sees it: its icon, manifest and imports read back from the PE
# file, one Velmor per session (two starts on a virtual display), and its request for the dark
# frame (a start traced by wine's relay channel).
echo "== test-windows: the installed program (scripts/windows/program-check.sh)"
if [ -n "$installer" ]; then
  count_checks "program check" scripts/windows/program-check.sh "$installer"
fi

# An openssl.cnf planted in the folder the static libcrypto reads by default, in a mount
# namespace of its own: the DLL it names loads without Velmor's initialisation, never with it.
echo "== test-windows: a planted openssl.cnf (scripts/windows/openssl-folder-check.sh)"
count_checks "OpenSSL folder check" scripts/windows/openssl-folder-check.sh

# The update hand-off end to end: the installed Velmor, offered a newer build by the local gateway,
# fetches and checks it and hands it to a stand-in for powershell.exe, which records how it was
# started; then, with a stand-in that never says it started, Velmor must stay and clear TEMP. The
# gateway is the Linux build's when there is one (the test command builds it first).
echo "== test-windows: the update hand-off (scripts/windows/update-handoff.sh)"
for gateway in "$project/build/gateway/velmor-gateway" "$project/build-run/gateway/velmor-gateway"; do
  if [ -x "$gateway" ] && [ -z "${VELMOR_GATEWAY:-}" ]; then export VELMOR_GATEWAY=$gateway; fi
done
count_checks "update hand-off" scripts/windows/update-handoff.sh
export VELMOR_HANDOFF_SILENT=1
count_checks "update hand-off, updater silent" scripts/windows/update-handoff.sh
unset VELMOR_HANDOFF_SILENT

echo
echo "== test-windows: summary ($(( $(date +%s) - stage_start )) s for the stage; reports in $results)"
for note in "${wine_notes[@]}"; do echo "NOT RUN under wine: $note: ${wine_only[$note]}"; done
for failure in "${failures[@]}"; do echo "FAILED: $failure"; done
# Skipped functions by name, with the reason each gives.
grep -h '^SKIP   : ' "$results"/*.txt 2>/dev/null | sed 's/^SKIP   : /SKIPPED: /' || true
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
