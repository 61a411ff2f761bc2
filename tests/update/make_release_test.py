#!/usr/bin/env python3
"""Tests the release command (scripts/make-release.py) on small install trees in throw-away
folders: the archive's layout and manifest, mode bits, reproducibility, release.json, and the
refusals. When VELMOR_GATEWAY names a built velmor-gateway, the releases are also fetched from a
running gateway, so the folder layout and the served metadata are checked against the real
server rather than a copy of its rules.
"""

import base64
import hashlib
import json
import os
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
        self.assertEqual(sorted(p.name for p in (self.out / "linux").iterdir()), ["7"])  # nothing left over
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["release.json", "velmor-1.2.3-linux.zip"])
        meta = json.loads((folder / "release.json").read_text())
        self.assertEqual(meta, {"version": "1.2.3", "build": 7, "file": "velmor-1.2.3-linux.zip"})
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
            self.assertEqual(manifest, {"files": sorted(list(EXPECTED_FILES) + ["runtime-manifest.json"])})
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
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["release.json", "velmor-1.2.4-linux.zip"])
        with zipfile.ZipFile(folder / "velmor-1.2.4-linux.zip") as fresh:
            self.assertEqual(fresh.read("data/notes.txt"), b"changed\n")
        self.assertEqual(sorted(p.name for p in (self.out / "linux").iterdir()), ["7"])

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
        ]
        for what, change, overrides in cases:
            with self.subTest(what):
                tree = make_tree(self.dir / what.replace(" ", "-"))
                if change:
                    change(tree)
                out = tree / "releases" if overrides.pop("out", None) else self.dir / ("out-" + what.replace(" ", "-"))
                kwargs = {"platform": "linux", "version": "1.2.3", "build": 7, **overrides}
                result = run(*release_args(tree, out, **kwargs))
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
        der_prefix = bytes.fromhex("302a300506032b6570032100")
        (self.dir / "public.der").write_bytes(der_prefix + public)
        (self.dir / "signature").write_bytes(signature)

        def verifies(message):
            (self.dir / "message").write_bytes(message)
            return subprocess.run(
                ["openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-keyform", "DER", "-inkey",
                 self.dir / "public.der", "-sigfile", self.dir / "signature", "-in", self.dir / "message"],
                capture_output=True).returncode == 0

        digest = sha256_of(folder / meta["file"])
        self.assertTrue(verifies(f"velmor-release-v1\nlinux\n9\n{digest}\n".encode()))
        self.assertFalse(verifies(f"velmor-release-v1\nlinux\n10\n{digest}\n".encode()))
        self.assertFalse(verifies(f"velmor-release-v1\nwindows\n9\n{digest}\n".encode()))

        unsigned = json.loads((Path(self.release(build=11).stdout.strip()) / "release.json").read_text())
        self.assertNotIn("signature", unsigned)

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
                meta = json.loads(get(f"/api/update?platform={platform}"))
                self.assertEqual(meta, {
                    "version": f"2.0.{build}",
                    "build": build,
                    "url": f"/api/releases/{platform}/{build}/{file}",
                    "sha256": sha256_of(archive),
                    "size": archive.stat().st_size,
                })
                self.assertEqual(get(meta["url"]), archive.read_bytes())
        with self.assertRaises(urllib.error.HTTPError) as older:
            get("/api/releases/linux/4/velmor-2.0.4-linux.zip")
        self.assertEqual(older.exception.code, 404)

        stop()
        log.seek(0)
        output = log.read()
        self.assertEqual(process.returncode, 0, output)
        self.assertNotIn(token, output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
