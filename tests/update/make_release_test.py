#!/usr/bin/env python3
"""Tests the release command (scripts/make-release.py) on small install trees in throw-away
folders: the archive's layout and manifest, mode bits, reproducibility, release.json, the
refusals, and the objects and patch index of delta updates. When VELMOR_GATEWAY names a built velmor-gateway, the releases are also fetched from a
running gateway, so the folder layout and the served metadata are checked against the real
server rather than a copy of its rules.
"""

import base64
import hashlib
import json
import os
import random
import secrets
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
MAKE_RELEASE = HERE.parents[1] / "scripts" / "make-release.py"

EXECUTABLE = b"#!/bin/sh\necho velmor\n"
LIBRARY = bytes(range(256)) * 64


def make_tree(root):
    """A small install tree: the executable, a library with the usual links, and a data folder."""
    root = Path(root)
    (root / "data" / "models").mkdir(parents=True)
    (root / "velmor").write_bytes(EXECUTABLE)
    (root / "velmor").chmod(0o755)
    (root / "libvelmorcore.so.1.0").write_bytes(LIBRARY)
    (root / "libvelmorcore.so.1.0").chmod(0o644)
    (root / "libvelmorcore.so.1").symlink_to("libvelmorcore.so.1.0")
    (root / "data" / "notes.txt").write_text("notes\n")
    (root / "data" / "models" / "velmor.json").write_text('{"name": "velmor"}\n')
    return root


# What the tree above installs, by name in the archive; the link becomes a copy of its target.
EXPECTED_FILES = {
    "data/models/velmor.json": b'{"name": "velmor"}\n',
    "data/notes.txt": b"notes\n",
    "libvelmorcore.so.1": LIBRARY,
    "libvelmorcore.so.1.0": LIBRARY,
    "velmor": EXECUTABLE,
}


def run(*args):
    return subprocess.run([sys.executable, str(MAKE_RELEASE), *map(str, args)],
                          capture_output=True, text=True, timeout=120)


def release_args(tree, out, platform="linux", version="1.2.3", build=7):
    return ["--install-dir", tree, "--platform", platform, "--version", version, "--build", build,
            "--releases-dir", out]


def sha256_of(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def noise(seed, size):
    """Bytes that do not compress, the same for the same seed."""
    return random.Random(seed).randbytes(size)


def edited(data, at, text):
    """`data` with a few bytes overwritten, as a one-line change leaves a built file."""
    return data[:at] + text + data[at + len(text):]


def write_tree(root, files, executables=("velmor",)):
    root = Path(root)
    shutil.rmtree(root, ignore_errors=True)
    for name, content in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
        path.chmod(0o755 if name in executables else 0o644)
    return root


def unzstd(obj, base=None):
    args = ["zstd", "-d", "-q", "-c", "--memory=2048MB"] + ([f"--patch-from={base}"] if base else []) + [str(obj)]
    return subprocess.run(args, capture_output=True, check=True, timeout=120).stdout


def verifies(folder, public, signature, message):
    """Whether `signature` (raw bytes) is the Ed25519 signature of `message` under the raw `public` key."""
    folder = Path(folder)
    der_prefix = bytes.fromhex("302a300506032b6570032100")
    (folder / "public.der").write_bytes(der_prefix + public)
    (folder / "signature").write_bytes(signature)
    (folder / "message").write_bytes(message)
    return subprocess.run(
        ["openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-keyform", "DER", "-inkey", folder / "public.der",
         "-sigfile", folder / "signature", "-in", folder / "message"], capture_output=True).returncode == 0


class MakeReleaseTest(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="make-release-test-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.tree = make_tree(self.dir / "install")
        self.out = self.dir / "releases"

    def release(self, **kwargs):
        result = run(*release_args(self.tree, self.out, **kwargs))
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def test_release_folder_holds_the_archive_and_its_metadata(self):
        result = self.release()
        folder = self.out / "linux" / "7"
        self.assertEqual(result.stdout.strip(), str(folder.resolve()))
        # Nothing left over: the release and the objects that delta updates fetch.
        self.assertEqual(sorted(p.name for p in (self.out / "linux").iterdir()), ["7", "objects"])
        self.assertEqual([p.name for p in (self.out / "linux" / "objects").iterdir() if p.name.startswith(".")], [])
        self.assertEqual(sorted(p.name for p in folder.iterdir()),
                         ["delta.json", "release.json", "runtime-manifest.json", "velmor-1.2.3-linux.zip"])
        meta = json.loads((folder / "release.json").read_text())
        self.assertEqual(meta, {"version": "1.2.3", "build": 7, "file": "velmor-1.2.3-linux.zip",
                                "manifest": "runtime-manifest.json", "delta": "delta.json"})
        self.assertIs(type(meta["build"]), int)

    def test_archive_mirrors_the_install_tree_with_a_manifest(self):
        self.release()
        with zipfile.ZipFile(self.out / "linux" / "7" / "velmor-1.2.3-linux.zip") as archive:
            self.assertIsNone(archive.testzip())
            names = archive.namelist()
            self.assertEqual(names, sorted(list(EXPECTED_FILES) + ["runtime-manifest.json"]))
            for name, content in EXPECTED_FILES.items():
                self.assertEqual(archive.read(name), content, name)
            manifest = json.loads(archive.read("runtime-manifest.json"))
            self.assertEqual(manifest["files"], sorted(list(EXPECTED_FILES) + ["runtime-manifest.json"]))
            for info in archive.infolist():
                self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED, info.filename)
                self.assertEqual(info.date_time, (1980, 1, 1, 0, 0, 0), info.filename)

    def test_mode_bits_survive_extraction(self):
        self.release()
        path = self.out / "linux" / "7" / "velmor-1.2.3-linux.zip"
        with zipfile.ZipFile(path) as archive:
            modes = {info.filename: info.external_attr >> 16 for info in archive.infolist()}
            self.assertTrue(all(info.create_system == 3 for info in archive.infolist()))
        expected = {name: 0o644 for name in modes}
        expected["velmor"] = 0o755
        self.assertEqual({name: stat.S_IMODE(mode) for name, mode in modes.items()}, expected)
        self.assertTrue(all(stat.S_ISREG(mode) for mode in modes.values()))

        unzip = shutil.which("unzip")
        if not unzip:
            self.skipTest("no unzip to extract with")
        target = self.dir / "extracted"
        subprocess.run([unzip, "-q", str(path), "-d", str(target)], check=True, timeout=60)
        self.assertTrue(os.access(target / "velmor", os.X_OK))
        self.assertFalse(os.access(target / "libvelmorcore.so.1.0", os.X_OK))
        self.assertFalse((target / "libvelmorcore.so.1").is_symlink())

    def test_same_tree_gives_the_same_bytes(self):
        self.release()
        # Other timestamps and a wider mode on a data file must not change the archive.
        os.utime(self.tree / "data" / "notes.txt", (1_000_000_000, 1_000_000_000))
        (self.tree / "data" / "notes.txt").chmod(0o664)
        result = run(*release_args(self.tree, self.dir / "again"))
        self.assertEqual(result.returncode, 0, result.stderr)
        name = Path("linux", "7", "velmor-1.2.3-linux.zip")
        self.assertEqual((self.out / name).read_bytes(), (self.dir / "again" / name).read_bytes())

    def test_an_existing_build_is_replaced_only_with_force(self):
        self.release()
        archive = self.out / "linux" / "7" / "velmor-1.2.3-linux.zip"
        before = archive.read_bytes()
        (self.tree / "data" / "notes.txt").write_text("changed\n")

        refused = run(*release_args(self.tree, self.out, version="1.2.4"))
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("--force", refused.stderr)
        self.assertEqual(archive.read_bytes(), before)

        replaced = run(*release_args(self.tree, self.out, version="1.2.4"), "--force")
        self.assertEqual(replaced.returncode, 0, replaced.stderr)
        folder = self.out / "linux" / "7"
        self.assertEqual(sorted(p.name for p in folder.iterdir()),
                         ["delta.json", "release.json", "runtime-manifest.json", "velmor-1.2.4-linux.zip"])
        with zipfile.ZipFile(folder / "velmor-1.2.4-linux.zip") as fresh:
            self.assertEqual(fresh.read("data/notes.txt"), b"changed\n")
            self.assertEqual(fresh.read("runtime-manifest.json"), (folder / "runtime-manifest.json").read_bytes())
        self.assertEqual(sorted(p.name for p in (self.out / "linux").iterdir()), ["7", "objects"])

    def test_refusals(self):
        outside = self.dir / "outside.txt"
        outside.write_text("private\n")

        def link_outside(tree):
            (tree / "data" / "leak.txt").symlink_to(outside)

        def link_outside_through_a_link(tree):
            (tree / "data" / "hop").symlink_to("../velmor")
            (tree / "velmor").unlink()
            (tree / "velmor").symlink_to(outside)

        def link_a_folder_outside(tree):
            (tree / "data" / "elsewhere").symlink_to(self.dir)

        def dangling_link(tree):
            (tree / "data" / "gone").symlink_to("missing.txt")

        def own_manifest(tree):
            (tree / "runtime-manifest.json").write_text('{"files": []}')

        def empty(tree):
            shutil.rmtree(tree)
            tree.mkdir()

        cases = [
            # (what, change to the tree, overrides of the arguments)
            ("build zero", None, {"build": "0"}),
            ("negative build", None, {"build": "-3"}),
            ("build with a leading zero", None, {"build": "07"}),
            ("build not a number", None, {"build": "seven"}),
            ("fractional build", None, {"build": "7.0"}),
            ("build beyond 64 bits", None, {"build": str(2**63)}),
            ("unknown platform", None, {"platform": "macos"}),
            ("version with a slash", None, {"version": "1.2/../3"}),
            ("empty version", None, {"version": ""}),
            ("symlink leading outside", link_outside, {}),
            ("symlink chain leading outside", link_outside_through_a_link, {}),
            ("symlink to a folder outside", link_a_folder_outside, {}),
            ("dangling symlink", dangling_link, {}),
            ("tree with its own manifest", own_manifest, {}),
            ("empty tree", empty, {}),
            ("missing tree", lambda tree: shutil.rmtree(tree), {}),
            ("releases folder inside the tree", None, {"out": "inside"}),
            ("negative count of earlier releases", None, {"extra": ["--delta-releases", "-1"]}),
        ]
        for what, change, overrides in cases:
            with self.subTest(what):
                tree = make_tree(self.dir / what.replace(" ", "-"))
                if change:
                    change(tree)
                out = tree / "releases" if overrides.pop("out", None) else self.dir / ("out-" + what.replace(" ", "-"))
                extra = overrides.pop("extra", [])
                kwargs = {"platform": "linux", "version": "1.2.3", "build": 7, **overrides}
                result = run(*release_args(tree, out, **kwargs), *extra)
                self.assertNotEqual(result.returncode, 0)
                self.assertTrue(result.stderr.strip())
                self.assertEqual(result.stdout, "")
                # Nothing is published, not even a partial folder.
                published = list((out / kwargs["platform"]).glob("*")) if (out / kwargs["platform"]).exists() else []
                self.assertEqual(published, [])

    def test_signing_key_round_trip(self):
        key = self.dir / "publisher.pem"
        made = run("--new-key", key)
        self.assertEqual(made.returncode, 0, made.stderr)
        public = base64.b64decode(made.stdout.strip(), validate=True)
        self.assertEqual(len(public), 32)
        self.assertEqual(stat.S_IMODE(key.stat().st_mode), 0o600)
        self.assertNotEqual(run("--new-key", key).returncode, 0, "an existing key must never be overwritten")

        result = run(*release_args(self.tree, self.out, build=9), "--signing-key", key)
        self.assertEqual(result.returncode, 0, result.stderr)
        folder = Path(result.stdout.strip())
        meta = json.loads((folder / "release.json").read_text())
        signature = base64.b64decode(meta["signature"], validate=True)
        self.assertEqual(len(signature), 64)

        # The printed public key verifies the signature over platform, build and archive digest,
        # and nothing else.
        digest = sha256_of(folder / meta["file"])
        self.assertTrue(verifies(self.dir, public, signature, f"velmor-release-v1\nlinux\n9\n{digest}\n".encode()))
        self.assertFalse(verifies(self.dir, public, signature, f"velmor-release-v1\nlinux\n10\n{digest}\n".encode()))
        self.assertFalse(verifies(self.dir, public, signature, f"velmor-release-v1\nwindows\n9\n{digest}\n".encode()))

        # The manifest's signature covers the exact bytes of the manifest beside the archive (the
        # same as inside it), under a prefix of its own.
        manifest_signature = base64.b64decode(meta["manifestSignature"], validate=True)
        manifest_digest = sha256_of(folder / meta["manifest"])
        for message, expected in [
            (f"velmor-manifest-v1\nlinux\n9\n{manifest_digest}\n", True),
            (f"velmor-manifest-v1\nlinux\n10\n{manifest_digest}\n", False),
            (f"velmor-manifest-v1\nwindows\n9\n{manifest_digest}\n", False),
            (f"velmor-release-v1\nlinux\n9\n{manifest_digest}\n", False),
            (f"velmor-manifest-v1\nlinux\n9\n{digest}\n", False),
        ]:
            with self.subTest(message):
                self.assertEqual(verifies(self.dir, public, manifest_signature, message.encode()), expected)

        unsigned = json.loads((Path(self.release(build=11).stdout.strip()) / "release.json").read_text())
        self.assertNotIn("signature", unsigned)
        self.assertNotIn("manifestSignature", unsigned)

    def test_manifest_describes_the_tree_and_is_the_same_in_the_archive_and_beside_it(self):
        self.release()
        folder = self.out / "linux" / "7"
        beside = (folder / "runtime-manifest.json").read_bytes()
        with zipfile.ZipFile(folder / "velmor-1.2.3-linux.zip") as archive:
            self.assertEqual(archive.read("runtime-manifest.json"), beside)
        manifest = json.loads(beside)
        # Sorted keys, two-space indents, one final newline: the bytes a signature covers do not
        # depend on the order a tree was walked in.
        self.assertEqual(beside, (json.dumps(manifest, indent=2, sort_keys=True) + "\n").encode())
        self.assertEqual(manifest["files"], sorted(list(EXPECTED_FILES) + ["runtime-manifest.json"]))
        self.assertEqual(manifest["contents"], {
            name: {"executable": name == "velmor", "sha256": sha256_hex(content), "size": len(content)}
            for name, content in EXPECTED_FILES.items()})

    def test_gateway_serves_each_platform_its_own_release(self):
        gateway = os.environ.get("VELMOR_GATEWAY")
        if not gateway:
            self.skipTest("VELMOR_GATEWAY does not name a built velmor-gateway")
        for platform, build in (("windows", 12), ("linux", 9), ("linux", 4)):
            self.release(platform=platform, version=f"2.0.{build}", build=build)

        token = secrets.token_hex(24)
        port_file = self.dir / "port"
        log = open(self.dir / "gateway.log", "w+")
        self.addCleanup(log.close)
        process = subprocess.Popen(
            [gateway, "--listen", "127.0.0.1:0", "--port-file", str(port_file), "--releases-dir", str(self.out),
             "--examples-file", str(self.dir / "examples.jsonl")],
            env={**os.environ, "VELMOR_API_TOKEN": token}, stdout=log, stderr=log)

        def stop():
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.addCleanup(stop)

        deadline = time.monotonic() + 30
        while not port_file.exists() and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(port_file.exists(), "the gateway did not start")
        base = f"http://127.0.0.1:{port_file.read_text().strip()}"

        def get(path):
            request = urllib.request.Request(base + path, headers={"Authorization": "Bearer " + token})
            with urllib.request.urlopen(request, timeout=30) as response:
                return response.read()

        for platform, build in (("windows", 12), ("linux", 9)):
            with self.subTest(platform):
                file = f"velmor-2.0.{build}-{platform}.zip"
                archive = self.out / platform / str(build) / file
                folder = self.out / platform / str(build)
                meta = json.loads(get(f"/api/update?platform={platform}"))

                def described(name):
                    path = folder / name
                    return {"url": f"/api/releases/{platform}/{build}/{name}", "sha256": sha256_of(path),
                            "size": path.stat().st_size}
                self.assertEqual(meta, {
                    "version": f"2.0.{build}",
                    "build": build,
                    "url": f"/api/releases/{platform}/{build}/{file}",
                    "sha256": sha256_of(archive),
                    "size": archive.stat().st_size,
                    "manifest": described("runtime-manifest.json"),
                    "delta": described("delta.json"),
                    "objects": f"/api/releases/{platform}/objects/",
                })
                self.assertEqual(get(meta["url"]), archive.read_bytes())
                # What a client rebuilding the files fetches: every file of the manifest from its
                # object, checked against the manifest.
                manifest = json.loads(get(meta["manifest"]["url"]))
                index = json.loads(get(meta["delta"]["url"]))["files"]
                for name, entry in manifest["contents"].items():
                    served = get(meta["objects"] + index[entry["sha256"]]["full"]["object"])
                    self.assertEqual(sha256_hex(served), index[entry["sha256"]]["full"]["object"])
                    (self.dir / "object").write_bytes(served)
                    self.assertEqual(sha256_hex(unzstd(self.dir / "object")), entry["sha256"], name)
        with self.assertRaises(urllib.error.HTTPError) as older:
            get("/api/releases/linux/4/velmor-2.0.4-linux.zip")
        self.assertEqual(older.exception.code, 404)

        stop()
        log.seek(0)
        output = log.read()
        self.assertEqual(process.returncode, 0, output)
        self.assertNotIn(token, output)


LIBRARY_V1 = noise(1, 150_000)
CODEC = noise(2, 120_000)


class DeltaReleaseTest(unittest.TestCase):
    """The objects and the patch index (delta.json) that let a client fetch only what changed.

    The files are incompressible, so a whole file costs its size and a patch for a few changed
    bytes costs next to nothing: the figures the limits are about are plain to see.
    """

    def setUp(self):
        if not shutil.which("zstd"):
            self.skipTest("no zstd command")
        self.dir = Path(tempfile.mkdtemp(prefix="delta-release-test-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.out = self.dir / "releases"
        self.trees = {}

    def publish(self, build, files, out=None, extra=()):
        tree = write_tree(self.dir / f"tree-{build}", files)
        self.trees[build] = tree
        result = run(*release_args(tree, out or self.out, version=f"1.0.{build}", build=build), *extra)
        self.assertEqual(result.returncode, 0, result.stderr)
        return Path(result.stdout.strip())

    def index(self, build, out=None):
        return json.loads(((out or self.out) / "linux" / str(build) / "delta.json").read_text())["files"]

    def objects(self, out=None):
        return (out or self.out) / "linux" / "objects"

    def test_first_release_has_whole_files_only(self):
        files = {"velmor": b"#!/bin/sh\n", "lib.so": LIBRARY_V1, "lib.so.1": LIBRARY_V1, "data/codec": CODEC}
        folder = self.publish(1, files)
        index = self.index(1)
        # One entry per distinct content: the two copies of the library share theirs.
        self.assertEqual(set(index), {sha256_hex(content) for content in files.values()})
        for target, entry in index.items():
            self.assertEqual(entry["patches"], {})
            obj = self.objects() / entry["full"]["object"]
            self.assertEqual(obj.stat().st_size, entry["full"]["size"])
            content = unzstd(obj)
            self.assertEqual(sha256_hex(content), target)
        self.assertEqual(sorted(p.name for p in self.objects().iterdir()),
                         sorted(entry["full"]["object"] for entry in index.values()))
        self.assertEqual(json.loads((folder / "delta.json").read_text()), {"files": index})

    def test_patches_only_for_changed_files_and_they_apply(self):
        old = {"velmor": b"#!/bin/sh\necho 1\n", "lib.so": LIBRARY_V1, "data/codec": CODEC, "data/gone": b"old\n",
               "data/replaced": noise(6, 3000)}
        new = {"velmor": b"#!/bin/sh\necho 1\n", "lib.so": edited(LIBRARY_V1, 70_000, b"Version 2"),
               "data/codec": CODEC, "data/added": noise(3, 5000), "data/replaced": noise(7, 3000)}
        self.publish(1, old)
        # The earlier release's manifest is not what its files are known by: its archive is, as
        # for releases made before manifests listed digests.
        (self.out / "linux" / "1" / "runtime-manifest.json").write_text('{"files": []}\n')
        self.publish(2, new)
        index = self.index(2)
        self.assertEqual(set(index), {sha256_hex(content) for content in new.values()})
        library = index[sha256_hex(new["lib.so"])]
        self.assertEqual(list(library["patches"]), [sha256_hex(old["lib.so"])])
        patch = library["patches"][sha256_hex(old["lib.so"])]
        self.assertLess(patch["size"], library["full"]["size"] // 100)
        base = self.dir / "base"
        base.write_bytes(old["lib.so"])
        self.assertEqual(unzstd(self.objects() / patch["object"], base), new["lib.so"])
        # Unchanged files, files new in this release and files whose patch would be no smaller
        # than the whole file have no patch.
        for name in ("velmor", "data/codec", "data/added", "data/replaced"):
            self.assertEqual(index[sha256_hex(new[name])]["patches"], {}, name)
        # Every object is named by the digest of its own bytes; nothing else lies there.
        for obj in self.objects().iterdir():
            self.assertEqual(sha256_of(obj), obj.name)

    def test_patches_come_from_the_last_k_earlier_releases(self):
        # The library changes in every build; each earlier build holds another version of it.
        versions = {build: edited(LIBRARY_V1, 1000 * build, f"build {build}".encode()) for build in (1, 2, 3, 4, 5)}
        for build in (1, 2, 3, 4):
            self.publish(build, {"lib.so": versions[build], "data/codec": CODEC})
        # A release in the folder whose build is higher is not an earlier one.
        self.publish(9, {"lib.so": noise(9, 150_000), "data/codec": CODEC})
        cases = [
            # (--delta-releases, builds whose library gets a patch)
            (None, {4, 3, 2}),
            (1, {4}),
            (4, {4, 3, 2, 1}),
            (0, set()),
        ]
        for k, builds in cases:
            with self.subTest(k=k):
                out = self.dir / f"out-{k}"
                shutil.copytree(self.out, out, symlinks=True)
                extra = [] if k is None else ["--delta-releases", k]
                self.publish(5, {"lib.so": versions[5], "data/codec": CODEC}, out=out, extra=extra)
                patches = self.index(5, out)[sha256_hex(versions[5])]["patches"]
                self.assertEqual(set(patches), {sha256_hex(versions[build]) for build in builds})
                self.assertEqual(self.index(5, out)[sha256_hex(CODEC)]["patches"], {})

    def test_patches_that_would_cost_more_than_half_the_archive_are_not_offered(self):
        big = noise(5, 400_000)
        library_2 = edited(LIBRARY_V1, 500, b"two")
        library_3 = edited(library_2, 90_000, b"three")
        codec_3 = edited(CODEC, 10, b"three")
        self.publish(1, {"lib.so": LIBRARY_V1, "data/codec": CODEC})
        # Build 2 adds a big file; build 3 keeps it and changes a few bytes of the others.
        self.publish(2, {"lib.so": library_2, "data/codec": CODEC, "data/big": big})
        folder = self.publish(3, {"lib.so": library_3, "data/codec": codec_3, "data/big": big})
        archive_size = (folder / "velmor-1.0.3-linux.zip").stat().st_size
        index = self.index(3)

        # A build-1 client would fetch the big file whole: more than half the archive, so the
        # patch only it needs is not offered (nor stored). The codec it shares with build 2 keeps
        # its patch, which a build-2 client needs.
        self.assertGreater(2 * index[sha256_hex(big)]["full"]["size"], archive_size)
        self.assertEqual(set(index[sha256_hex(library_3)]["patches"]), {sha256_hex(library_2)})
        self.assertEqual(set(index[sha256_hex(codec_3)]["patches"]), {sha256_hex(CODEC)})
        base = self.dir / "base"
        base.write_bytes(LIBRARY_V1)
        dropped = subprocess.run(["zstd", "-q", "-19", "--single-thread", f"--patch-from={base}", "-c",
                                  str(self.trees[3] / "lib.so")], capture_output=True, check=True).stdout
        self.assertLess(len(dropped), index[sha256_hex(library_3)]["full"]["size"])  # it was worth making
        self.assertFalse((self.objects() / sha256_hex(dropped)).exists())

        # Without the big file, a build-1 client is within the limit again and gets its patch.
        out = self.dir / "without-big"
        self.publish(1, {"lib.so": LIBRARY_V1, "data/codec": CODEC}, out=out)
        self.publish(3, {"lib.so": library_3, "data/codec": codec_3}, out=out)
        self.assertEqual(set(self.index(3, out)[sha256_hex(library_3)]["patches"]), {sha256_hex(LIBRARY_V1)})
        self.assertTrue((self.objects(out) / sha256_hex(dropped)).exists())

    def test_a_release_made_again_has_the_same_bytes(self):
        builds = {1: {"velmor": b"#!/bin/sh\n", "lib.so": LIBRARY_V1, "data/codec": CODEC},
                  2: {"velmor": b"#!/bin/sh\n", "lib.so": edited(LIBRARY_V1, 4000, b"two"), "data/codec": CODEC}}

        def snapshot(out):
            return {str(path.relative_to(out)): path.read_bytes() for path in sorted(out.rglob("*")) if path.is_file()}

        for build, files in builds.items():
            self.publish(build, files)
        first = snapshot(self.out)
        again = self.dir / "again"
        for build, files in builds.items():
            self.publish(build, files, out=again)
        self.assertEqual(snapshot(again), first)
        # Replacing build 2 with the same tree changes nothing either.
        self.publish(2, builds[2], extra=["--force"])
        self.assertEqual(snapshot(self.out), first)

if __name__ == "__main__":
    unittest.main(verbosity=2)
