#!/usr/bin/env python3
"""Runs the self-updater script (client/update/updater.ps1) under a real PowerShell 7 against fake
installations in throw-away folders, each run exactly as the program starts it: its own process,
"-NoProfile -NonInteractive -ExecutionPolicy Bypass -File" and the script's seven arguments. (Called
with "&" from another script, the error preference of the script does not reach every cmdlet, and
failures such as an archive entry that points outside the stage go unnoticed.) The one exception
is Constrained Language mode, which application control imposes on Windows and nothing imposes on
Linux: there a PowerShell whose session has been switched to that mode runs the script with "&".

The installed "executable" is a shell script that appends "<version> <working folder>" to a log
outside the install folder, so each case can tell which version was started and where; unless a
case wants otherwise, it then creates the ready marker the updater names, as Velmor does once its
window is up. Release archives are made with zipfile and carry Unix mode bits, as a release zip
built on Linux does.

Starting PowerShell takes seconds on a busy machine, so all updates are started together from
setUpModule, a few at a time, and each test checks the outcome of its own. With tests named on the
command line ("updater_script_test.py SignedManifestTest", or -k), only the updates those tests
ask for are run.

Files that cannot be moved (a lock held by a virus scanner or the search indexer on Windows) are
made with "chattr +i"; folders whose entries cannot be removed with "chattr +a". A lock that lets
go is "chattr -i" a second after the swap has begun, which shows as the executable leaving the
install folder (inotify). The cases that need them are skipped where chattr does not work (not
root, or a file system without them).

A Velmor that runs on in the same session, which on Windows holds the single-instance mutex, is a
PowerShell process holding a .NET named mutex of the test's own (named to the updater by a
parameter the program never passes; Velmor on Linux holds none).

The update lock ("corvane-update.lock" beside the archive) is held on the Linux side as the
program's QLockFile holds it: the file made exclusively, "<pid>\n<name>\n<host>\n" in it, and
flock(LOCK_EX) on it for as long as it is held; let go of by closing, then deleting it. To look at
the lock while the updater installs, the archive is a named pipe: the updater's copy into its stage
blocks until the test writes the archive, and when the test's open of the pipe returns, the
updater is past taking the lock. The updater looking at a lock file that someone holds shows as an
inotify open event on the file.

Exit code 77 (skipped) when there is no pwsh to run: VELMOR_PWSH names it (CTest passes the one
CMake found, empty when it found none); without that variable it is looked for on the PATH and
in ~/.dotnet/tools. The script is taken from VELMOR_UPDATER_SCRIPT, else from
client/update/updater.ps1 of the source tree that holds this test.
"""

import concurrent.futures
import ctypes
import errno
import fcntl
import hashlib
import json
import os
import select
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import uuid
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
SCRIPT = Path(os.environ.get('VELMOR_UPDATER_SCRIPT') or HERE.parents[1] / 'client' / 'update' / 'updater.ps1')
COMPAT_CHECK = HERE / 'windows_powershell_compat.ps1'
PS7_ONLY_FIXTURE = HERE / 'ps7_only_syntax.ps1'


def find_pwsh():
    if 'VELMOR_PWSH' in os.environ:
        given = os.environ['VELMOR_PWSH']
        return given if given and os.access(given, os.X_OK) else None
    found = shutil.which('pwsh')
    if found:
        return found
    tool = Path.home() / '.dotnet' / 'tools' / 'pwsh'
    return str(tool) if os.access(tool, os.X_OK) else None


PWSH = find_pwsh()
EXE = 'velmor'
MANIFEST = 'runtime-manifest.json'
NO_MANIFEST_MESSAGE = 'The update does not contain a runtime manifest.'
SWAPPED_MESSAGE = 'The update archive is not the one that was downloaded and verified.'
RESULT = 'corvane-update-result.txt'
LOCK = 'corvane-update.lock'
SCRIPT_NAME = 'corvane-update.ps1'
ARCHIVE_NAME = 'corvane-update.zip'
STAGED_NAME = 'corvane-update'
MISMATCH_MESSAGE = "The update's files do not match its signed manifest"
UNSIGNED_FOLDER_MESSAGE = 'without the digest of a signed manifest'
ODD_INSTALL = "Velmor [beta] 'x'"
ODD_TEMP = "tmp [t] 'y'"
ALREADY_MESSAGE = 'An update is already being installed.'
STARTED = 'corvane-update-started.txt'
BUILD = 17
PWSH_ENV = {'POWERSHELL_TELEMETRY_OPTOUT': '1', 'POWERSHELL_UPDATECHECK': 'Off', 'NO_COLOR': '1'}
RUN_TIMEOUT = 240      # one PowerShell process, on a loaded machine
START_TIMEOUT = 20     # from the end of the script until the started program has written its line
HELD_SECONDS = 8       # how long the updater is watched while the program still runs

_sandboxes = []
_locked = []
_futures = {}
_pending = {}
_pool = None
# All updates start together from setUpModule; when only some tests are asked for on the command
# line, each starts when a test asks for its outcome (or for a table's, all of them at once).
_start_all = True


# ---------------------------------------------------------------------------------------------
# Fixtures

def manifest(*files):
    return json.dumps({'files': list(files)}).encode()


def fake_exe(version, log, behaviour='runs'):
    """A program that logs its start. 'runs' says it is up where the updater asks for it
    (VELMOR_UPDATE_READY), as Velmor does once its window has drawn; 'fails' ends at once with an
    error, as an executable whose libraries do not load; 'hangs' runs on without ever saying so,
    and writes its process id to '<log>.<version>.pid'."""
    lines = ["#!/bin/sh", "printf '%%s %%s\\n' '%s' \"$(pwd)\" >> '%s'" % (version, log)]
    if behaviour == 'runs':
        lines.append('[ -z "$VELMOR_UPDATE_READY" ] || printf \'%s\\n\' "$$" > "$VELMOR_UPDATE_READY"')
    elif behaviour == 'fails':
        lines += ["echo 'error while loading shared libraries: libQt6Core.so.6' >&2", 'exit 127']
    elif behaviour == 'hangs':
        lines += ["echo $$ > '%s.%s.pid'" % (log, version), 'exec sleep 600']
    return ('\n'.join(lines) + '\n').encode()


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


def sha256_of(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest() if Path(path).exists() else hashlib.sha256().hexdigest()


def chattr(flag, path):
    return subprocess.run(['chattr', flag, str(path)], capture_output=True).returncode == 0


def attributes_work():
    """Whether chattr makes a file that cannot be moved here (root on ext4, xfs, btrfs, tmpfs...)."""
    if not shutil.which('chattr'):
        return False
    folder = Path(tempfile.mkdtemp(prefix='velmor-chattr-probe-'))
    try:
        probe = folder / 'probe'
        probe.write_bytes(b'x')
        if not chattr('+i', probe):
            return False
        try:
            os.rename(probe, folder / 'moved')
            os.rename(folder / 'moved', probe)
            return False
        except OSError:
            return True
        finally:
            chattr('-i', probe)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


ATTRIBUTES = attributes_work()


def lock(path, flag='+i'):
    """+i: the file or folder cannot be moved, changed or removed; +a: a folder whose entries
    cannot be removed (new ones can be made)."""
    if not chattr(flag, path):
        raise RuntimeError('chattr %s %s failed' % (flag, path))
    _locked.append(Path(path))


def process_name(pid):
    """What QLockFile on Linux compares with a lock file's second line: the file name of the
    process's executable."""
    try:
        return os.path.basename(os.readlink('/proc/%d/exe' % pid))
    except OSError:
        return None


def parent_pid(pid):
    try:
        return int(Path('/proc/%d/stat' % pid).read_text().rsplit(')', 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def lock_refused(path):
    """Whether a Velmor's QLockFile on Linux would fail to take the lock at path: it cannot make
    the file, which is there, and it deletes one it thinks stale only under flock(LOCK_EX)."""
    try:
        fd = os.open(path, os.O_RDWR)
    except FileNotFoundError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


class LockFile:
    """A lock file as a Velmor holds or leaves it. Its content names a process that has 'ended',
    this test's own process, which is 'running', or is 'empty' (its maker ended before writing)."""

    def __init__(self, path, content, held):
        self.path = path
        self.content = {
            'ended': '%d\nvelmor\n%s\n' % (gone_pid(), socket.gethostname()),
            'running': '%d\n%s\n%s\n' % (os.getpid(), process_name(os.getpid()), socket.gethostname()),
            'empty': '',
        }[content].encode()
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
        if held:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        os.write(self.fd, self.content)
        if not held:
            self.close()

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def release(self):
        """As QLockFile::unlock on Linux: closed first, then deleted."""
        self.close()
        self.path.unlink()


class OpenWatch:
    """Counts the opens of a file (inotify IN_OPEN): the updater looking at a held lock. With
    another mask, other events: IN_CLOSE_NOWRITE, the file read and closed."""
    IN_OPEN = 0x20
    IN_CLOSE_NOWRITE = 0x10

    def __init__(self, path, mask=IN_OPEN):
        libc = ctypes.CDLL(None, use_errno=True)
        self.mask = mask
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, os.fsencode(path), mask) < 0:
            raise OSError(ctypes.get_errno(), 'inotify on %s' % path)

    def wait(self, count, process, timeout):
        """True once count opens were seen; False when the process ended or time ran out first."""
        seen = 0
        deadline = time.monotonic() + timeout
        while seen < count:
            remaining = deadline - time.monotonic()
            if process.poll() is not None or remaining <= 0:
                return False
            if select.select([self.fd], [], [], min(remaining, 0.5))[0]:
                data = os.read(self.fd, 4096)
                offset = 0
                while offset < len(data):
                    _, mask, _, length = struct.unpack_from('iIII', data, offset)
                    offset += 16 + length
                    seen += 1 if mask & self.mask else 0
        return True

    def close(self):
        os.close(self.fd)


class Case:
    """One update: a fake installation, its release archive and, once run, the outcome.

    root/apps/<install name>/  the install folder
    root/apps/x                a file beside it that no update may touch ("../x" points at it)
    root/<temp name>/          TEMP of the updater: the archive and the script, later stage and
                               backup, and at the end the result file
    root/started.log           one line per start of the installed executable

    prepare(case) writes the installation and the archive; what it returns is kept as .release.
    The digest handed to the script is the archive's, unless prepare sets case.digest; the
    manifest's digest, the seventh argument, is empty unless prepare sets case.manifest_digest.
    """

    def __init__(self, prepare, install_name='Velmor', temp_name='temp', in_install_folder=False,
                 path=None, expect_start=True, needs_attributes=False):
        self.root = Path(tempfile.mkdtemp(prefix='velmor-updater-test-'))
        _sandboxes.append(self.root)
        self.parent = self.root / 'apps'
        self.install = self.parent / install_name
        self.temp = self.root / temp_name
        self.temp_env = self.temp
        self.log = self.root / 'started.log'
        self.archive = self.temp / ARCHIVE_NAME
        self.script = self.temp / SCRIPT_NAME
        self.lock = self.temp / LOCK
        self.lock_wait = None  # the updater's own limit unless set
        self.named = []        # further parameters by name (-ReadyWaitSeconds 5, -InstanceMutex x)
        self.started_marker = self.temp / STARTED
        self.expected_starts = 1  # lines the started programs write, when a start is expected
        self.install_argument = str(self.install)
        self.output_file = self.root / 'pwsh.out'
        self.cwd = self.install if in_install_folder else self.root
        self.path = path
        self.expect_start = expect_start
        self.digest = None
        self.manifest_digest = ''
        self.skipped = needs_attributes and not ATTRIBUTES
        self.install.mkdir(parents=True)
        self.temp.mkdir()
        (self.parent / 'x').write_bytes(b'outside the install folder\n')
        if self.skipped:
            return
        self.release = prepare(self)
        if self.digest is None:
            self.digest = sha256_of(self.archive)
        self.before = snapshot(self.parent)
        shutil.copyfile(SCRIPT, self.script)

    def exe(self, version, mode=0o755, behaviour='runs'):
        return (fake_exe(version, self.log, behaviour), mode)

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

    def write_folder(self, files):
        """The release's files as the program rebuilds them from patches, in a folder that it hands
        over in place of the archive, with an empty archive digest."""
        self.archive = self.temp / STAGED_NAME
        self.digest = ''
        for name, (content, mode) in files.items():
            path = self.archive / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)
            path.chmod(mode)

    def arguments(self, pid):
        wait = [] if self.lock_wait is None else ['-LockWaitSeconds', str(self.lock_wait)]
        return [str(pid), str(self.archive), self.install_argument, EXE, self.digest, str(BUILD),
                self.manifest_digest] + wait + self.named

    def start(self, pid, language_mode=None):
        """Starts the script the way the program does. With a language mode, a PowerShell in that
        mode runs it instead, as application control makes Windows PowerShell run it."""
        self._out = open(self.output_file, 'wb')
        env = pwsh_env({'TEMP': str(self.temp_env), **({'PATH': self.path} if self.path else {})})
        command = [PWSH, '-NoProfile', '-NonInteractive', '-ExecutionPolicy', 'Bypass', '-File', str(self.script)]
        command += self.arguments(pid)
        if language_mode:
            quoted = ' '.join("'%s'" % a.replace("'", "''") for a in [str(self.script)] + self.arguments(pid))
            command = [PWSH, '-NoProfile', '-NonInteractive', '-Command',
                       "$ExecutionContext.SessionState.LanguageMode = '%s'; & %s" % (language_mode, quoted)]
        return subprocess.Popen(command, cwd=self.cwd, env=env,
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

    def record(self, status):
        """Takes in the outcome, once the script has ended."""
        self.status = status
        self.output = self.output_file.read_text(errors='replace') if self.output_file.exists() else ''
        self.tree = snapshot(self.parent)
        self.temp_left = sorted(os.listdir(self.temp))
        result = self.temp / RESULT
        self.result = result.read_text() if result.exists() else None
        deadline = time.monotonic() + (START_TIMEOUT if self.expect_start else 2)
        while time.monotonic() < deadline and not (
                self.expect_start and self.log.exists() and len(self.log.read_text().splitlines()) >= self.expected_starts):
            time.sleep(0.1)
        time.sleep(0.3)  # a second start, or a late line, would show up by now
        self.started = self.log.read_text().splitlines() if self.log.exists() else []


def run_alone(case):
    if case.skipped:
        return case
    return case.finish(case.start(gone_pid()))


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


def new_release(case, manifest_bytes=None, extra=None, with_manifest=True, exe_mode=0o755):
    """A release archive; its manifest names all its files unless manifest_bytes says otherwise."""
    files = {
        EXE: case.exe('new', exe_mode),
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


def path_without_openers(case):
    # Start-Process on Linux hands a path that is no executable to xdg-open when one is on PATH.
    # A PATH with only the dotnet host (pwsh may be its global-tool shim) keeps the start failing.
    folder = case.root / 'bin'
    folder.mkdir(exist_ok=True)
    dotnet = shutil.which('dotnet')
    if dotnet and not (folder / 'dotnet').exists():
        (folder / 'dotnet').symlink_to(os.path.realpath(dotnet))
    case.path = str(folder)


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


# Failure points: each must leave the installation as it was and start the old program. Each
# prepare function returns nothing; the value is (prepare, Case options, a text of the reason).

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


def entry_outside_the_stage(case):
    # Under "-File" the error preference reaches Expand-Archive, which refuses the entry.
    old_installation(case)
    new_release(case, extra={'../../evil.txt': (b'escaped\n', 0o644)})


def no_working_folders(case):
    # TEMP names a file: stage and backup cannot be made in it.
    old_installation(case)
    new_release(case)
    case.temp_env = case.root / 'not a folder'
    case.temp_env.write_bytes(b'TEMP is no folder\n')


def temp_not_set(case):
    # An empty TEMP: the working folders have nowhere to go (the lock, beside the archive, has).
    old_installation(case)
    new_release(case)
    case.temp_env = ''


def archive_gone(case):
    # Nothing to copy into the stage.
    old_installation(case)
    new_release(case)
    case.digest = sha256_of(case.archive)
    case.archive.unlink()


def archive_swapped(case):
    # Another archive lies under the name of the one that was verified.
    old_installation(case)
    new_release(case)
    case.digest = hashlib.sha256(b'the archive that was verified').hexdigest()


def move_fails(entry):
    def prepare(case):
        old_installation(case)
        new_release(case)
        lock(case.install / entry)
    return prepare


def copy_of_a_file_fails(case):
    # "plugins" is a folder of the installation that no list names; the release brings a file of
    # that name, which cannot replace the folder. Which of the release's other files were copied
    # before depends on the order the stage is listed in; either way they must be gone again.
    old_installation(case, extra={'plugins/keep.txt': (b'third-party plugin\n', 0o644)})
    listed = [EXE, 'libnew.dll', 'data/a.txt', 'data/c.txt', 'z-extra.txt', MANIFEST]
    new_release(case, manifest_bytes=manifest(*listed), extra={
        'plugins': (b'a file where a folder is\n', 0o644),
        'z-extra.txt': (b'new extra\n', 0o644),
    })


def copy_of_a_folder_fails_part_way(case):
    # A folder of the user where the release has a file that its manifest does not name,
    # "data/e.txt": the copy of "data" stops there, with other files of it copied.
    old_installation(case, extra={'data/e.txt/keep.txt': (b'a folder of the user\n', 0o644)})
    listed = [EXE, 'libnew.dll', 'data/a.txt', 'data/b0.txt', 'data/c.txt', 'data/d.txt', MANIFEST]
    new_release(case, manifest_bytes=manifest(*listed), extra={
        'data/b0.txt': (b'new b0\n', 0o644), 'data/d.txt': (b'new d\n', 0o644),
        'data/e.txt': (b'new e\n', 0o644)})


def start_fails(case):
    # The new executable cannot be started (no exec bit, nothing on PATH to open it).
    old_installation(case)
    new_release(case, exe_mode=0o644)
    path_without_openers(case)


def plugin_folder_without_manifest(case):
    # An older installation without a manifest: its fallback list (the executable, *.dll beside
    # it, data/) does not cover the plug-in folder, which the new list names.
    case.write_install({
        EXE: case.exe('old'),
        'a.dll': (b'old a.dll\n', 0o644),
        'data/x.txt': (b'old x\n', 0o644),
        'plugins/foo.dll': (b'old plugin\n', 0o644),
    })
    case.write_install({'zz/keep.txt': (b'a folder of the user\n', 0o644)})
    release = {
        EXE: case.exe('new'),
        'a.dll': (b'new a.dll\n', 0o644),
        'plugins/foo.dll': (b'new plugin\n', 0o644),
    }
    release[MANIFEST] = (manifest(*(list(release) + [MANIFEST])), 0o644)
    release['zz'] = (b'a file where a folder is\n', 0o644)
    case.write_archive(release)


def copy_fails_without_manifest(case):
    old_installation(case)
    case.write_install({'plugins/keep.txt': (b'third-party plugin\n', 0o644)})
    (case.install / MANIFEST).unlink()
    listed = [EXE, 'libnew.dll', 'data/a.txt', 'data/c.txt', MANIFEST]
    new_release(case, manifest_bytes=manifest(*listed), extra={'plugins': (b'a file where a folder is\n', 0o644)})


FAILURE_POINTS = {
    'working folders cannot be made': (no_working_folders, {}, 'not a folder'),
    'TEMP not set': (temp_not_set, {}, 'empty string'),
    'stage copy (archive gone)': (archive_gone, {}, 'corvane-update.zip'),
    'hash check (archive swapped)': (archive_swapped, {}, SWAPPED_MESSAGE),
    'no manifest in the archive': (no_manifest, {}, NO_MANIFEST_MESSAGE),
    'archive that is no zip': (not_a_zip, {}, 'Central Directory'),
    'archive entry outside the stage': (entry_outside_the_stage, {}, ''),
    'manifest that is no JSON': (manifest_not_json, {}, ''),
    'manifest without "files"': (manifest_without_files, {}, 'has no file list'),
    "lock on the running program's file": (move_fails(EXE), {'needs_attributes': True}, ''),
    'move of libold.dll': (move_fails('libold.dll'), {'needs_attributes': True}, ''),
    'move of the installed manifest': (move_fails(MANIFEST), {'needs_attributes': True}, ''),
    'move of data/a.txt': (move_fails('data/a.txt'), {'needs_attributes': True}, ''),
    'move of data/sub/b.txt (the last)': (move_fails('data/sub/b.txt'), {'needs_attributes': True}, ''),
    'copy of a file over a folder': (copy_of_a_file_fails, {}, ''),
    'copy of a folder, part-way': (copy_of_a_folder_fails_part_way, {}, ''),
    'copy, installation without manifest': (copy_fails_without_manifest, {}, ''),
    'start of the new program': (start_fails, {}, ''),
    'no-manifest installation with a plug-in folder': (plugin_folder_without_manifest, {}, ''),
}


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


def roll_back_cannot_finish(case):
    # "logs" is a folder of the installation whose entries cannot be removed; the release brings
    # "logs/new.txt" and an executable that cannot be started. The roll-back cannot remove the
    # new file, puts everything else back and keeps the backup beside the install folder.
    old_installation(case, extra={'logs/old.txt': (b'old log\n', 0o644)})
    new_release(case, exe_mode=0o644, extra={'logs/new.txt': (b'new log\n', 0o644)})
    lock(case.install / 'logs', '+a')
    path_without_openers(case)


def roll_back_cannot_finish_without_parent(case):
    # As above, with an install folder whose parent has no name: a drive's root on Windows ("C:\\"
    # has none); here the install folder given by a bare name relative to the working folder.
    roll_back_cannot_finish(case)
    case.cwd = case.parent
    case.install_argument = case.install.name


# Releases whose manifest lists each file's size and digest ("contents"), the manifest being what
# the publisher signs. The program hands them over with the manifest's digest, either as the
# archive or as a folder of the files it rebuilt from patches.

def signed_manifest(files, adjust=None):
    """The manifest of a release: "files" as older updaters read it, and "contents" with every
    file but the manifest itself. adjust(contents) may change the entries before it is written."""
    contents = {name: {'executable': bool(mode & 0o111), 'sha256': hashlib.sha256(content).hexdigest(),
                       'size': len(content)}
                for name, (content, mode) in files.items() if name != MANIFEST}
    listed = sorted(list(contents) + [MANIFEST])
    if adjust:
        adjust(contents)
    return (json.dumps({'contents': contents, 'files': listed}, indent=2, sort_keys=True) + '\n').encode()


def signed_release(form, fault=None, adjust=None, manifest_digest=True, extra=None):
    """form: 'folder' or 'zip'. fault(case, files) changes what lies in TEMP after the manifest was
    made; adjust changes the manifest's entries before it is signed. Returns what was handed over."""
    def prepare(case):
        old_installation(case)
        files = {
            EXE: case.exe('new'),
            'libnew.dll': (b'new library\n', 0o644),
            'data/a.txt': (b'new a\n', 0o644),
            'data/c.txt': (b'new c\n', 0o640),
            'data/.hidden': (b'new hidden\n', 0o644),
            'data/sub/d.txt': (b'new d\n', 0o644),
        }
        files.update(extra or {})
        files[MANIFEST] = (signed_manifest(files, adjust), 0o644)
        if manifest_digest:
            case.manifest_digest = hashlib.sha256(files[MANIFEST][0]).hexdigest()
        if fault:
            fault(case, files)
        if form == 'folder':
            case.write_folder(files)
        else:
            case.write_archive(files)
        return files
    return prepare


def other_manifest_digest(case, files):
    case.manifest_digest = hashlib.sha256(b'the manifest that was signed').hexdigest()


def file_changed(case, files):
    # Same size: only the digest shows it.
    files['data/a.txt'] = (b'bad a\n', 0o644)


def file_added(case, files):
    files['data/sub/extra.txt'] = (b'not signed\n', 0o644)


def file_missing(case, files):
    del files['data/c.txt']


def size_off(contents):
    # The digest is right: only the size shows it.
    contents['libnew.dll']['size'] += 1


def entry_outside(contents):
    # In "contents" alone: "files" does not name it.
    contents['../x'] = dict(contents['libnew.dll'])


# What lies in TEMP does not match the signed manifest: a fault, or a change to the manifest's
# entries before it is signed, and a text of the reason.
MANIFEST_MISMATCHES = {
    'manifest not the one signed': (other_manifest_digest, None, MISMATCH_MESSAGE + ': runtime-manifest.json'),
    'file changed after the manifest': (file_changed, None, MISMATCH_MESSAGE + ": 'data/a.txt' is not the listed"),
    'file the manifest does not list': (file_added, None, MISMATCH_MESSAGE + ": 'data/sub/extra.txt' is not listed"),
    'listed file missing': (file_missing, None, MISMATCH_MESSAGE + ": 'data/c.txt' is missing"),
    'size other than listed': (None, size_off, MISMATCH_MESSAGE + ": 'libnew.dll' is not of the listed size"),
    'listed entry outside the install folder': (None, entry_outside, "'../x' is not a relative path"),
}

# Handed over and installed: (form, fault, whether the manifest's digest is given, Case options).
SIGNED_INSTALLS = {
    'folder of rebuilt files': ('folder', None, True, {}),
    'folder, in folders with brackets, spaces and quotes': ('folder', None, True, {
        'install_name': ODD_INSTALL, 'temp_name': ODD_TEMP, 'in_install_folder': True}),
    'archive with the manifest digest': ('zip', None, True, {}),
    # As before the manifest had contents: the archive's digest alone vouches for it.
    'archive without a manifest digest, contents not checked': ('zip', file_changed, False, {}),
}


def wait_for(condition, process, timeout=RUN_TIMEOUT):
    """True once condition() holds; False when the process ended or time ran out first."""
    deadline = time.monotonic() + timeout
    while not condition():
        if process.poll() is not None or time.monotonic() > deadline:
            return condition()
        time.sleep(0.05)
    return True


def run_while_program_runs(case):
    program = subprocess.Popen(['sleep', '600'])
    try:
        updater = case.start(program.pid)
        # Watched from the moment it has said it started, which it does first.
        wait_for(case.started_marker.exists, updater)
        time.sleep(HELD_SECONDS)
        case.held = {
            'updater still waiting': updater.poll() is None,
            'tree': snapshot(case.parent),
            'temp': sorted(os.listdir(case.temp)),
            'log exists': case.log.exists(),
            'marker': case.started_marker.read_bytes() if case.started_marker.exists() else None,
            'program': program.pid,
        }
    finally:
        program.kill()
        program.wait()
    return case.finish(updater)


def run_while_installing(case):
    """The archive is a named pipe: the updater's copy of it into the stage waits for the test to
    write it. Once the test's open of the pipe returns, the updater is installing; the lock is
    looked at then, and the archive written."""
    data = case.archive.read_bytes()
    case.archive.unlink()
    os.mkfifo(case.archive)
    updater = case.start(gone_pid())
    case.during = None
    deadline = time.monotonic() + RUN_TIMEOUT
    pipe = None
    while pipe is None and updater.poll() is None and time.monotonic() < deadline:
        try:
            pipe = os.open(case.archive, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            if error.errno != errno.ENXIO:  # no reader yet
                raise
            time.sleep(0.05)
    if pipe is not None:
        lines = case.lock.read_text().split('\n') if case.lock.exists() else []
        pid = int(lines[0]) if lines and lines[0].isdigit() else None
        case.during = {
            'refused': lock_refused(case.lock),
            'lines': lines,
            # pwsh may be a launcher that runs PowerShell as its child.
            'pid is the updater': pid is not None and updater.pid in (pid, parent_pid(pid)),
            'process name': process_name(pid) if pid else None,
        }
        os.set_blocking(pipe, True)
        with open(pipe, 'wb') as writer:
            writer.write(data)
    return case.finish(updater)


# The hand-off. The marker's place already taken: the program gave up waiting before this updater
# got there, and stays; the updater must leave everything alone.
def run_with_place_taken(case):
    case.claim = b'abandoned\t%d\t%d\n' % (os.getpid(), BUILD)
    case.started_marker.write_bytes(case.claim)
    return case.finish(case.start(os.getpid()))


# Application control (AppLocker, WDAC) makes Windows PowerShell run the script in Constrained
# Language mode, where the .NET classes it needs are refused.
def run_constrained(case):
    return case.finish(case.start(os.getpid(), language_mode='ConstrainedLanguage'))


# Another Velmor of this session runs on after the one that handed over has ended: it holds the
# single-instance mutex, here one of the test's own (Velmor on Linux holds none).
def run_while_another_velmor_runs(case):
    name = 'Local\\VelmorTest-%s' % uuid.uuid4().hex
    case.named = ['-InstanceMutex', name]
    holder = subprocess.Popen(
        [PWSH, '-NoProfile', '-NonInteractive', '-Command',
         "$m = New-Object System.Threading.Mutex($true, '%s'); 'held'; [void][Console]::In.ReadLine(); "
         "$m.ReleaseMutex(); $m.Dispose()" % name],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=pwsh_env())
    try:
        case.holder_ready = holder.stdout.readline().strip() == b'held'
        # The program that hands over ends once it has read the started marker, as Velmor does.
        # With a program gone already, the updater would put the marker there and take it away
        # again within a few milliseconds, between two looks.
        program = subprocess.Popen(['sleep', '600'])
        try:
            updater = case.start(program.pid)
            marker_seen = wait_for(case.started_marker.exists, updater)
        finally:
            program.kill()
            program.wait()
        # Past its wait for the program: it has removed its started marker again.
        case.past_program = marker_seen and wait_for(lambda: not case.started_marker.exists(), updater)
        time.sleep(3)
        case.held = {
            'updater still waiting': updater.poll() is None,
            'tree': snapshot(case.parent),
            'temp': sorted(os.listdir(case.temp)),
        }
        holder.stdin.write(b'\n')
        holder.stdin.flush()
        holder.wait(timeout=RUN_TIMEOUT)
        case.finish(updater)
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
        holder.stdin.close()
        holder.stdout.close()
    return case


class MoveWatch(OpenWatch):
    """When entries leave and enter a folder (inotify IN_MOVED_FROM, IN_MOVED_TO), by name."""
    IN_MOVED_FROM = 0x40
    IN_MOVED_TO = 0x80

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, os.fsencode(path), self.IN_MOVED_FROM | self.IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), 'inotify on %s' % path)
        self.events = []  # (monotonic time, 'out' or 'in', name)

    def poll(self, timeout):
        if select.select([self.fd], [], [], timeout)[0]:
            data = os.read(self.fd, 65536)
            offset = 0
            while offset < len(data):
                _, mask, _, length = struct.unpack_from('iIII', data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b'\0').decode()
                offset += 16 + length
                self.events.append((time.monotonic(), 'out' if mask & self.IN_MOVED_FROM else 'in', name))

    def first(self, direction, name):
        return next((t for t, d, n in self.events if d == direction and n == name), None)


# A file of the installation held for a while, as a virus scanner holds a file it reads: it can
# be neither moved nor replaced meanwhile. It is let go of release_after seconds after the swap
# has begun (the executable, first in the list, left the install folder), or never (None).
def run_with_brief_lock(case, release_after):
    held = case.install / 'data' / 'a.txt'
    watch = MoveWatch(case.install)
    try:
        updater = case.start(gone_pid())
        case.released_at = None
        while updater.poll() is None:
            watch.poll(0.05)
            began = watch.first('out', EXE)
            if case.released_at is None and release_after is not None and began is not None and \
                    time.monotonic() >= began + release_after:
                chattr('-i', held)
                case.released_at = time.monotonic()
        watch.poll(0)
        case.finish(updater)
        case.moves = watch.events
    finally:
        watch.close()
    return case


def held_entry(case):
    # The lock: "data/a.txt" comes after the top-level files in the swap.
    old_installation(case)
    release = new_release(case)
    lock(case.install / 'data' / 'a.txt')
    return release


# The new build must say its window is up (the ready marker) before the update counts.
def new_build_that(behaviour):
    def prepare(case):
        old_installation(case)
        new_release(case, extra={EXE: case.exe('new', behaviour=behaviour)})
        case.named = ['-ReadyWaitSeconds', '5']
        case.expected_starts = 2
    return prepare


# A lock file that is there when the updater starts: its content, whether someone holds it, how
# long the updater may wait (None: its own limit), whether the holder lets go once the updater
# has looked at the file twice, and whether the update is installed in the end.
LOCKS_FOUND = {
    'left by a Velmor that ended': ('ended', False, 0, False, True),
    'not held, its process runs on': ('running', False, 60, False, True),
    'not held and empty': ('empty', False, 60, False, True),
    'held, let go while the updater waits': ('running', True, None, True, True),
    'held past the wait': ('running', True, 2, False, False),
}


def run_with_lock_found(case, content, held, wait, let_go):
    case.lock_wait = wait
    holder = LockFile(case.lock, content, held)
    watch = OpenWatch(case.lock) if let_go else None
    try:
        updater = case.start(gone_pid())
        if let_go:
            case.looked = watch.wait(2, updater, RUN_TIMEOUT)
            case.held = {
                'updater still waiting': updater.poll() is None,
                'tree': snapshot(case.parent),
                'temp': sorted(os.listdir(case.temp)),
            }
            holder.release()
        case.finish(updater)
        case.lock_left = case.lock.read_bytes() if case.lock.exists() else None
        case.holder_content = holder.content
    finally:
        if watch:
            watch.close()
        if holder.fd is not None:
            holder.release()
    return case


# The per-user uninstall entry as the updater finds it after an update, and what it writes. The
# install folder holds 1 + 1024 + 3000 bytes: 4025, 4 KB rounded up.
UNINSTALL_CASES = {
    'no entry (unpacked release)': (None, []),
    'entry of this folder': ({'DisplayVersion': '1.3.0', 'InstallLocation': '{install}'},
                             [('DisplayVersion', '1.4.0', 'String'), ('EstimatedSize', 4, 'DWord')]),
    'entry of this folder, other case and a trailing separator': (
        {'InstallLocation': '{install_upper}/'},
        [('DisplayVersion', '1.4.0', 'String'), ('EstimatedSize', 4, 'DWord')]),
    'entry of another folder': ({'InstallLocation': '{install}-old'}, []),
    'entry without a location': ({'DisplayVersion': '1.3.0'}, []),
    'no version in the executable': ({'InstallLocation': '{install}'}, [('EstimatedSize', 4, 'DWord')]),
}


def run_uninstall_entry_check():
    root = Path(tempfile.mkdtemp(prefix='velmor-uninstall-entry-'))
    _sandboxes.append(root)
    install = root / 'Velmor'
    (install / 'data').mkdir(parents=True)
    (install / 'velmor').write_bytes(b'x')
    (install / 'lib.dll').write_bytes(b'y' * 1024)
    (install / 'data' / 'z.txt').write_bytes(b'z' * 3000)
    cases = []
    for name, (entry, _) in UNINSTALL_CASES.items():
        if entry is not None:
            entry = {key: value.format(install=install, install_upper=str(install).upper()) for key, value in entry.items()}
        version = '' if name == 'no version in the executable' else '1.4.0'
        cases.append({'name': name, 'entry': entry, 'version': version, 'size': 4})
    (root / 'cases.json').write_text(json.dumps(cases))
    return subprocess.run([PWSH, '-NoProfile', '-NonInteractive', '-File', str(HERE / 'uninstall_entry_check.ps1'),
                           str(SCRIPT), str(install), str(root / 'cases.json')], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=RUN_TIMEOUT, env=pwsh_env())


def run_compat_check():
    return subprocess.run([PWSH, '-NoProfile', '-NonInteractive', '-File', str(COMPAT_CHECK),
                           str(SCRIPT), str(PS7_ONLY_FIXTURE)], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=RUN_TIMEOUT, env=pwsh_env())


def submit(key, fn, *args):
    _pending[key] = (fn, args)


def start(*keys):
    """Starts the updates of these keys that have not been started yet."""
    for key in keys:
        if key not in _futures:
            fn, args = _pending[key]
            _futures[key] = _pool.submit(fn, *args)


def setUpModule():
    global _pool
    # Two cores, shared with others: more processes at once would only queue for the CPU.
    _pool = concurrent.futures.ThreadPoolExecutor(max_workers=4)

    submit('held', run_while_program_runs, Case(update))  # mostly waits; first
    submit('compat', run_compat_check)
    submit('success', run_alone, Case(update))
    submit('odd success', run_alone,
           Case(update_with_odd_names, ODD_INSTALL, ODD_TEMP, in_install_folder=True))
    submit('no installed manifest', run_alone, Case(no_installed_manifest))
    submit('odd copy fails', run_alone,
           Case(copy_of_a_file_fails, ODD_INSTALL, ODD_TEMP, in_install_folder=True))
    submit('cannot finish', run_alone, Case(roll_back_cannot_finish, needs_attributes=True))
    submit('cannot finish, no parent', run_alone,
           Case(roll_back_cannot_finish_without_parent, needs_attributes=True))
    submit('installing', run_while_installing, Case(update))
    submit('place taken', run_with_place_taken, Case(update, expect_start=False))
    submit('constrained', run_constrained, Case(update, expect_start=False))
    submit('uninstall entry', run_uninstall_entry_check)
    submit('another velmor', run_while_another_velmor_runs, Case(update))
    submit('lock let go', run_with_brief_lock, Case(held_entry, needs_attributes=True), 1.0)
    submit('lock kept', run_with_brief_lock, Case(held_entry, needs_attributes=True), None)
    submit('new build fails', run_alone, Case(new_build_that('fails')))
    submit('new build hangs', run_alone, Case(new_build_that('hangs')))
    for name, (content, held, wait, let_go, _) in LOCKS_FOUND.items():
        submit(('lock', name), run_with_lock_found, Case(update), content, held, wait, let_go)
    for name, (prepare, options, _) in FAILURE_POINTS.items():
        submit(name, run_alone, Case(prepare, **options))
    for entry in HOSTILE_ENTRIES:
        submit(('release', entry), run_alone, Case(hostile_in_release(entry)))
        submit(('installed', entry), run_alone, Case(hostile_in_installation(entry)))
    for name, (form, fault, digest, options) in SIGNED_INSTALLS.items():
        extra = {"data/icon [1]'s.png": (b'new icon\n', 0o644)} if options else None
        submit(('signed install', name), run_alone,
               Case(signed_release(form, fault, manifest_digest=digest, extra=extra), **options))
    submit('unsigned folder', run_alone, Case(signed_release('folder', manifest_digest=False)))
    for name, (fault, adjust, _) in MANIFEST_MISMATCHES.items():
        for form in ['folder', 'zip']:
            submit(('mismatch', form, name), run_alone, Case(signed_release(form, fault, adjust)))
    if _start_all:
        start(*_pending)


def tearDownModule():
    if _pool:
        _pool.shutdown(wait=True)
    for path in _locked:
        chattr('-i', path)
        chattr('-a', path)
    if not os.environ.get('VELMOR_KEEP_TEST_FOLDERS'):
        for root in _sandboxes:
            shutil.rmtree(root, ignore_errors=True)


def outcome(key):
    start(key)
    return _futures[key].result()


# ---------------------------------------------------------------------------------------------
# The tests

class UpdaterTestCase(unittest.TestCase):
    maxDiff = None

    def skipIfUnprepared(self, case):
        if case.skipped:
            self.skipTest('chattr cannot make a file that cannot be moved here')

    def assertRolledBack(self, case, reason=''):
        """The installation and its surroundings as before, the old executable started once, the
        failure in the result file and nothing else left in the temporary folder."""
        self.assertEqual(case.status, 0, case.output)
        self.assertEqual(case.tree, case.before, 'install folder changed:\n' +
                         tree_difference(case.before, case.tree) + '\n' + case.output)
        self.assertEqual(case.started, ['old %s' % case.cwd], case.output)
        self.assertEqual(case.temp_left, [RESULT], case.output)
        self.assertRegex(case.result, r'^restored\t[^\t\n]+\n$')
        self.assertIn(reason, case.result)

    def assertInstalled(self, case):
        self.assertEqual(case.status, 0, case.output)
        for name, (content, mode) in case.release.items():
            path = case.install / name
            self.assertEqual(path.read_bytes(), content, name)
            self.assertEqual(stat.S_IMODE(path.stat().st_mode), mode, name)
        self.assertEqual(case.started, ['new %s' % case.cwd])
        self.assertEqual(case.temp_left, [RESULT], case.output)
        self.assertEqual(case.result, 'installed\t%d\n' % BUILD)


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
            13: 'command Join-String', 14: 'variable $IsWindows', 15: 'parameter -Stable',
        })

    def test_missing_manifest_message(self):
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
        self.assertEqual(case.held['temp'], [STARTED, SCRIPT_NAME, ARCHIVE_NAME])
        self.assertFalse(case.held['log exists'])
        # What the program waits for before it ends: this hand-off's process and build.
        self.assertEqual(case.held['marker'], b'started\t%d\t%d\n' % (case.held['program'], BUILD))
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
    def test_failure_points(self):
        for name, (_, _, reason) in FAILURE_POINTS.items():
            with self.subTest(name):
                case = outcome(name)
                self.skipIfUnprepared(case)
                self.assertRolledBack(case, reason)

    def test_copy_failing_in_folders_with_brackets_spaces_and_quotes(self):
        self.assertRolledBack(outcome('odd copy fails'))

    def test_hostile_manifest_entries_move_nothing(self):
        for entry in HOSTILE_ENTRIES:
            for where in ['release', 'installed']:
                with self.subTest(manifest=where, entry=entry):
                    self.assertRolledBack(outcome((where, entry)))

    def test_roll_back_that_cannot_finish_keeps_the_backup_out_of_temp_where_it_can(self):
        # The backup leaves TEMP for the install folder's parent; without one, it stays in TEMP.
        # Either way the result says where it is.
        for name, kept_in in [('cannot finish', 'parent'), ('cannot finish, no parent', 'temp')]:
            with self.subTest(name):
                case = outcome(name)
                self.skipIfUnprepared(case)
                self.assertEqual(case.status, 0, case.output)
                # All but the file that could not be removed is back, and the old program runs.
                difference = {rel for rel in set(case.before) | set(case.tree)
                              if case.before.get(rel) != case.tree.get(rel)}
                backups = [rel for rel in difference if rel.startswith('corvane-backup-')]
                self.assertEqual(difference - set(backups), {os.path.join(case.install.name, 'logs/new.txt')},
                                 tree_difference(case.before, case.tree) + '\n' + case.output)
                self.assertEqual(case.started, ['old %s' % case.cwd], case.output)
                folder = case.parent if kept_in == 'parent' else case.temp
                kept = [name for name in os.listdir(folder) if name.startswith('corvane-backup-')]
                self.assertEqual(len(kept), 1)
                self.assertRegex(kept[0], r'^corvane-backup-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-'
                                          r'[0-9a-f]{4}-[0-9a-f]{12}$')
                self.assertEqual(case.temp_left, sorted([RESULT] + (kept if kept_in == 'temp' else [])))
                self.assertRegex(case.result, r'^not restored\t[^\t\n]+\t[^\t\n]+\n$')
                self.assertEqual(case.result.rstrip('\n').split('\t')[2], str(folder / kept[0]))


class SignedManifestTest(UpdaterTestCase):
    def test_installs_what_the_manifest_vouches_for(self):
        start(*[('signed install', name) for name in SIGNED_INSTALLS])
        for name in SIGNED_INSTALLS:
            with self.subTest(name):
                case = outcome(('signed install', name))
                self.assertInstalled(case)
                self.assertTrue(os.access(case.install / EXE, os.X_OK))
                # The manifest went with the release: the next update reads it.
                self.assertEqual((case.install / MANIFEST).read_bytes(), case.release[MANIFEST][0])
                # Files of the old release that the new one lacks went with the backup.
                self.assertFalse((case.install / 'libold.dll').exists())
                self.assertFalse(case.archive.exists())

    def test_folder_without_the_manifest_digest_is_refused(self):
        case = outcome('unsigned folder')
        self.assertRolledBack(case, UNSIGNED_FOLDER_MESSAGE)

    def test_files_that_do_not_match_the_manifest_install_nothing(self):
        keys = [('mismatch', form, name) for name in MANIFEST_MISMATCHES for form in ['folder', 'zip']]
        start(*keys)
        for key in keys:
            with self.subTest(form=key[1], case=key[2]):
                case = outcome(key)
                self.assertRolledBack(case, MANIFEST_MISMATCHES[key[2]][2])


class HandOffTest(UpdaterTestCase):
    def test_finds_the_place_taken_and_leaves_everything_alone(self):
        # The program gave up waiting and stays: nothing is installed, started or removed, and
        # the program's claim stays as it was.
        case = outcome('place taken')
        self.assertEqual(case.status, 0, case.output)
        self.assertEqual(case.tree, case.before, tree_difference(case.before, case.tree))
        self.assertEqual(case.started, [])
        self.assertEqual(case.temp_left, [STARTED, SCRIPT_NAME, ARCHIVE_NAME], case.output)
        self.assertEqual(case.started_marker.read_bytes(), case.claim)

    def test_constrained_language_mode_says_why_before_anything_else(self):
        case = outcome('constrained')
        self.assertEqual(case.status, 0, case.output)
        self.assertEqual(case.tree, case.before, tree_difference(case.before, case.tree))
        self.assertEqual(case.started, [])
        # The program, which still runs, reads the reason and removes the rest.
        self.assertEqual(case.temp_left, [STARTED, SCRIPT_NAME, ARCHIVE_NAME], case.output)
        fields = case.started_marker.read_text().split('\t')
        self.assertEqual(fields[:3], ['cannot run', str(os.getpid()), str(BUILD)], case.output)
        self.assertTrue(fields[3].endswith('\n'))
        for words in ['ConstrainedLanguage mode', 'AppLocker', 'write plain files', 'installer']:
            self.assertIn(words, fields[3])


class SingleInstanceTest(UpdaterTestCase):
    def test_waits_for_every_velmor_of_the_session(self):
        case = outcome('another velmor')
        self.assertTrue(case.holder_ready)
        self.assertTrue(case.past_program, 'the updater never got past its wait for the program\n' + case.output)
        # Past the program that handed over, it waits for the other one: no lock yet, no change.
        self.assertTrue(case.held['updater still waiting'], case.output)
        self.assertEqual(case.held['tree'], case.before, tree_difference(case.before, case.held['tree']))
        self.assertEqual(case.held['temp'], [SCRIPT_NAME, ARCHIVE_NAME])
        self.assertInstalled(case)


class BriefLockTest(UpdaterTestCase):
    def test_a_lock_let_go_after_a_second_only_delays_the_swap(self):
        case = outcome('lock let go')
        self.skipIfUnprepared(case)
        self.assertIsNotNone(case.released_at, case.output)
        self.assertInstalled(case)

    def test_a_lock_kept_rolls_back_once_the_retries_run_out(self):
        case = outcome('lock kept')
        self.skipIfUnprepared(case)
        self.assertRolledBack(case)
        # The executable left first and came back with the roll-back, only after the held file
        # had been tried for about 8 seconds.
        began, back = case_moves(case, 'out', EXE), case_moves(case, 'in', EXE)
        self.assertIsNotNone(began)
        self.assertIsNotNone(back)
        self.assertGreaterEqual(back - began, 7.0)


def case_moves(case, direction, name):
    return next((t for t, d, n in case.moves if d == direction and n == name), None)


class ReadyTest(UpdaterTestCase):
    def test_an_update_counts_only_once_the_new_build_is_up(self):
        for name, reason in [
                ('new build fails', 'The new version ended right after it started (exit code 127).'),
                ('new build hangs', 'The new version did not show its window within 5 seconds.')]:
            with self.subTest(name):
                case = outcome(name)
                self.assertEqual(case.status, 0, case.output)
                self.assertEqual(case.tree, case.before, 'install folder changed:\n' +
                                 tree_difference(case.before, case.tree) + '\n' + case.output)
                # The new build was started, then, rolled back, the old one.
                self.assertEqual(case.started, ['new %s' % case.cwd, 'old %s' % case.cwd], case.output)
                self.assertEqual(case.temp_left, [RESULT], case.output)
                self.assertEqual(case.result, 'restored\t%s\n' % reason)
                pid_file = Path('%s.new.pid' % case.log)
                if pid_file.exists():
                    # Ended by the updater, not left running beside the old build.
                    with self.assertRaises(ProcessLookupError):
                        os.kill(int(pid_file.read_text()), 0)


class UninstallEntryTest(unittest.TestCase):
    """The decisions and the values; the two registry calls themselves run on Windows only."""

    def test_sets_version_and_size_of_this_installation_only(self):
        run = outcome('uninstall entry')
        self.assertEqual(run.returncode, 0, run.stderr + run.stdout)
        found = json.loads(run.stdout)
        self.assertEqual(found['size'], 4)
        for name, (_, writes) in UNINSTALL_CASES.items():
            with self.subTest(name):
                self.assertEqual([(w['name'], w['value'], w['kind']) for w in found['writes'][name]], writes)


class UpdateLockTest(UpdaterTestCase):
    def test_held_while_installing(self):
        case = outcome('installing')
        self.assertIsNotNone(case.during, 'the updater never copied the archive\n' + case.output)
        # A Velmor could neither make the lock file nor delete it as stale.
        self.assertTrue(case.during['refused'], case.during)
        # And it would not even think it stale: the lock names the updater, by the name its
        # process runs under, on this host (an empty host name is this host to Qt).
        pid_line, name_line, host_line = (case.during['lines'] + ['', '', ''])[:3]
        self.assertTrue(case.during['pid is the updater'], case.during)
        self.assertEqual(name_line, case.during['process name'])
        self.assertEqual(host_line, '')
        # Let go at the end: nothing but the result is left in TEMP.
        self.assertInstalled(case)

    def test_lock_found_at_start(self):
        for name, (_, _, _, let_go, installs) in LOCKS_FOUND.items():
            with self.subTest(name):
                case = outcome(('lock', name))
                if let_go:
                    self.assertTrue(case.looked, 'the updater never looked at the lock\n' + case.output)
                    self.assertTrue(case.held['updater still waiting'], case.output)
                    self.assertEqual(case.held['tree'], case.before, tree_difference(case.before, case.held['tree']))
                    self.assertEqual(case.held['temp'], [LOCK, SCRIPT_NAME, ARCHIVE_NAME])
                if installs:
                    self.assertInstalled(case)
                    continue
                # Given up: nothing installed, the old program runs again, and the holder's lock,
                # archive and script are left to it.
                self.assertEqual(case.status, 0, case.output)
                self.assertEqual(case.tree, case.before, tree_difference(case.before, case.tree))
                self.assertEqual(case.started, ['old %s' % case.cwd], case.output)
                self.assertEqual(case.temp_left, sorted([LOCK, RESULT, SCRIPT_NAME, ARCHIVE_NAME]))
                self.assertEqual(case.result, 'restored\t%s\n' % ALREADY_MESSAGE)
                self.assertEqual(case.lock_left, case.holder_content)


if __name__ == '__main__':
    if PWSH is None or os.name != 'posix':
        print('SKIPPED: no PowerShell 7 (pwsh) found; the updater script is not tested', flush=True)
        sys.exit(77)
    _start_all = not any(a == '-k' or not a.startswith('-') for a in sys.argv[1:])
    unittest.main()
