#!/usr/bin/env python3
"""How long idlc takes for a large module: 100 interfaces of 20 methods each, every kind of
argument and result among them. Goal: under 1 s from the command line, Python's start included.

    bench/idlcbench.py             times five runs of idlc --out and prints their median as a
                                   row of the benchmarks' table (the CPU time beside it, which a
                                   busy machine does not stretch); a missed goal is the row's
                                   verdict, not a failing exit
    bench/idlcbench.py --write F   writes the description to F (the bench build compiles it)
"""

import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
IDLC = os.path.join(HERE, "..", "tools", "idlc", "idlc.py")
DATETIME_DIR = os.path.join(HERE, "..", "interfaces", "datetime")
INTERFACES, METHODS = 100, 20
TYPES = ["Int", "Byte", "String", "DateTime"]


def description():
    lines = ['import "datetime.idl";', "module large {",
             '  namespace bench::large; version "1.0"; service "LARGE" Large0; trace "LARGE";',
             "  diagnostic 9;"]
    for i in range(INTERFACES):
        lines.append("  interface Large%d {" % i)
        for j in range(METHODS):
            result = (TYPES + ["void", "Large%d" % ((i + 1) % INTERFACES)])[j % 6]
            arguments = ", ".join("%s a%d" % (TYPES[(j + k) % 4] if k < 3 else "Large%d" % i, k)
                                  for k in range(j % 5))
            lines.append("    %s method%d(%s);" % (result, j, arguments))
        lines.append("  }")
    lines.append("}")
    return "\n".join(lines) + "\n"


def main(argv):
    if len(argv) == 2 and argv[0] == "--write":
        with open(argv[1], "w") as f:
            f.write(description())
        return 0
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "large.idl")
        with open(path, "w") as f:
            f.write(description())
        seconds, cpu = [], []
        for _ in range(5):
            used = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            subprocess.run([sys.executable, "-B", IDLC, "-I", DATETIME_DIR, "--out",
                            os.path.join(directory, "out"), path], check=True)
            seconds.append(time.perf_counter() - start)
            now = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu.append(now.ru_utime + now.ru_stime - used.ru_utime - used.ru_stime)
        median = sorted(seconds)[2]
        files = sum(len(names) for _, _, names in os.walk(os.path.join(directory, "out")))
        lines = sum(open(os.path.join(base, name)).read().count("\n")
                    for base, _, names in os.walk(os.path.join(directory, "out")) for name in names)
    print("| idlc, %d interfaces x %d methods | %.3f s (median of 5; CPU %.3f s), %d files, "
          "%d lines | - | - | < 1 s | %s |" % (INTERFACES, METHODS, median, sorted(cpu)[2], files,
                                              lines, "met" if median < 1.0 else "MISSED"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
