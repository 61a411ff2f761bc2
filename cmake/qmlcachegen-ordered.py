#!/usr/bin/env python3
"""Runs qmlcachegen, then writes the local variable declarations of each compiled function in
one fixed order.

    qmlcachegen-ordered.py QMLCACHEGEN ARGUMENT...

Qt 6.4's qmlcachegen declares the registers of a function it compiles to C++ ("double r2_3;",
"QObject *r7_1;") in the order of a hash table keyed by addresses, so two runs over the same QML
declare them in different orders and the program's bytes differ from build to build. Declarations
without initialisers can stand in any order; they are sorted. Everything else is left as written.
"""

import re
import subprocess
import sys

DECLARATION = re.compile(r"^[A-Za-z_][^=(){};]* \**r\d+_\d+;$")


def ordered(text):
    lines, run = [], []
    for line in text.split("\n"):
        if DECLARATION.match(line):
            run.append(line)
            continue
        lines.extend(sorted(run))
        run = []
        lines.append(line)
    lines.extend(sorted(run))
    return "\n".join(lines)


def main(argv):
    done = subprocess.run(argv)
    if done.returncode != 0:
        return done.returncode
    if "-o" in argv:
        output = argv[argv.index("-o") + 1]
        if output.endswith(".cpp"):
            with open(output, encoding="utf-8") as source:
                text = source.read()
            result = ordered(text)
            if result != text:
                with open(output, "w", encoding="utf-8") as target:
                    target.write(result)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
