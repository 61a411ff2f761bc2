#!/usr/bin/env python3
"""Runs a link command with the SDK's files named through a link inside the build tree.

    link-sdk-relative.py PREFIX LINK -- COMMAND [ARGUMENT...]

GNU ld lays out a PE file's import table in the order of the names it opened the import libraries
by: its linker script sorts the import sections by file name (SORT(*)(.idata$2) and the rest), the
whole path as the command line gives it. Qt's import libraries come from the SDK, named by absolute
paths; the system's (kernel32, user32 ...) from the compiler's own folders under /usr/lib/gcc. So
the place of the SDK on the build machine decided whether Qt's DLLs came before or after the
system's in Velmor.exe: a build folder under /work put them after, one under /tmp or /home before,
and the program's bytes changed with nothing else.

Every argument that is a path inside PREFIX, or -L with one, by whatever path (absolute,
relative, through a symbolic link), is rewritten to name it below LINK, a symbolic link to PREFIX in the build tree,
relative to the folder the command runs in: the same name in every build. A response file
(@FILE) is read and its arguments handed on directly, rewritten the same way. LINK is made (again)
when it does not lead to PREFIX.
"""
import os
import shlex
import sys


def usage():
    sys.exit("usage: link-sdk-relative.py PREFIX LINK -- COMMAND [ARGUMENT...]")


def main(argv):
    if len(argv) < 4 or argv[2] != "--":
        usage()
    prefix, link, command = argv[0], argv[1], argv[3:]
    real_prefix = os.path.realpath(prefix)
    if os.path.realpath(link) != real_prefix:
        # Made anew beside it and renamed over it: links running side by side may both get here.
        fresh = "%s.%d" % (link, os.getpid())
        os.symlink(real_prefix, fresh)
        os.replace(fresh, link)
    # The link itself, not what it points to: relative to where the command runs.
    name = os.path.join(os.path.relpath(os.path.realpath(os.path.dirname(link)), os.getcwd()),
                        os.path.basename(link))

    def rewritten(path):
        """PATH below the link when it lies inside the prefix, the rest of it as spelled."""
        if "/" not in path:
            return path
        folder, rest = os.path.abspath(path), []
        while os.path.realpath(folder) != real_prefix:
            parent, base = os.path.split(folder)
            if parent == folder:
                return path
            folder = parent
            rest.insert(0, base)
        return os.path.join(name, *rest)

    def rewrite(argument):
        if argument.startswith("-L"):
            return "-L" + rewritten(argument[2:])
        return rewritten(argument)

    arguments = []
    for argument in command[1:]:
        if argument.startswith("@") and os.path.isfile(argument[1:]):
            with open(argument[1:], encoding="utf-8") as response:
                arguments.extend(rewrite(a) for a in shlex.split(response.read()))
        else:
            arguments.append(rewrite(argument))
    os.execvp(command[0], [command[0]] + arguments)


if __name__ == "__main__":
    main(sys.argv[1:])
