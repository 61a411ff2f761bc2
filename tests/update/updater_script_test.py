#!/usr/bin/env python3
"""Runs the self-updater script (client/updater.ps1) under a real PowerShell 7 against fake
installations in throw-away folders.

The installed "executable" is a shell script that appends "<version> <working folder>" to a log
outside the install folder, so each case can tell which version was started and where. Release
archives are made with zipfile and carry Unix mode bits, as a release zip built on Linux does.

Starting PowerShell takes seconds on a busy machine, so all updates are started together from
setUpModule and each test checks the outcome of its own. The main paths run as the program runs
the script (its own process, "-File" and four arguments); the many failure cases run in two
shared PowerShell processes (run_updates.ps1), one script invocation after the other.

Exit code 77 (skipped) when no pwsh is installed. The script is taken from VELMOR_UPDATER_SCRIPT,
else from client/updater.ps1 of the source tree that holds this test.
"""

import concurrent.futures
import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
SCRIPT = Path(os.environ.get('VELMOR_UPDATER_SCRIPT') or HERE.parents[1] / 'client' / 'updater.ps1')
RUN_UPDATES = HERE / 'run_updates.ps1'
COMPAT_CHECK = HERE / 'windows_powershell_compat.ps1'
PS7_ONLY_FIXTURE = HERE / 'ps7_only_syntax.ps1'


def find_pwsh():
    found = shutil.which('pwsh')
    if found:
        return found
    tool = Path.home() / '.dotnet' / 'tools' / 'pwsh'
    return str(tool) if os.access(tool, os.X_OK) else None


PWSH = find_pwsh()
EXE = 'velmor'
MANIFEST = 'runtime-manifest.json'
NO_MANIFEST_MESSAGE = 'The update does not contain a runtime manifest.'
PWSH_ENV = {'POWERSHELL_TELEMETRY_OPTOUT': '1', 'POWERSHELL_UPDATECHECK': 'Off', 'NO_COLOR': '1'}
RUN_TIMEOUT = 240      # one PowerShell process, on a loaded machine
START_TIMEOUT = 20     # from the end of the script until the started program has written its line
HELD_SECONDS = 8       # how long the updater is watched while the program still runs

_sandboxes = []
_futures = {}
_pool = None


# ---------------------------------------------------------------------------------------------
# Fixtures

def manifest(*files):
    return json.dumps({'files': list(files)}).encode()


def fake_exe(version, log):
    return ("#!/bin/sh\nprintf '%%s %%s\\n' '%s' \"$(pwd)\" >> '%s'\n" % (version, log)).encode()


def snapshot(root):
    """Every folder, file and link below root: kind, permission bits and content digest."""
    tree = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                tree[rel] = ('link', os.readlink(path))
            elif stat.S_ISDIR(info.st_mode):
                tree[rel] = ('dir', stat.S_IMODE(info.st_mode))
            else:
                digest = hashlib.sha256(Path(path).read_bytes()).hexdigest()
                tree[rel] = ('file', stat.S_IMODE(info.st_mode), digest)
    return tree


def tree_difference(before, after):
    return '\n'.join('  %s: %s -> %s' % (rel, before.get(rel), after.get(rel))
                     for rel in sorted(set(before) | set(after)) if before.get(rel) != after.get(rel))


def gone_pid():
    """The id of a process that is gone: one above the kernel's limit, which no process can have.
    (A reaped child's id may be handed out again within seconds on a busy machine.)"""
    try:
        return int(Path('/proc/sys/kernel/pid_max').read_text()) + 1
    except (OSError, ValueError):
        child = subprocess.Popen(['true'])
        child.wait()
        return child.pid


def pwsh_env(extra=None):
    return dict(os.environ, **PWSH_ENV, **(extra or {}))


class Case:
    """One update: a fake installation, its release archive and, once run, the outcome.

    root/apps/<install name>/  the install folder
    root/apps/x                a file beside it that no update may touch ("../x" points at it)
    root/<temp name>/          TEMP of the updater: the archive and the script, later stage and backup
    root/started.log           one line per start of the installed executable

    prepare(case) writes the installation and the archive; what it returns is kept as .release.
    """

    def __init__(self, prepare, install_name='Velmor', temp_name='temp', in_install_folder=False,
                 path=None, expect_start=True):
        self.root = Path(tempfile.mkdtemp(prefix='velmor-updater-test-'))
        _sandboxes.append(self.root)
        self.parent = self.root / 'apps'
        self.install = self.parent / install_name
        self.temp = self.root / temp_name
        self.log = self.root / 'started.log'
        self.archive = self.temp / 'corvane-update.zip'
        self.script = self.temp / 'corvane-update.ps1'
        self.output_file = self.root / 'pwsh.out'
        self.cwd = self.install if in_install_folder else self.root
        self.path = path
        self.expect_start = expect_start
        self.install.mkdir(parents=True)
        self.temp.mkdir()
        (self.parent / 'x').write_bytes(b'outside the install folder\n')
        self.release = prepare(self)
        self.before = snapshot(self.parent)
        shutil.copyfile(SCRIPT, self.script)

    def exe(self, version):
        return (fake_exe(version, self.log), 0o755)

    def write_install(self, files):
        for rel, (content, mode) in files.items():
            path = self.install / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)
            path.chmod(mode)

    def write_archive(self, files):
        """files: name -> (bytes, mode); the mode goes into the entry as a zip tool on Unix puts it."""
        with zipfile.ZipFile(self.archive, 'w', zipfile.ZIP_DEFLATED) as archive:
            for name, (content, mode) in files.items():
                entry = zipfile.ZipInfo(name, date_time=(2024, 5, 1, 12, 0, 0))
                entry.create_system = 3
                entry.external_attr = (stat.S_IFREG | mode) << 16
                archive.writestr(entry, content)

    def arguments(self, pid):
        return [str(pid), str(self.archive), str(self.install), EXE]

    def start(self, pid):
        """Starts the script the way the program does."""
        self._out = open(self.output_file, 'wb')
        env = pwsh_env({'TEMP': str(self.temp), **({'PATH': self.path} if self.path else {})})
        command = [PWSH, '-NoProfile', '-ExecutionPolicy', 'Bypass', '-File', str(self.script)]
        return subprocess.Popen(command + self.arguments(pid), cwd=self.cwd, env=env,
                                stdin=subprocess.DEVNULL, stdout=self._out, stderr=subprocess.STDOUT)

    def finish(self, process):
        try:
            code = process.wait(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            code = 'timed out'
        self._out.close()
        self.record(code)
        return self

    def record(self, status, settle=0.3):
        """Takes in the outcome, once the script has ended."""
        self.status = status
        self.output = self.output_file.read_text(errors='replace') if self.output_file.exists() else ''
        self.tree = snapshot(self.parent)
        self.temp_left = sorted(os.listdir(self.temp))
        deadline = time.monotonic() + (START_TIMEOUT if self.expect_start else 2)
        while time.monotonic() < deadline and not (self.expect_start and self.log.exists()):
            time.sleep(0.1)
        time.sleep(settle)  # a second start, or a late line, would show up by now
        self.started = self.log.read_text().splitlines() if self.log.exists() else []


def run_alone(case):
    return case.finish(case.start(gone_pid()))


def run_batch(cases):
    """Runs the cases one after the other in one PowerShell process (see run_updates.ps1)."""
    listing = [{'id': str(i), 'script': str(case.script), 'pid': gone_pid(),
                'archive': str(case.archive), 'install': str(case.install), 'exe': EXE,
                'temp': str(case.temp), 'cwd': str(case.cwd), 'path': case.path,
                'output': str(case.output_file)} for i, case in enumerate(cases)]
    folder = Path(tempfile.mkdtemp(prefix='velmor-updater-batch-'))
    _sandboxes.append(folder)
    (folder / 'cases.json').write_text(json.dumps(listing))
    run = subprocess.run([PWSH, '-NoProfile', '-NonInteractive', '-File', str(RUN_UPDATES),
                          str(folder / 'cases.json')], cwd=folder, env=pwsh_env(),
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=RUN_TIMEOUT)
    statuses = dict(line.split('\t', 1) for line in run.stdout.splitlines() if '\t' in line)
    time.sleep(0.5)  # the programs started by the last runs have written their lines by now
    for i, case in enumerate(cases):
        case.record(0 if statuses.get(str(i)) == 'ok'
                    else statuses.get(str(i), 'not run: ' + run.stdout + run.stderr), settle=0)
    return cases


# An installation with its own manifest, plus a file that the manifest does not name.
def old_installation(case, extra=None):
    files = {
        EXE: case.exe('old'),
        'libold.dll': (b'old library\n', 0o644),
        'data/a.txt': (b'old a\n', 0o644),
        'data/sub/b.txt': (b'old b\n', 0o600),
        'notes.txt': (b'not part of the release\n', 0o644),
        MANIFEST: (manifest(EXE, 'libold.dll', 'data/a.txt', 'data/sub/b.txt', MANIFEST), 0o644),
    }
    files.update(extra or {})
    case.write_install(files)


def new_release(case, manifest_bytes=None, extra=None, with_manifest=True):
    """A release archive; its manifest names all its files unless manifest_bytes says otherwise."""
    files = {
        EXE: case.exe('new'),
        'libnew.dll': (b'new library\n', 0o644),
        'data/a.txt': (b'new a\n', 0o644),
        'data/c.txt': (b'new c\n', 0o640),
    }
    files.update(extra or {})
    if with_manifest:
        listed = list(files) + [MANIFEST]
        files[MANIFEST] = (manifest_bytes if manifest_bytes is not None else manifest(*listed), 0o644)
    case.write_archive(files)
    return files


# ---------------------------------------------------------------------------------------------
# The cases

def update(case):
    old_installation(case)
    return new_release(case)


def update_with_odd_names(case):
    icon = 'data/icon [1].png'
    old_installation(case, extra={icon: (b'old icon\n', 0o644), MANIFEST: (
        manifest(EXE, 'libold.dll', 'data/a.txt', 'data/sub/b.txt', icon, MANIFEST), 0o644)})
    return new_release(case, extra={icon: (b'new icon\n', 0o644)})


def no_installed_manifest(case):
    case.write_install({
        EXE: case.exe('old'),
        'a.dll': (b'old a.dll\n', 0o644),
        'gone.dll': (b'old gone.dll\n', 0o644),
        'data/x/y.txt': (b'old y\n', 0o644),
        'data/.hidden': (b'old hidden\n', 0o644),
        'notes.txt': (b'left alone\n', 0o644),
        'libfoo.so': (b'left alone too\n', 0o755),
        'sub/c.dll': (b'not at the top level\n', 0o644),
        'dll.txt': (b'does not match *.dll\n', 0o644),
    })
    release = {
        EXE: case.exe('new'),
        'a.dll': (b'new a.dll\n', 0o644),
        'data/x/z.txt': (b'new z\n', 0o644),
    }
    release[MANIFEST] = (manifest(*(list(release) + [MANIFEST])), 0o644)
    case.write_archive(release)
    return release


# Failures before anything moves.
def no_manifest(case):
    old_installation(case)
    new_release(case, with_manifest=False)


def not_a_zip(case):
    old_installation(case)
    case.archive.write_bytes(b'PK\x03\x04 this is not a zip archive')


def manifest_not_json(case):
    old_installation(case)
    new_release(case, manifest_bytes=b'{"files": ["velmor",')


def manifest_without_files(case):
    old_installation(case)
    new_release(case, manifest_bytes=b'{"file": ["velmor"]}')


EARLY_FAILURES = {
    'no manifest in the archive': no_manifest,
    'archive that is no zip': not_a_zip,
    'manifest that is no JSON': manifest_not_json,
    'manifest without "files"': manifest_without_files,
}


def copy_fails_half_way(case):
    # "plugins" is a folder of the installation that no list names; the release brings a file of
    # that name, which cannot replace the folder. Which of the release's other files were copied
    # before depends on the order the stage is listed in; either way they must be gone again.
    old_installation(case, extra={'plugins/keep.txt': (b'third-party plugin\n', 0o644)})
    listed = [EXE, 'libnew.dll', 'data/a.txt', 'data/c.txt', 'z-extra.txt', MANIFEST]
    new_release(case, manifest_bytes=manifest(*listed), extra={
        'plugins': (b'a file where a folder is\n', 0o644),
        'z-extra.txt': (b'new extra\n', 0o644),
    })


# Each would reach the install folder itself, its parent ("../x" is the file beside it) or another
# place altogether; " " names the install folder on Windows, which drops trailing blanks.
HOSTILE_ENTRIES = ['', '..', '../x', '/abs', 'a/../../x', 'C:/x', 'C:x', '\\\\server\\share\\x',
                   'data/:x', '.', ' ', None]


def hostile_in_release(entry):
    def prepare(case):
        old_installation(case)
        new_release(case, manifest_bytes=manifest(EXE, 'libnew.dll', entry, MANIFEST))
    return prepare


def hostile_in_installation(entry):
    def prepare(case):
        old_installation(case, extra={
            MANIFEST: (manifest(EXE, 'libold.dll', entry, 'data/a.txt', MANIFEST), 0o644)})
        new_release(case)
    return prepare


def roll_back_stops_part_way(case):
    # The installation's "conf" folder is one entry of its manifest and moves to the backup whole.
    # The release brings a file "conf" that its manifest does not name, and no executable, so the
    # start fails after the copy. The roll-back puts the old executable back, cannot move the
    # "conf" folder back over the file "conf", and stops there.
    case.write_install({
        EXE: case.exe('old'),
        'conf/settings.ini': (b'old settings\n', 0o600),
        'libold.dll': (b'old library\n', 0o644),
        MANIFEST: (manifest(EXE, 'conf', 'libold.dll', MANIFEST), 0o644),
    })
    case.write_archive({
        'conf': (b'a file where the old folder was\n', 0o644),
        'libnew.dll': (b'new library\n', 0o644),
        MANIFEST: (manifest('libnew.dll', MANIFEST), 0o644),
    })


def path_without_openers(case):
    # Start-Process on Linux hands a path that is no executable to xdg-open when one is on PATH.
    # A PATH with only the dotnet host (pwsh may be its global-tool shim) keeps the start failing.
    folder = case.root / 'bin'
    folder.mkdir()
    dotnet = shutil.which('dotnet')
    if dotnet:
        (folder / 'dotnet').symlink_to(os.path.realpath(dotnet))
    return str(folder)


def run_while_program_runs(case):
    program = subprocess.Popen(['sleep', '600'])
    try:
        updater = case.start(program.pid)
        time.sleep(HELD_SECONDS)
        case.held = {
            'updater still waiting': updater.poll() is None,
            'tree': snapshot(case.parent),
            'temp': sorted(os.listdir(case.temp)),
            'log exists': case.log.exists(),
        }
    finally:
        program.kill()
        program.wait()
    return case.finish(updater)


def run_compat_check():
    return subprocess.run([PWSH, '-NoProfile', '-NonInteractive', '-File', str(COMPAT_CHECK),
                           str(SCRIPT), str(PS7_ONLY_FIXTURE)], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=RUN_TIMEOUT, env=pwsh_env())


ODD_INSTALL = "Velmor [beta] 'x'"
ODD_TEMP = "tmp [t] 'y'"


def setUpModule():
    global _pool
    # Two cores, shared with others: more processes at once would only queue for the CPU.
    _pool = concurrent.futures.ThreadPoolExecutor(max_workers=4)

    def submit(key, fn, *args):
        _futures[key] = _pool.submit(fn, *args)

    submit('held', run_while_program_runs, Case(update))  # mostly waits; first
    batched = {'copy fails': Case(copy_fails_half_way),
               'no installed manifest': Case(no_installed_manifest)}
    part_way = Case(roll_back_stops_part_way, expect_start=False)
    part_way.path = path_without_openers(part_way)
    batched['part-way'] = part_way
    for name, prepare in EARLY_FAILURES.items():
        batched[name] = Case(prepare)
    for entry in HOSTILE_ENTRIES:
        batched[('release', entry)] = Case(hostile_in_release(entry))
        batched[('installed', entry)] = Case(hostile_in_installation(entry))
    keys = list(batched)
    for half in (keys[0::2], keys[1::2]):
        future = _pool.submit(run_batch, [batched[key] for key in half])
        for i, key in enumerate(half):
            _futures[key] = (future, i)
    submit('compat', run_compat_check)
    submit('success', run_alone, Case(update))
    submit('odd success', run_alone,
           Case(update_with_odd_names, ODD_INSTALL, ODD_TEMP, in_install_folder=True))
    submit('odd copy fails', run_alone,
           Case(copy_fails_half_way, ODD_INSTALL, ODD_TEMP, in_install_folder=True))


def tearDownModule():
    if _pool:
        _pool.shutdown(wait=True)
    if not os.environ.get('VELMOR_KEEP_TEST_FOLDERS'):
        for root in _sandboxes:
            shutil.rmtree(root, ignore_errors=True)


def outcome(key):
    future = _futures[key]
    if isinstance(future, tuple):  # one case of a batch
        return future[0].result()[future[1]]
    return future.result()


# ---------------------------------------------------------------------------------------------
# The tests

class UpdaterTestCase(unittest.TestCase):
    maxDiff = None

    def assertRolledBack(self, case):
        """The installation and its surroundings as before, the old executable started once, and
        nothing left in the temporary folder."""
        self.assertEqual(case.status, 0, case.output)
        self.assertEqual(case.tree, case.before, 'install folder changed:\n' +
                         tree_difference(case.before, case.tree) + '\n' + case.output)
        self.assertEqual(case.started, ['old %s' % case.cwd])
        self.assertEqual(case.temp_left, [])

    def assertInstalled(self, case):
        self.assertEqual(case.status, 0, case.output)
        for name, (content, mode) in case.release.items():
            path = case.install / name
            self.assertEqual(path.read_bytes(), content, name)
            self.assertEqual(stat.S_IMODE(path.stat().st_mode), mode, name)
        self.assertEqual(case.started, ['new %s' % case.cwd])
        self.assertEqual(case.temp_left, [])


class ScriptTextTest(unittest.TestCase):
    def test_ascii_with_line_feeds_and_no_byte_order_mark(self):
        data = SCRIPT.read_bytes()
        self.assertFalse(data.startswith(b'\xef\xbb\xbf'), 'byte-order mark')
        bad = [i for i, byte in enumerate(data) if byte > 0x7e or (byte < 0x20 and byte != 0x0a)]
        self.assertEqual(bad, [], 'bytes other than printable ASCII and line feed')
        self.assertTrue(data.endswith(b'\n'))

    def test_no_syntax_or_parameters_unknown_to_windows_powershell_5_1(self):
        run = outcome('compat')
        self.assertEqual(run.returncode, 0, run.stderr)
        findings = [line.split('\t') for line in run.stdout.splitlines()]
        self.assertEqual([f for f in findings if f[0] == str(SCRIPT)], [])
        # The check must see each construct of the fixture, one per line.
        in_fixture = {int(f[1]): f[2] for f in findings if f[0] == str(PS7_ONLY_FIXTURE)}
        self.assertEqual(in_fixture, {
            4: 'ternary', 5: 'null coalescing', 6: 'null coalescing assignment',
            7: 'pipeline chain', 8: 'null-conditional access', 9: 'null-conditional access',
            10: 'background operator', 11: 'parameter -AsHashtable', 12: 'parameter -Parallel',
            13: 'command Join-String', 14: 'variable $IsWindows',
        })

    def test_missing_manifest_message(self):
        # The failure is not shown anywhere, so only the text can be checked.
        self.assertIn(("throw '%s'" % NO_MANIFEST_MESSAGE).encode(), SCRIPT.read_bytes())


class SuccessTest(UpdaterTestCase):
    def test_release_replaces_the_installation_and_starts(self):
        case = outcome('success')
        self.assertInstalled(case)
        # The executable keeps its exec bit through expansion, move and copy.
        self.assertTrue(os.access(case.install / EXE, os.X_OK))
        # Files of the old release that the new one lacks went with the backup; other files stay.
        self.assertFalse((case.install / 'libold.dll').exists())
        self.assertFalse((case.install / 'data/sub/b.txt').exists())
        self.assertEqual((case.install / 'notes.txt').read_bytes(), b'not part of the release\n')
        self.assertEqual((case.parent / 'x').read_bytes(), b'outside the install folder\n')

    def test_waits_for_the_program_to_end(self):
        case = outcome('held')
        self.assertTrue(case.held['updater still waiting'], case.output)
        self.assertEqual(case.held['tree'], case.before, tree_difference(case.before, case.held['tree']))
        self.assertEqual(case.held['temp'], ['corvane-update.ps1', 'corvane-update.zip'])
        self.assertFalse(case.held['log exists'])
        self.assertInstalled(case)

    def test_folders_with_brackets_spaces_and_quotes(self):
        # Install folder, TEMP, the working folder (the install folder) and one file all have them.
        self.assertInstalled(outcome('odd success'))

    def test_installation_without_manifest(self):
        case = outcome('no installed manifest')
        self.assertInstalled(case)
        # The executable, the top-level *.dll files and everything below "data" went to the
        # backup (and with it); anything else stayed as it was.
        for gone in ['gone.dll', 'data/x/y.txt', 'data/.hidden']:
            self.assertFalse((case.install / gone).exists(), gone)
        for kept in ['notes.txt', 'libfoo.so', 'sub/c.dll', 'dll.txt']:
            rel = os.path.join(case.install.name, kept)
            self.assertEqual(case.tree[rel], case.before[rel], kept)


class RollBackTest(UpdaterTestCase):
    def test_failures_before_anything_moves(self):
        for name in EARLY_FAILURES:
            with self.subTest(name):
                self.assertRolledBack(outcome(name))

    def test_copy_failing_half_way(self):
        self.assertRolledBack(outcome('copy fails'))

    def test_copy_failing_half_way_in_folders_with_brackets_spaces_and_quotes(self):
        self.assertRolledBack(outcome('odd copy fails'))

    def test_hostile_manifest_entries_move_nothing(self):
        for entry in HOSTILE_ENTRIES:
            for where in ['release', 'installed']:
                with self.subTest(manifest=where, entry=entry):
                    self.assertRolledBack(outcome((where, entry)))

    def test_roll_back_stopping_part_way_keeps_the_backup(self):
        case = outcome('part-way')
        self.assertEqual(case.status, 0, case.output)
        self.assertEqual(case.started, [])
        # Stage, archive and script are gone; the backup stays with what was not restored.
        self.assertEqual(len(case.temp_left), 1, case.temp_left)
        backup = case.temp / case.temp_left[0]
        self.assertRegex(backup.name, r'^corvane-backup-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-'
                                      r'[0-9a-f]{4}-[0-9a-f]{12}$')
        self.assertEqual((backup / 'conf/settings.ini').read_bytes(), b'old settings\n')
        self.assertEqual((backup / 'libold.dll').read_bytes(), b'old library\n')
        # The entry before the failing one is back in place.
        self.assertEqual((case.install / EXE).read_bytes(), fake_exe('old', case.log))
        self.assertFalse((case.install / 'libold.dll').exists())


if __name__ == '__main__':
    if PWSH is None or os.name != 'posix':
        print('SKIPPED: no PowerShell 7 (pwsh) found; the updater script is not tested', flush=True)
        sys.exit(77)
    unittest.main()
