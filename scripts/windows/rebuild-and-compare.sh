#!/usr/bin/env bash
# Rebuilds a published Windows release from its commit and compares every output with the
# publisher's digests: anyone can check that a release was built from its source.
#
#   scripts/windows/rebuild-and-compare.sh COMMIT SHA256SUMS [SIGNATURES]
#
# SHA256SUMS is the published list of digests (the build's unsigned/SHA256SUMS, or signed/SHA256SUMS
# together with SIGNATURES, the published folder of detached Authenticode signatures). Its header
# says what the rebuild must use: the build number, the source date, the Windows SDK and the public
# update key the program carries. COMMIT must be in this checkout's repository (git fetch it
# first); the rebuild runs on a `git archive` of it in a scratch folder (VELMOR_REBUILD_DIR, default
# a new folder in /tmp), with the Windows SDK that scripts/windows/build.sh finds here.
#
# The publisher's private keys stay with the publisher: the release's Ed25519 signature (in the
# header) is checked against the rebuilt archive with the public key, then release.json is
# rebuilt with it; the Authenticode signatures come from SIGNATURES and are attached, which gives
# the signed files byte for byte when the rest is identical. Exit code 0 when every digest matches.
set -euo pipefail
project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
digests="$project/scripts/windows/digests.py"
fail() { echo "rebuild-and-compare: $*" >&2; exit 1; }

[ $# -ge 2 ] && [ $# -le 3 ] || { sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
commit=$1 list=$(realpath "$2") signatures=${3:-}
[ -f "$list" ] || fail "no list of digests at $2"
field() { python3 "$digests" field "$list" "$1" || fail "$list has no '# $1:' line"; }
outputs=$(field outputs) number=$(field build) source_date=$(field source-date-epoch)
public_key=$(field update-public-key) release_signature=$(field release-signature)
case "$outputs" in
  unsigned) ;;
  signed) [ -n "$signatures" ] || fail "a list of signed outputs is checked with the published detached signatures (third argument)"
          [ -d "$signatures" ] || fail "no folder of signatures at $signatures"
          signatures=$(cd "$signatures" && pwd) ;;
  *) fail "$list says outputs '$outputs'; expected unsigned or signed" ;;
esac
full=$(git -C "$project" rev-parse --verify --quiet "$commit^{commit}") \
  || fail "commit $commit is not in the repository of $project (git fetch it first)"

work=${VELMOR_REBUILD_DIR:-$(mktemp -d /tmp/velmor-rebuild.XXXXXX)}
mkdir -p "$work/source"
work=$(cd "$work" && pwd)
echo "== rebuild-and-compare: $full (build $number, $outputs outputs) in $work"
git -C "$project" archive --format=tar "$full" | tar -x -C "$work/source"
sdk=${VELMOR_WINSDK:-$(bash "$project/scripts/windows/build.sh" --sdk-location)}

env -u VELMOR_RELEASE_SIGNING_KEY -u VELMOR_SIGN_PFX -u VELMOR_SIGN_PKCS11_MODULE -u VELMOR_WINDOWS_CCACHE \
  VELMOR_WINSDK="$sdk" VELMOR_WINDOWS_BUILD="$work/build" VELMOR_WINDOWS_TESTS=OFF VELMOR_BUILD_NUMBER="$number" \
  SOURCE_DATE_EPOCH="$source_date" VELMOR_UPDATE_PUBLIC_KEY="$public_key" \
  ${signatures:+VELMOR_WINDOWS_SIGNATURES="$signatures"} \
  bash "$work/source/scripts/windows/build.sh" >"$work/build.log" 2>&1 \
  || { tail -n 30 "$work/build.log" >&2; fail "the rebuild failed (log: $work/build.log)"; }
rebuilt=$work/build/$outputs

# release.json: the rebuilt one plus the published signature, which must verify over the rebuilt
# archive with the public key the program carries.
if [ "$release_signature" != none ]; then
  python3 - "$rebuilt/releases/windows/$number" "$release_signature" "$public_key" <<'EOF'
import base64, hashlib, json, os, subprocess, sys, tempfile
folder, signature, public_key = sys.argv[1:]
path = os.path.join(folder, "release.json")
with open(path, encoding="utf-8") as data:
    metadata = json.load(data)
with open(os.path.join(folder, metadata["file"]), "rb") as archive:
    digest = hashlib.sha256(archive.read()).hexdigest()
message = f"velmor-release-v1\nwindows\n{metadata['build']}\n{digest}\n".encode()
# The raw Ed25519 key in a SubjectPublicKeyInfo: the fixed 12-byte prefix, then the key.
der = bytes.fromhex("302a300506032b6570032100") + base64.b64decode(public_key)
with tempfile.TemporaryDirectory() as scratch:
    files = {name: os.path.join(scratch, name) for name in ("key.der", "message", "signature")}
    for name, content in (("key.der", der), ("message", message), ("signature", base64.b64decode(signature))):
        with open(files[name], "wb") as out:
            out.write(content)
    checked = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", files["key.der"],
                              "-rawin", "-in", files["message"], "-sigfile", files["signature"]],
                             capture_output=True, text=True)
if checked.returncode != 0:
    sys.exit(f"rebuild-and-compare: the published release signature does not verify over the rebuilt archive ({digest})")
print(f"ok - the published release signature verifies over the rebuilt archive ({digest})")
metadata["signature"] = signature
with open(path, "w", encoding="utf-8") as out:
    json.dump(metadata, out, indent=2)
    out.write("\n")
EOF
fi
python3 "$digests" write "$rebuilt" >"$work/SHA256SUMS.rebuilt"
echo "== rebuild-and-compare: $list against the rebuild ($work/SHA256SUMS.rebuilt)"
python3 "$digests" compare "$list" "$work/SHA256SUMS.rebuilt" --report "$work/diffoscope"
