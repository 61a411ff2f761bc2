#!/usr/bin/env python3
"""Configures a real build of Velmor with a publisher key made by the release command, as the
README tells a publisher to, and checks that the key reaches the compiler; keys of the wrong form
stop the configuration with the key's message.

    publisher_key_configure_test.py <cmake> <source dir> <generator>
"""

import base64
import concurrent.futures
import json
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
MAKE_RELEASE = HERE.parents[1] / 'scripts' / 'make-release.py'
CMAKE, SOURCE, GENERATOR = (sys.argv[1:4] if len(sys.argv) >= 4 else ('cmake', str(HERE.parents[1]), 'Ninja'))
KEY_MESSAGE = 'VELMOR_UPDATE_PUBLIC_KEY must be the base64 of 32 bytes'

_folders = []
_results = {}


def configure(key):
    build = Path(tempfile.mkdtemp(prefix='velmor-key-configure-'))
    _folders.append(build)
    run = subprocess.run([CMAKE, '-S', SOURCE, '-B', str(build), '-G', GENERATOR,
                          '-DCMAKE_BUILD_TYPE=Debug', '-DCMAKE_EXPORT_COMPILE_COMMANDS=ON',
                          '-DVELMOR_BUILD_TESTS=OFF', '-DVELMOR_BUILD_GATEWAY=OFF',
                          '-DVELMOR_UPDATE_PUBLIC_KEY=' + key],
                         capture_output=True, text=True, timeout=600)
    return run, build


def setUpModule():
    folder = Path(tempfile.mkdtemp(prefix='velmor-key-'))
    _folders.append(folder)
    made = subprocess.run([sys.executable, str(MAKE_RELEASE), '--new-key', str(folder / 'publisher.pem')],
                          capture_output=True, text=True, timeout=120)
    if made.returncode != 0:
        raise RuntimeError('make-release.py --new-key failed: ' + made.stderr)
    key = made.stdout.strip()
    _results['key'] = key
    cases = {
        'real key': key,
        'one character short': key[1:],
        # 44 characters, but the last one before the padding carries bits past the 32 bytes.
        'bits past the key': key[:42] + 'B=',
    }
    # Two cores, shared with others: two configurations at a time.
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        futures = {name: pool.submit(configure, value) for name, value in cases.items()}
        for name, future in futures.items():
            _results[name] = future.result()


def tearDownModule():
    for folder in _folders:
        shutil.rmtree(folder, ignore_errors=True)


class PublisherKeyConfigureTest(unittest.TestCase):
    def test_the_key_tool_prints_a_key_that_configures(self):
        key = _results['key']
        self.assertEqual(len(base64.b64decode(key, validate=True)), 32)
        run, build = _results['real key']
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        commands = json.loads((build / 'compile_commands.json').read_text())
        platform = [c['command'] for c in commands if c['file'].endswith('client/platform/process.cpp')]
        self.assertEqual(len(platform), 1)
        self.assertIn('-DVELMOR_UPDATE_PUBLIC_KEY=\\"%s\\"' % key, platform[0])

    def test_keys_of_the_wrong_form_stop_the_configuration(self):
        for name in ['one character short', 'bits past the key']:
            with self.subTest(name):
                run, _ = _results[name]
                self.assertNotEqual(run.returncode, 0, run.stdout)
                self.assertIn(KEY_MESSAGE, run.stderr)


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1])
