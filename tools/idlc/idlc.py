#!/usr/bin/env python3
"""idlc: the interface compiler of the vorq runtime.

    idlc.py [-I DIR]... --out DIR DESCRIPTION
        writes the module's C++ into DIR/include/<module>/ and DIR/src/
    idlc.py [-I DIR]... --list-outputs DESCRIPTION
        prints the files it would write, relative to DIR, one a line
    idlc.py [-I DIR]... --list-inputs DESCRIPTION
        prints the descriptions it reads (the file and its imports), one a line
    idlc.py [-I DIR]... --canonical DESCRIPTION
        prints the canonical form of the module's protocol and its checksum
    idlc.py [-I DIR]... --check-compat OLD NEW
        lists every change from OLD to NEW that breaks a peer built from OLD

Errors go to standard error as `file:line:column: error: text [code]` with the line and a
marker under the offending text. Exit status: 0 done, 1 errors in a description (or, for
--check-compat, a breaking change), 2 bad usage or a file that cannot be written. Nothing is
written unless the whole module was read and checked without an error.
"""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from idl import canonical, compat, cpp, errors, semantics  # noqa: E402


def _load(path, import_dirs):
    module, files = semantics.load(path, import_dirs, shown_name=path)
    return module, files


def _write_all(out_dir, files):
    """Writes every file, or (as far as the file system lets us) none: each goes to a temporary
    file beside its target first, and only when all of them are written are they renamed."""
    staged = []
    try:
        for relative in sorted(files):
            target = os.path.join(out_dir, relative)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            descriptor, temporary = tempfile.mkstemp(prefix=".idlc-", dir=os.path.dirname(target))
            staged.append((temporary, target))
            with os.fdopen(descriptor, "w", encoding="utf-8", newline="\n") as f:
                f.write(files[relative])
        for temporary, target in staged:
            os.replace(temporary, target)
        staged = []
    finally:
        for temporary, _ in staged:
            try:
                os.unlink(temporary)
            except OSError:
                pass


def main(argv):
    parser = argparse.ArgumentParser(prog="idlc", description="The interface compiler of vorq.")
    parser.add_argument("-I", dest="import_dirs", action="append", default=[], metavar="DIR",
                        help="a directory to look for imported descriptions in")
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--out", metavar="DIR", help="write the generated C++ under DIR")
    mode.add_argument("--list-outputs", action="store_true",
                      help="print the files --out would write")
    mode.add_argument("--list-inputs", action="store_true",
                      help="print the descriptions the module is made from")
    mode.add_argument("--canonical", action="store_true",
                      help="print the canonical form and the protocol checksum")
    mode.add_argument("--check-compat", action="store_true",
                      help="compare OLD with NEW and list the changes that break a peer")
    parser.add_argument("descriptions", nargs="+", metavar="DESCRIPTION")
    args = parser.parse_args(argv)

    expected = 2 if args.check_compat else 1
    if len(args.descriptions) != expected:
        parser.error("expected %d description%s" % (expected, "s" if expected > 1 else ""))

    try:
        if args.check_compat:
            old, _ = _load(args.descriptions[0], args.import_dirs)
            new, _ = _load(args.descriptions[1], args.import_dirs)
            breaks = compat.compare(old, new)
            for b in breaks:
                print(b.format(), file=sys.stderr)
            if breaks:
                print("idlc: %d change%s that break%s a peer built from %s" % (
                    len(breaks), "" if len(breaks) == 1 else "s", "s" if len(breaks) == 1 else "",
                    args.descriptions[0]), file=sys.stderr)
                return 1
            return 0

        module, read = _load(args.descriptions[0], args.import_dirs)
        if args.list_inputs:
            for path in read:
                print(os.path.abspath(path))
            return 0
        if args.canonical:
            sys.stdout.write(canonical.canonical_form(module))
            sys.stdout.write(canonical.checksum(module) + "\n")
            return 0
        files = cpp.generate(module, os.path.basename(args.descriptions[0]))
        if args.list_outputs:
            for relative in sorted(files):
                print(relative)
            return 0
        _write_all(args.out, files)
        return 0
    except errors.IdlErrors as e:
        print(e.format(), file=sys.stderr)
        return 1
    except OSError as e:
        print("idlc: cannot write %s: %s" % (e.filename or args.out, e.strerror), file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
