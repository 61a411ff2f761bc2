#!/usr/bin/env python3
"""Lists of SHA-256 digests of a Windows build's outputs, and their comparison.

    digests.py write FOLDER [KEY=VALUE ...]
        prints the digest of every file below FOLDER (sorted, "DIGEST  path" as sha256sum writes
        it, so `sha256sum -c` checks the list in FOLDER), after "# KEY: VALUE" lines that say
        what was built (commit, build number, ...)
    digests.py field LIST KEY
        prints the value of one "# KEY: VALUE" line of a list
    digests.py compare EXPECTED ACTUAL [--only-in-expected-ok NAME ...] [--report FOLDER]
        compares two lists; on any difference prints each file that differs and, for a file both
        builds have, what diffoscope finds between the two (the files are looked up beside each
        list, whose paths are relative to its folder); the whole reports go to FOLDER. Exit code
        0 when every digest matches, 1 otherwise.

Standard library only; diffoscope (Debian) when two builds differ.
"""

import hashlib
import os
import shutil
import subprocess
import sys

LIST_NAME = "SHA256SUMS"
# Lines of diffoscope's report printed per differing file: enough to see where, not a flood.
SHOWN_LINES = 60


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as data:
        for block in iter(lambda: data.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def write(folder, fields):
    names = []
    for parent, _, files in os.walk(folder):
        for name in files:
            relative = os.path.relpath(os.path.join(parent, name), folder).replace(os.sep, "/")
            if relative != LIST_NAME:
                names.append(relative)
    for field in fields:
        key, separator, value = field.partition("=")
        if not separator or not key or "\n" in value:
            sys.exit(f"digests.py: {field!r} is not KEY=VALUE")
        print(f"# {key}: {value}")
    for name in sorted(names):
        print(f"{sha256(os.path.join(folder, name))}  {name}")


def read(path):
    fields, digests = {}, {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            line = line.rstrip("\n")
            if line.startswith("# "):
                key, _, value = line[2:].partition(": ")
                fields[key] = value
            elif line.strip():
                digest, _, name = line.partition("  ")
                digests[name] = digest
    return fields, digests


def diffoscope(expected, actual, report):
    if not shutil.which("diffoscope"):
        return ["(diffoscope is missing: Debian package diffoscope)"]
    os.makedirs(os.path.dirname(report), exist_ok=True)
    done = subprocess.run(
        ["diffoscope", "--no-progress", "--text", report, "--max-report-size", "4000000",
         "--exclude-directory-metadata", "yes", expected, actual],
        capture_output=True, text=True, check=False)
    try:
        with open(report, encoding="utf-8", errors="replace") as text:
            lines = text.read().splitlines()
    except OSError:
        lines = (done.stdout + done.stderr).splitlines()
    shown = lines[:SHOWN_LINES]
    if len(lines) > SHOWN_LINES:
        shown.append(f"... ({len(lines) - SHOWN_LINES} more lines in {report})")
    return shown


def compare(expected_list, actual_list, allowed_missing, report_dir):
    expected_fields, expected = read(expected_list)
    actual_fields, actual = read(actual_list)
    if not expected:
        print(f"{expected_list} lists no file")
        return 1
    differing = []
    for name in sorted(set(expected) | set(actual)):
        if name not in actual:
            if name in allowed_missing:
                print(f"not rebuilt: {name}")
                continue
            print(f"MISSING from {actual_list}: {name}")
            differing.append(name)
        elif name not in expected:
            print(f"EXTRA in {actual_list}: {name}")
            differing.append(name)
        elif expected[name] != actual[name]:
            print(f"DIFFERS: {name}\n  {expected[name]}  {expected_list}\n  {actual[name]}  {actual_list}")
            differing.append(name)
    for key in sorted(set(expected_fields) | set(actual_fields)):
        if key in expected_fields and key in actual_fields and expected_fields[key] != actual_fields[key]:
            print(f"note: {key} is {expected_fields.get(key)!r} in one, {actual_fields.get(key)!r} in the other")
    if not differing:
        print(f"identical: all {len(expected) - len(set(allowed_missing) - set(actual))} digests match")
        return 0
    base_expected = os.path.dirname(os.path.abspath(expected_list))
    base_actual = os.path.dirname(os.path.abspath(actual_list))
    report_dir = report_dir or os.path.join(base_actual, "diffoscope")
    for name in differing:
        one, other = os.path.join(base_expected, name), os.path.join(base_actual, name)
        if os.path.isfile(one) and os.path.isfile(other):
            print(f"== diffoscope {name}")
            for line in diffoscope(one, other, os.path.join(report_dir, name + ".txt")):
                print(line)
    print(f"{len(differing)} of {len(set(expected) | set(actual))} files differ")
    return 1


def main(argv):
    if len(argv) >= 2 and argv[0] == "write":
        write(argv[1], argv[2:])
        return 0
    if len(argv) == 3 and argv[0] == "field":
        value = read(argv[1])[0].get(argv[2])
        if value is None:
            return 1
        print(value)
        return 0
    if len(argv) >= 3 and argv[0] == "compare":
        allowed, report, rest = [], None, argv[3:]
        while rest:
            if rest[0] == "--only-in-expected-ok" and len(rest) >= 2:
                allowed.append(rest[1])
                rest = rest[2:]
            elif rest[0] == "--report" and len(rest) >= 2:
                report = rest[1]
                rest = rest[2:]
            else:
                break
        if not rest:
            return compare(argv[1], argv[2], allowed, report)
    print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
