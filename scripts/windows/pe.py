#!/usr/bin/env python3
"""Readies PE files (.exe, .dll) for Authenticode signatures that can travel detached.

    pe.py normalize FILE...     pad each unsigned file to a multiple of 8 bytes and set its
                                header checksum (in place; a file that is both already is left
                                untouched, byte for byte)
    pe.py list FOLDER           the PE files of a tree, one relative path a line, sorted
    pe.py signed FILE           exit code 0 when the file carries a signature, 1 when not

Signing appends the signature at an 8-byte boundary and sets the header's checksum, so a file
that is padded and checksummed first is, once signed, exactly itself plus the signature table
and its directory entry. Then the unsigned build, its detached signatures and the signed build
are three views of the same bytes: attaching a signature to the unsigned file gives the signed
one, and removing it gives the unsigned one back.

Standard library only.
"""

import array
import os
import struct
import sys

SECURITY_DIRECTORY = 4  # the certificate table's entry in the data directories


class NotPE(Exception):
    pass


def headers(data):
    """Returns (offset of the checksum field, offset of the certificate table's directory entry)."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        raise NotPE("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if pe + 24 > len(data) or data[pe:pe + 4] != b"PE\0\0":
        raise NotPE("no PE signature")
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    if magic == 0x10B:  # PE32
        directories = optional + 96
    elif magic == 0x20B:  # PE32+
        directories = optional + 112
    else:
        raise NotPE(f"unknown optional header magic {magic:#x}")
    count = struct.unpack_from("<I", data, directories - 4)[0]
    if count <= SECURITY_DIRECTORY or directories + 8 * (SECURITY_DIRECTORY + 1) > len(data):
        raise NotPE("no certificate table entry")
    return optional + 64, directories + 8 * SECURITY_DIRECTORY


def is_signed(data):
    _, security = headers(data)
    address, size = struct.unpack_from("<II", data, security)
    return address != 0 and size != 0


def checksum(data, field):
    """The PE header checksum: the 16-bit words of the file (the checksum field counted as zero)
    added with end-around carry, plus the file's length."""
    padded = bytes(data) + (b"\0" if len(data) % 2 else b"")
    words = array.array("H")
    words.frombytes(padded)
    if sys.byteorder != "little":
        words.byteswap()
    total = sum(words) - words[field // 2] - words[field // 2 + 1]
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def normalize(path):
    with open(path, "rb") as source:
        data = bytearray(source.read())
    field, _ = headers(data)
    if is_signed(data):
        raise NotPE("is signed already")
    original = bytes(data)
    data.extend(b"\0" * (-len(data) % 8))
    struct.pack_into("<I", data, field, 0)
    struct.pack_into("<I", data, field, checksum(data, field))
    if data != original:
        with open(path, "wb") as target:
            target.write(data)
        return True
    return False


def pe_files(folder):
    found = []
    for parent, _, names in os.walk(folder):
        for name in names:
            if name.lower().endswith((".exe", ".dll")):
                found.append(os.path.relpath(os.path.join(parent, name), folder).replace(os.sep, "/"))
    return sorted(found)


def main(argv):
    if len(argv) >= 2 and argv[0] == "normalize":
        for path in argv[1:]:
            try:
                normalize(path)
            except (NotPE, OSError) as failure:
                print(f"pe.py: {path}: {failure}", file=sys.stderr)
                return 1
        return 0
    if len(argv) == 2 and argv[0] == "list":
        for name in pe_files(argv[1]):
            print(name)
        return 0
    if len(argv) == 2 and argv[0] == "signed":
        with open(argv[1], "rb") as source:
            return 0 if is_signed(source.read()) else 1
    print("usage: pe.py normalize FILE... | list FOLDER | signed FILE", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
