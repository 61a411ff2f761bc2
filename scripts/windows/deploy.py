#!/usr/bin/env python3
"""Lays out and checks the Windows install tree of Velmor (run by the install step of a Windows
build, `cmake --install`, and by scripts/windows/build.sh).

    windows-deploy.py deploy --install-dir DIR --exe DIR/Velmor.exe --sdk-prefix SDK/prefix \\
        --qml-root client [--objdump x86_64-w64-mingw32-objdump]
    windows-deploy.py check DIR

deploy: beside the installed executable it puts
  - the Qt plug-ins the program loads: platforms/qwindows (the window) and tls/qschannelbackend
    (HTTPS through Windows' own TLS). No image format plug-ins: the program shows no images
    beyond the PNG that QtGui reads itself.
  - the QML modules the program's QML imports, as the host's qmlimportscanner finds them
    (following each module's own imports), each as its qmldir and plug-in DLL only: the SDK's
    modules carry their QML compiled into the plug-in ("prefer :/..." in the qmldir), so the
    .qml and .qmltypes files beside them are for tools, not for running.
  - every DLL of the SDK that those binaries import, followed through the imports of the DLLs.
  The icon font is not among them: it is compiled into the executable.

check: reads the PE import table of every .exe and .dll in the tree (objdump -p) and fails on a
DLL that is neither in the tree (beside the executable) nor a DLL that Windows itself provides.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys

PLUGINS = ("platforms/qwindows.dll", "tls/qschannelbackend.dll")

# DLLs that come with Windows 10 and later: what the check accepts without the tree shipping it.
# Kept short on purpose: a DLL found here that is not on every Windows would break the install.
SYSTEM_DLLS = {
    name.lower() for name in (
        "advapi32.dll", "authz.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll",
        "d3d11.dll", "d3d12.dll", "d3d9.dll", "dcomp.dll", "dnsapi.dll", "dwmapi.dll", "dwrite.dll",
        "dxgi.dll", "gdi32.dll", "imm32.dll", "iphlpapi.dll", "kernel32.dll", "mpr.dll", "msvcrt.dll",
        "ncrypt.dll", "netapi32.dll", "ntdll.dll", "ole32.dll", "oleaut32.dll", "opengl32.dll",
        "rpcrt4.dll", "secur32.dll", "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll",
        "user32.dll", "userenv.dll", "uxtheme.dll", "version.dll", "winmm.dll", "winspool.drv",
        "ws2_32.dll", "wtsapi32.dll", "credui.dll", "winhttp.dll", "wininet.dll", "normaliz.dll",
    )
}
# The API sets (api-ms-win-*, ext-ms-win-*) are Windows' own forwarders.
SYSTEM_PATTERN = re.compile(r"(api|ext)-ms-win-.*\.dll", re.IGNORECASE)


def imports(objdump, path):
    # The "DLL Name:" lines are parsed: objdump must not translate them into the user's language.
    environment = dict(os.environ, LC_ALL="C", LANGUAGE="")
    done = subprocess.run([objdump, "-p", path], capture_output=True, text=True, check=False, env=environment)
    if done.returncode != 0:
        sys.exit(f"windows-deploy: {objdump} -p {path} failed: {done.stderr.strip()}")
    return re.findall(r"^\s*DLL Name: (\S+)", done.stdout, re.MULTILINE)


def is_system(dll):
    return dll.lower() in SYSTEM_DLLS or bool(SYSTEM_PATTERN.fullmatch(dll))


def copy(source, target):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copy2(source, target)


def qml_modules(scanner, qml_root, qml_dir):
    """(URI, folder) of each QML module the program imports that comes from the SDK."""
    done = subprocess.run([scanner, "-rootPath", qml_root, "-importPath", qml_dir],
                          capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.exit(f"windows-deploy: qmlimportscanner failed: {done.stderr.strip()}")
    modules = []
    qml_dir = os.path.realpath(qml_dir)
    for entry in json.loads(done.stdout):
        if entry.get("type") != "module" or "path" not in entry:
            # Modules with no folder are the program's own (compiled in) or ones a qmldir names
            # as optional (the other Controls styles); the program imports neither at run time.
            continue
        path = os.path.realpath(entry["path"])
        if os.path.commonpath([path, qml_dir]) != qml_dir:
            sys.exit(f"windows-deploy: QML module {entry['name']} found outside the SDK at {path}")
        modules.append((entry["name"], path))
    return sorted(modules)


def module_files(folder):
    """qmldir and the plug-in DLLs it names; refuses a module whose QML is not compiled in."""
    qmldir = os.path.join(folder, "qmldir")
    with open(qmldir, encoding="utf-8") as lines:
        text = lines.read()
    if not re.search(r"^prefer :/", text, re.MULTILINE) and re.search(r"^\S+ [0-9.]+ \S+\.(qml|js)$", text,
                                                                     re.MULTILINE):
        sys.exit(f"windows-deploy: {qmldir} names QML files that are not compiled into its plug-in")
    files = [qmldir]
    for match in re.finditer(r"^(?:optional )?plugin (\S+)", text, re.MULTILINE):
        dll = os.path.join(folder, match.group(1) + ".dll")
        if not os.path.isfile(dll):
            sys.exit(f"windows-deploy: {qmldir} names the plug-in {match.group(1)}, which is not at {dll}")
        files.append(dll)
    return files


def deploy(args):
    install = os.path.realpath(args.install_dir)
    prefix = os.path.realpath(args.sdk_prefix)
    binaries = [os.path.realpath(args.exe)]
    for plugin in PLUGINS:
        target = os.path.join(install, plugin)
        copy(os.path.join(prefix, "plugins", plugin), target)
        binaries.append(target)
    for uri, folder in qml_modules(args.qmlimportscanner, args.qml_root, os.path.join(prefix, "qml")):
        relative = os.path.relpath(folder, os.path.join(prefix, "qml"))
        for source in module_files(folder):
            target = os.path.join(install, "qml", relative, os.path.basename(source))
            copy(source, target)
            if target.endswith(".dll"):
                binaries.append(target)
    # The DLLs they import, and what those import in turn.
    seen = set()
    while binaries:
        for dll in imports(args.objdump, binaries.pop()):
            key = dll.lower()
            if key in seen or is_system(dll):
                continue
            seen.add(key)
            source = os.path.join(prefix, "bin", dll)
            if os.path.isfile(source):
                target = os.path.join(install, dll)
                copy(source, target)
                binaries.append(target)
            # Anything else is reported by the check below.
    return check(install, args.objdump)


def check(install, objdump):
    install = os.path.realpath(install)
    shipped = {name.lower() for name in os.listdir(install) if name.lower().endswith(".dll")}
    missing = []
    count = 0
    for folder, _, names in os.walk(install):
        for name in sorted(names):
            if not name.lower().endswith((".exe", ".dll")):
                continue
            count += 1
            path = os.path.join(folder, name)
            for dll in imports(objdump, path):
                if dll.lower() not in shipped and not is_system(dll):
                    missing.append(f"{os.path.relpath(path, install)} imports {dll}, which is neither shipped "
                                   "beside the executable nor part of Windows")
    if missing:
        print("\n".join(missing), file=sys.stderr)
        print(f"windows-deploy: import check FAILED ({len(missing)} missing)", file=sys.stderr)
        return 1
    print(f"windows-deploy: import check passed ({count} binaries, every imported DLL shipped or part of Windows)")
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="windows-deploy.py")
    commands = parser.add_subparsers(dest="command", required=True)
    d = commands.add_parser("deploy")
    d.add_argument("--install-dir", required=True)
    d.add_argument("--exe", required=True)
    d.add_argument("--sdk-prefix", required=True)
    d.add_argument("--qml-root", required=True, help="folder of the program's own QML files")
    d.add_argument("--qmlimportscanner", default="/usr/lib/qt6/libexec/qmlimportscanner")
    d.add_argument("--objdump", default="x86_64-w64-mingw32-objdump")
    c = commands.add_parser("check")
    c.add_argument("install_dir")
    c.add_argument("--objdump", default="x86_64-w64-mingw32-objdump")
    args = parser.parse_args(argv)
    if args.command == "deploy":
        return deploy(args)
    return check(args.install_dir, args.objdump)


if __name__ == "__main__":
    sys.exit(main())
