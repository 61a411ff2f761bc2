#!/usr/bin/env bash
# Authenticode signatures for the Windows build, made with osslsigncode and kept detached.
#
#   authenticode.sh apply FILE NAME       sign FILE in place, or attach its detached signature
#   authenticode.sh verify FILE...        check each file's signature
#   authenticode.sh test-certificate DIR  make a throwaway self-signed code-signing certificate
#   authenticode.sh describe              one line: how the build signs, or that it does not
#
# scripts/windows/build.sh calls `apply` for every PE file it ships, and makensis calls it through
# installer/velmor.nsi's !uninstfinalize and !finalize for the uninstaller and setup.exe. Before
# signing, FILE is padded and checksummed (scripts/windows/pe.py), so the signed file is the
# unsigned one plus its signature table. NAME is where the detached signature lives, as
# $VELMOR_AUTHENTICODE_SIGNATURES/NAME.p7s (DER PKCS#7).
#
# What `apply` does, set by build.sh in VELMOR_AUTHENTICODE:
#   sign    sign with the publisher's certificate and keep the detached signature
#   attach  attach the detached signature made by an earlier signed build of the same commit:
#           the signed files byte for byte, with no certificate or key at hand
#
# The publisher's certificate, from the environment (never from the command line, where other
# users of the machine and build logs would see a password):
#   VELMOR_SIGN_PFX              a PKCS#12 file holding the key and the certificate chain
#   VELMOR_SIGN_PKCS11_MODULE    or a PKCS#11 token: its module (e.g. opensc-pkcs11.so),
#   VELMOR_SIGN_PKCS11_KEY         the key's PKCS#11 URI ("pkcs11:object=...;type=private"),
#   VELMOR_SIGN_CERTS              and the certificate chain as a PEM file
#   VELMOR_SIGN_PASSWORD         the PFX's password or the token's PIN (read by osslsigncode
#                                through a pipe)
#   VELMOR_SIGN_TIMESTAMP_URL    an RFC 3161 time-stamp server: the signatures then stay valid
#                                after the certificate expires
#   VELMOR_SIGN_CAFILE           the root certificate(s) `verify` checks the chain against
#                                (default: the system's)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

fail() { echo "authenticode: $*" >&2; exit 1; }
command -v osslsigncode >/dev/null || fail "osslsigncode is missing (Debian package osslsigncode)"

certificate_given() { [ -n "${VELMOR_SIGN_PFX:-}" ] || [ -n "${VELMOR_SIGN_PKCS11_MODULE:-}" ]; }

describe() {
  if [ -n "${VELMOR_SIGN_PFX:-}" ]; then
    echo "signing with the certificate in $VELMOR_SIGN_PFX${VELMOR_SIGN_TIMESTAMP_URL:+, time-stamped by $VELMOR_SIGN_TIMESTAMP_URL}"
  elif [ -n "${VELMOR_SIGN_PKCS11_MODULE:-}" ]; then
    echo "signing with the PKCS#11 key ${VELMOR_SIGN_PKCS11_KEY:-?} through $VELMOR_SIGN_PKCS11_MODULE${VELMOR_SIGN_TIMESTAMP_URL:+, time-stamped by $VELMOR_SIGN_TIMESTAMP_URL}"
  else
    echo "not signing: no code-signing certificate given (VELMOR_SIGN_PFX or VELMOR_SIGN_PKCS11_MODULE)"
  fi
}

verify() {
  local file cafile=${VELMOR_SIGN_CAFILE:-/etc/ssl/certs/ca-certificates.crt} log
  log=$(mktemp)
  for file in "$@"; do
    if ! osslsigncode verify -CAfile "$cafile" -in "$file" >"$log" 2>&1; then
      cat "$log" >&2
      rm -f "$log"
      fail "$file: the signature does not verify (against $cafile)"
    fi
  done
  rm -f "$log"
}

sign() { # sign IN OUT
  local options=(-h sha256 -n "${VELMOR_SIGN_DESCRIPTION:-Velmor}")
  [ -z "${VELMOR_SIGN_URL:-}" ] || options+=(-i "$VELMOR_SIGN_URL")
  [ -z "${VELMOR_SIGN_TIMESTAMP_URL:-}" ] || options+=(-ts "$VELMOR_SIGN_TIMESTAMP_URL")
  if [ -n "${VELMOR_SIGN_PFX:-}" ]; then
    [ -f "$VELMOR_SIGN_PFX" ] || fail "no certificate at VELMOR_SIGN_PFX=$VELMOR_SIGN_PFX"
    options+=(-pkcs12 "$VELMOR_SIGN_PFX")
  else
    [ -n "${VELMOR_SIGN_PKCS11_KEY:-}" ] || fail "VELMOR_SIGN_PKCS11_KEY names no key on the token"
    [ -f "${VELMOR_SIGN_CERTS:-}" ] || fail "VELMOR_SIGN_CERTS names no certificate chain file"
    options+=(-pkcs11module "$VELMOR_SIGN_PKCS11_MODULE" -key "$VELMOR_SIGN_PKCS11_KEY" -certs "$VELMOR_SIGN_CERTS")
  fi
  # The password goes through standard input; without one, an empty line (a PFX without a password).
  osslsigncode sign "${options[@]}" -readpass - -in "$1" -out "$2" <<<"${VELMOR_SIGN_PASSWORD:-}" >"$2.log" 2>&1 \
    || { cat "$2.log" >&2; rm -f "$2" "$2.log"; fail "signing $1 failed"; }
  rm -f "$2.log"
}

apply() { # apply FILE NAME
  local file=$1 name=$2 signatures=${VELMOR_AUTHENTICODE_SIGNATURES:?the folder of detached signatures}
  local detached="$signatures/$name.p7s" work="$file.authenticode"
  python3 "$here/pe.py" normalize "$file"
  rm -f "$work" # osslsigncode writes no file that exists
  case "${VELMOR_AUTHENTICODE:-}" in
    sign)
      certificate_given || fail "no certificate to sign $name with"
      sign "$file" "$work"
      mkdir -p "$(dirname "$detached")"
      osslsigncode extract-signature -in "$work" -out "$detached" >/dev/null
      ;;
    attach)
      [ -f "$detached" ] || fail "no detached signature for $name ($detached)"
      # osslsigncode checks the signature's chain as it attaches. Without VELMOR_SIGN_CAFILE (someone
      # rebuilding a release) the certificates the signature carries stand in: that checks that the
      # signature belongs to this file, whose bytes are then compared with the published ones. (A
      # chain that does not carry its root needs the root in VELMOR_SIGN_CAFILE.)
      if [ -z "${VELMOR_SIGN_CAFILE:-}" ]; then
        openssl pkcs7 -inform DER -in "$detached" -print_certs -out "$work.certs" \
          || fail "$detached holds no PKCS#7 signature"
        export VELMOR_SIGN_CAFILE=$work.certs
      fi
      osslsigncode attach-signature -CAfile "$VELMOR_SIGN_CAFILE" -sigin "$detached" \
        -in "$file" -out "$work" >"$work.log" 2>&1 \
        || { cat "$work.log" >&2; rm -f "$work" "$work.log" "$work.certs"; fail "attaching $detached to $file failed"; }
      rm -f "$work.log"
      ;;
    *) fail "VELMOR_AUTHENTICODE must be sign or attach, not '${VELMOR_AUTHENTICODE:-}'" ;;
  esac
  mv "$work" "$file"
  verify "$file"
  rm -f "$work.certs"
}

test_certificate() { # test_certificate DIR: DIR/test-signing.pfx (password in DIR/test-signing.password), DIR/test-signing.pem
  local dir=$1
  mkdir -p "$dir"
  [ -f "$dir/test-signing.pfx" ] && [ -f "$dir/test-signing.pem" ] && [ -f "$dir/test-signing.password" ] && return 0
  (
    umask 077
    openssl rand -hex 16 >"$dir/test-signing.password"
    openssl req -x509 -newkey rsa:3072 -nodes -keyout "$dir/test-signing.key" -out "$dir/test-signing.pem" -days 3650 \
      -subj "/CN=Velmor test publisher (not for release)" \
      -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
    openssl pkcs12 -export -inkey "$dir/test-signing.key" -in "$dir/test-signing.pem" -out "$dir/test-signing.pfx" \
      -passout "file:$dir/test-signing.password"
    rm -f "$dir/test-signing.key"
  )
}

command=${1:-}
shift || true
case "$command" in
  apply) [ $# -eq 2 ] || fail "usage: authenticode.sh apply FILE NAME"; apply "$@" ;;
  verify) [ $# -ge 1 ] || fail "usage: authenticode.sh verify FILE..."; verify "$@" ;;
  test-certificate) [ $# -eq 1 ] || fail "usage: authenticode.sh test-certificate DIR"; test_certificate "$1" ;;
  describe) describe ;;
  *) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
