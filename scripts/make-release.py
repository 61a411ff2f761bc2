#!/usr/bin/env python3
"""Turns an install tree into a release that velmor-gateway serves.

    cmake --install build --prefix DIR
    scripts/make-release.py --install-dir DIR --platform windows --version 1.4.0 --build 17 \\
        --releases-dir /var/lib/velmor/releases

writes RELEASES/<platform>/<build>/velmor-<version>-<platform>.zip and release.json beside it,
then prints the release folder. The gateway offers each platform's highest build; a client
installs it only when that build is higher than its own.

The archive mirrors the install folder, plus "runtime-manifest.json" at its top level listing
every file the release installs, and each file's size, SHA-256 and executable bit. It is
reproducible: entries sorted, fixed timestamps, the same bytes for the same tree. Files only; an
empty folder of the tree is not carried.

Delta updates: the release folder also holds the manifest (the same bytes as in the archive) and
"delta.json", which names, for each distinct file content of the release, a zstd-compressed
copy of it and zstd patches from that path's contents in the last K earlier releases of the
platform (--delta-releases, default 3). Copies and patches are stored once per platform in
RELEASES/<platform>/objects/, each named by the SHA-256 of its own bytes. A client that already
holds an earlier release fetches only what changed and rebuilds the files; anything that does
not match the manifest sends it back to the archive.

Signed releases: a client built with -DVELMOR_UPDATE_PUBLIC_KEY=... installs only releases signed
with the matching private key, which never goes on the server:

    scripts/make-release.py --new-key ~/velmor-release-key.pem     # once; prints the public key
    scripts/make-release.py ... --signing-key ~/velmor-release-key.pem

The signature (Ed25519, base64) covers the platform, the build and the archive's SHA-256 and
travels in release.json as "signature"; the gateway passes it on with the release metadata. A
second one, "manifestSignature", covers the platform, the build and the manifest's SHA-256: it is
what a client rebuilding files from patches checks every file against.

Standard library only, plus the openssl command for keys and signatures and the zstd command for
the delta objects.
"""

import argparse
import base64
import hashlib
import json
import math
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import zipfile

MANIFEST = "runtime-manifest.json"
DELTA = "delta.json"
OBJECTS = "objects"
DEFAULT_DELTA_RELEASES = 3
# zstd -19 looks back 8 MiB; a larger file gets a window that covers it whole, or the matches
# between its far-apart parts are lost.
DEFAULT_WINDOW_LOG = 23
# The window zstd's decoders accept without being told otherwise.
DECODER_DEFAULT_WINDOW_LOG = 27
MAX_WINDOW_LOG = 31
PLATFORMS = ("windows", "linux")
# The oldest time a zip entry can hold: the same on every machine and in every time zone.
FIXED_TIME = (1980, 1, 1, 0, 0, 0)
# A build is compared as a signed 64-bit number by the client.
MAX_BUILD = 2**63 - 1
# The version goes into the archive's name, and the gateway serves only plain names.
VERSION_PATTERN = re.compile(r"[0-9]+(\.[0-9]+)*(-[0-9A-Za-z.]+)?")


class Refusal(Exception):
    pass


def parse_build(text):
    # Digits only, no sign and no leading zero: the gateway finds a release by the folder named
    # exactly as the number is written.
    if not re.fullmatch(r"[1-9][0-9]*", text) or int(text) > MAX_BUILD:
        raise Refusal(f"the build must be a positive whole number (at most {MAX_BUILD}), not {text!r}")
    return int(text)


def is_inside(path, folder):
    try:
        return os.path.commonpath([path, folder]) == folder
    except ValueError:  # another drive
        return False


def collect_files(install_dir):
    """Returns (name in the archive, file to read) for every file of the tree, sorted by name.

    A symlink to a file inside the tree is stored as that file's content under the link's name:
    the archive carries no links, since the Windows extraction would turn them into small text
    files. A link that leads outside the tree is refused, so a release never picks up files from
    elsewhere on the build machine.
    """
    root = os.path.realpath(install_dir)
    files = []
    for folder, subfolders, names in os.walk(root, followlinks=False):
        for name in subfolders:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                target = os.path.realpath(path)
                if not is_inside(target, root):
                    raise Refusal(f"{path} is a symlink that leads outside the install folder")
                raise Refusal(f"{path} is a symlink to a folder; the archive carries files only")
        for name in names:
            path = os.path.join(folder, name)
            source = path
            if os.path.islink(path):
                source = os.path.realpath(path)
                if not is_inside(source, root):
                    raise Refusal(f"{path} is a symlink that leads outside the install folder")
                if not os.path.exists(source):
                    raise Refusal(f"{path} is a symlink to nothing")
            if not stat.S_ISREG(os.stat(source).st_mode):
                raise Refusal(f"{path} is not a regular file")
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            files.append((relative, source))
    files.sort()
    if not files:
        raise Refusal(f"{install_dir} holds no files")
    if any(name == MANIFEST for name, _ in files):
        raise Refusal(f"{install_dir} already holds {MANIFEST}; this command writes it")
    return files


def entry(name, executable):
    info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.create_system = 3  # Unix, so that extraction on Linux applies the mode below
    # Only the executable bit is taken from the tree: the same tree gives the same archive
    # whatever the umask of the machine that installed it, and no set-id or world-writable bits
    # reach a user's install folder.
    mode = 0o755 if executable else 0o644
    info.external_attr = (stat.S_IFREG | mode) << 16
    return info


def is_executable(source):
    return bool(os.stat(source).st_mode & stat.S_IXUSR)


def describe_files(files):
    """{name: {"executable", "sha256", "size"}} for every file of the tree."""
    contents = {}
    for name, source in files:
        contents[name] = {"executable": is_executable(source), "sha256": file_sha256(source),
                          "size": os.path.getsize(source)}
    return contents


def manifest_bytes(files, contents):
    # The manifest lists itself too. An update moves aside exactly the files the installed
    # manifest lists and, if it fails, removes the files of the new one and brings the old ones
    # back; with the manifest among them, a failed update also restores the previous manifest,
    # so the next update still sees what is really installed. Older updaters read only
    # "files"; "contents" leaves the manifest out, since no file can hold its own digest.
    names = sorted([name for name, _ in files] + [MANIFEST])
    return (json.dumps({"contents": contents, "files": names}, indent=2, sort_keys=True) + "\n").encode("utf-8")


def write_archive(path, files, manifest):
    names = sorted([name for name, _ in files] + [MANIFEST])
    sources = dict(files)
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as archive:
        for name in names:
            if name == MANIFEST:
                archive.writestr(entry(name, False), manifest)
                continue
            source = sources[name]
            info = entry(name, is_executable(source))
            info.file_size = os.path.getsize(source)  # lets large files get zip64 fields
            # Streamed: an installed library may be hundreds of megabytes.
            with open(source, "rb") as data, archive.open(info, "w") as target:
                shutil.copyfileobj(data, target, 1 << 20)


def signed_message(platform, build, sha256):
    # The client checks exactly these bytes (UpdateService::signedMessage).
    return f"velmor-release-v1\n{platform}\n{build}\n{sha256}\n".encode()


def manifest_message(platform, build, sha256):
    # Its own prefix, so that an archive's signature can never pass for a manifest's.
    return f"velmor-manifest-v1\n{platform}\n{build}\n{sha256}\n".encode()


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as data:
        for block in iter(lambda: data.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def openssl(*args, data=None):
    try:
        done = subprocess.run(["openssl", *args], input=data, capture_output=True, check=False)
    except FileNotFoundError:
        raise Refusal("the openssl command is needed for keys and signatures")
    if done.returncode != 0:
        raise Refusal("openssl " + args[0] + " failed: " + done.stderr.decode(errors="replace").strip())
    return done.stdout


def sign(key_file, message):
    if not os.path.isfile(key_file):
        raise Refusal(f"no signing key at {key_file}")
    with tempfile.NamedTemporaryFile() as message_file:
        message_file.write(message)
        message_file.flush()
        signature = openssl("pkeyutl", "-sign", "-rawin", "-inkey", key_file, "-in", message_file.name)
    if len(signature) != 64:
        raise Refusal("the signing key is not an Ed25519 key")
    return base64.b64encode(signature).decode()


def public_key(key_file):
    # The raw 32-byte key is the tail of its DER form.
    der = openssl("pkey", "-in", key_file, "-pubout", "-outform", "DER")
    if len(der) != 44:
        raise Refusal("the key is not an Ed25519 key")
    return base64.b64encode(der[-32:]).decode()


def new_key(key_file):
    if os.path.lexists(key_file):
        raise Refusal(f"{key_file} exists already")
    # Private from the first byte: the file is created with mode 0600 before the key is written.
    descriptor = os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        with os.fdopen(descriptor, "wb") as out:
            out.write(openssl("genpkey", "-algorithm", "ed25519"))
    except BaseException:
        os.unlink(key_file)
        raise
    return public_key(key_file)


def window_log(size):
    """The smallest window (as a power of two) that covers `size` bytes, within zstd's limits."""
    return min(MAX_WINDOW_LOG, max(10, math.ceil(math.log2(max(size, 1)))))


def zstd(args, source, out):
    # One thread, fixed level and options: the same input gives the same frame on every run, so a
    # rebuilt release names the same objects.
    try:
        done = subprocess.run(["zstd", "-q", "-19", "--single-thread", "--no-progress", *args, "-c", "--", source],
                              stdout=out, stderr=subprocess.PIPE, check=False)
    except FileNotFoundError:
        raise Refusal("the zstd command is needed for the delta objects")
    if done.returncode != 0:
        raise Refusal(f"zstd failed on {source}: " + done.stderr.decode(errors="replace").strip())


def full_options(size):
    return [f"--long={window_log(size)}"] if size > 1 << DEFAULT_WINDOW_LOG else []


def patch_options(old, new_size):
    # zstd widens the window to cover the old file itself; beyond what decoders accept by default
    # it is named, so that the frame says what the client must allow.
    largest = max(os.path.getsize(old), new_size)
    options = ["--patch-from=" + old]
    if largest > 1 << DECODER_DEFAULT_WINDOW_LOG:
        options.append(f"--long={window_log(largest)}")
    return options


class ObjectStore:
    """RELEASES/<platform>/objects/: one file per object, named by the SHA-256 of its bytes.

    Objects are made in a scratch folder inside it (a name the gateway never serves), so that
    moving one into place is a rename on the same file system; one already present is kept as it
    is, since its name says what it holds.
    """

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.scratch = tempfile.mkdtemp(prefix=".scratch.", dir=folder)
        umask = os.umask(0)
        os.umask(umask)
        self.mode = 0o666 & ~umask  # the gateway may run as another user
        self.count = 0

    def scratch_path(self, hint):
        self.count += 1
        return os.path.join(self.scratch, f"{self.count}.{hint}")

    def make(self, args, source):
        """Compresses `source` into a scratch file; returns (scratch path, digest, size)."""
        path = self.scratch_path("zst")
        with open(path, "wb") as out:
            zstd(args, source, out)
        return path, file_sha256(path), os.path.getsize(path)

    def keep(self, path, digest):
        final = os.path.join(self.folder, digest)
        if os.path.lexists(final):
            os.unlink(path)
            return
        os.chmod(path, self.mode)
        os.rename(path, final)

    def close(self):
        shutil.rmtree(self.scratch, ignore_errors=True)


def earlier_releases(platform_dir, build, count):
    """(build, archive path) of the `count` highest builds below `build` that have a usable
    release.json and archive, highest first."""
    found = []
    for name in os.listdir(platform_dir):
        if not re.fullmatch(r"[1-9][0-9]*", name) or int(name) >= build:
            continue
        folder = os.path.join(platform_dir, name)
        try:
            with open(os.path.join(folder, "release.json"), encoding="utf-8") as meta_file:
                meta = json.load(meta_file)
        except (OSError, ValueError):
            continue
        if not isinstance(meta, dict) or meta.get("build") != int(name):
            continue
        file = meta.get("file")
        if not isinstance(file, str) or "/" in file or file in ("", ".", ".."):
            continue
        archive = os.path.join(folder, file)
        if os.path.isfile(archive):
            found.append((int(name), archive))
    found.sort(reverse=True)
    return found[:count]


def archive_contents(archive_path):
    """{name: sha256} of the files an earlier release installed, worked out from its archive.

    Always from the archive, also where its manifest lists digests: the archive is what clients
    installed, and releases made before manifests carried digests have nothing else.
    """
    contents = {}
    with zipfile.ZipFile(archive_path) as archive:
        for info in archive.infolist():
            if info.is_dir() or info.filename == MANIFEST:
                continue
            digest = hashlib.sha256()
            with archive.open(info) as data:
                for block in iter(lambda: data.read(1 << 20), b""):
                    digest.update(block)
            contents[info.filename] = digest.hexdigest()
    return contents


def extract(archive_path, name, digest, target):
    """Writes the entry `name` to `target`; False when its bytes no longer have `digest`."""
    check = hashlib.sha256()
    with zipfile.ZipFile(archive_path) as archive, archive.open(name) as data, open(target, "wb") as out:
        for block in iter(lambda: data.read(1 << 20), b""):
            check.update(block)
            out.write(block)
    return check.hexdigest() == digest


def build_delta(files, contents, archive_size, platform_dir, build, delta_releases):
    """Writes the objects and returns the content of delta.json."""
    sources = dict(files)
    targets = {}  # target digest -> a file with that content
    for name in sorted(contents):
        targets.setdefault(contents[name]["sha256"], sources[name])
    store = ObjectStore(os.path.join(platform_dir, OBJECTS))
    try:
        index = {}
        full_size = {}
        for target, source in sorted(targets.items()):
            path, digest, size = store.make(full_options(os.path.getsize(source)), source)
            store.keep(path, digest)
            index[target] = {"full": {"object": digest, "size": size}, "patches": {}}
            full_size[target] = size

        patches = {}  # (target, base) -> (scratch path, digest, size), or None when not smaller
        bases = {}  # base digest -> its extracted content
        listed = set()
        for _, archive in earlier_releases(platform_dir, build, delta_releases):
            try:
                old = archive_contents(archive)
            except (OSError, zipfile.BadZipFile) as failure:
                print(f"make-release: {archive} cannot be read, no patches from it: {failure}", file=sys.stderr)
                continue
            # What a client of that release would fetch: a patch where there is one, else the
            # whole file; nothing for a file it has already.
            fetch = 0
            needed = set()
            for name, content in sorted(contents.items()):
                target, base = content["sha256"], old.get(name)
                if base == target:
                    continue
                if base is not None and (target, base) not in patches:
                    patches[(target, base)] = None
                    if base not in bases:
                        path = store.scratch_path("base")
                        bases[base] = path if extract(archive, name, base, path) else None
                    if bases[base] is not None:
                        made = store.make(patch_options(bases[base], content["size"]), sources[name])
                        if made[2] < full_size[target]:
                            patches[(target, base)] = made
                        else:
                            os.unlink(made[0])
                if base is not None and patches[(target, base)] is not None:
                    fetch += patches[(target, base)][2]
                    needed.add((target, base))
                else:
                    fetch += full_size[target]
            # Patches that would together cost a client more than half the archive are not
            # offered: that client is better served by the archive.
            if fetch * 2 <= archive_size:
                listed |= needed
        for target, base in sorted(listed):
            path, digest, size = patches[(target, base)]
            store.keep(path, digest)
            index[target]["patches"][base] = {"object": digest, "size": size}
        return {"files": index}
    finally:
        store.close()


def json_bytes(value):
    return (json.dumps(value, indent=2, sort_keys=True) + "\n").encode("utf-8")


def make_release(install_dir, platform, version, build, releases_dir, force, signing_key=None,
                 delta_releases=DEFAULT_DELTA_RELEASES):
    if not os.path.isdir(install_dir):
        raise Refusal(f"{install_dir} is not a folder")
    if not VERSION_PATTERN.fullmatch(version):
        raise Refusal(f"the version must look like 1.4.0 (digits and dots, optionally -suffix), not {version!r}")
    root = os.path.realpath(install_dir)
    releases = os.path.realpath(releases_dir)
    if is_inside(releases, root):
        raise Refusal("the releases folder must not lie inside the install folder")
    platform_dir = os.path.join(releases, platform)
    final = os.path.join(platform_dir, str(build))
    if os.path.lexists(final) and not force:
        raise Refusal(f"{final} exists already; give --force to replace it")
    files = collect_files(install_dir)
    contents = describe_files(files)
    manifest = manifest_bytes(files, contents)

    os.makedirs(platform_dir, exist_ok=True)
    # Built under a name the gateway ignores and moved into place whole, so a running gateway
    # never offers a release whose archive is still being written.
    staging = tempfile.mkdtemp(prefix=f".{build}.", dir=platform_dir)
    try:
        # mkdtemp makes a private folder; the release gets what an ordinary mkdir would give it,
        # since the gateway may run as another user.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(staging, 0o777 & ~umask)
        archive_name = f"velmor-{version}-{platform}.zip"
        archive_path = os.path.join(staging, archive_name)
        write_archive(archive_path, files, manifest)
        with open(os.path.join(staging, MANIFEST), "wb") as out:
            out.write(manifest)
        metadata = {"version": version, "build": build, "file": archive_name, "manifest": MANIFEST, "delta": DELTA}
        if signing_key:
            digest = file_sha256(archive_path)
            metadata["signature"] = sign(signing_key, signed_message(platform, build, digest))
            manifest_digest = hashlib.sha256(manifest).hexdigest()
            metadata["manifestSignature"] = sign(signing_key, manifest_message(platform, build, manifest_digest))
        # The objects are in place before the release is, so a published index never names a
        # missing one.
        delta = build_delta(files, contents, os.path.getsize(archive_path), platform_dir, build, delta_releases)
        with open(os.path.join(staging, DELTA), "wb") as out:
            out.write(json_bytes(delta))
        with open(os.path.join(staging, "release.json"), "w", encoding="utf-8") as meta:
            json.dump(metadata, meta, indent=2)
            meta.write("\n")
        if os.path.lexists(final):
            retired = tempfile.mkdtemp(prefix=f".{build}.old.", dir=platform_dir)
            os.rename(final, os.path.join(retired, "release"))
            try:
                os.rename(staging, final)
            except OSError:
                os.rename(os.path.join(retired, "release"), final)  # keep the old one published
                os.rmdir(retired)
                raise
            shutil.rmtree(retired)
        else:
            os.rename(staging, final)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    return final


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="make-release.py",
        description="Turn an install tree (cmake --install build --prefix DIR) into a release "
        "that velmor-gateway serves from RELEASES/<platform>/<build>/.")
    parser.add_argument("--new-key", metavar="FILE",
                        help="make an Ed25519 signing key in FILE (kept off the server), print its public key and stop")
    parser.add_argument("--install-dir", help="the install tree")
    parser.add_argument("--platform", choices=PLATFORMS)
    parser.add_argument("--version", help="version shown to users, e.g. 1.4.0")
    parser.add_argument("--build", help="build number; clients install a release only when it is higher than their own")
    parser.add_argument("--releases-dir", help="the gateway's --releases-dir")
    parser.add_argument("--signing-key", metavar="FILE", help="sign the release with this Ed25519 key")
    parser.add_argument("--force", action="store_true", help="replace an existing release of this build")
    parser.add_argument("--delta-releases", metavar="K", type=int, default=DEFAULT_DELTA_RELEASES,
                        help="offer patches from the last K earlier builds of the platform "
                        f"(default {DEFAULT_DELTA_RELEASES}; 0: whole files only)")
    args = parser.parse_args(argv)
    if args.new_key:
        try:
            print(new_key(args.new_key))
        except (Refusal, OSError) as failure:
            print(f"make-release: {failure}", file=sys.stderr)
            return 1
        return 0
    missing = [name for name in ("install_dir", "platform", "version", "build", "releases_dir")
               if getattr(args, name) is None]
    if missing:
        parser.error("missing " + ", ".join("--" + name.replace("_", "-") for name in missing))
    if args.delta_releases < 0:
        parser.error("--delta-releases must be 0 or more")
    try:
        build = parse_build(args.build)
        folder = make_release(args.install_dir, args.platform, args.version, build, args.releases_dir, args.force,
                              args.signing_key, args.delta_releases)
    except (Refusal, OSError) as failure:
        print(f"make-release: {failure}", file=sys.stderr)
        return 1
    print(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
