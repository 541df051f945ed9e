"""What idlc writes for good descriptions: the same bytes every time, the protocol checksum of
the canonical form, and the files it names for build systems."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
IDLC = os.path.join(HERE, "..", "idlc.py")
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
DATETIME = os.path.join(ROOT, "interfaces", "datetime", "datetime.idl")
AGENDA = os.path.join(ROOT, "interfaces", "agenda", "agenda.idl")


def idlc(*args, cwd=None):
    return subprocess.run([sys.executable, IDLC] + list(args), cwd=cwd, capture_output=True,
                          text=True)


def read_tree(directory):
    files = {}
    for base, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, directory)] = f.read()
    return files


class Generation(unittest.TestCase):
    def test_the_datetime_protocol_keeps_its_checksum(self):
        # Peers built before the module had a description compare this value.
        run = idlc("--canonical", DATETIME)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "module datetime 1.0.0\n"
                                     "interface Dummy\n"
                                     "method 0 connect() -> (Dummy, string)\n"
                                     "method 1 release(int) -> ()\n"
                                     "method 2 dummyMethod() -> ()\n"
                                     "C2D212D14097F63980A1F3EF1FF5D245\n")

    def test_the_same_description_gives_the_same_bytes_wherever_it_is(self):
        with tempfile.TemporaryDirectory() as directory:
            first, second = os.path.join(directory, "a"), os.path.join(directory, "b")
            moved = os.path.join(directory, "elsewhere")
            os.makedirs(moved)
            shutil.copy(DATETIME, moved)
            self.assertEqual(idlc("--out", first, DATETIME).returncode, 0)
            self.assertEqual(idlc("--out", second, "datetime.idl", cwd=moved).returncode, 0)
            one, other = read_tree(first), read_tree(second)
            self.assertEqual(sorted(one), sorted(other))
            for name in one:
                self.assertEqual(one[name], other[name], name)

    def test_the_files_listed_are_the_files_written(self):
        with tempfile.TemporaryDirectory() as directory:
            listed = idlc("--list-outputs", DATETIME).stdout.split()
            self.assertEqual(idlc("--out", directory, DATETIME).returncode, 0)
            self.assertEqual(sorted(listed), sorted(read_tree(directory)))
            self.assertIn(os.path.join("include", "datetime", "idummy.hpp"), listed)

    def test_the_inputs_are_the_description_and_its_imports(self):
        with tempfile.TemporaryDirectory() as directory:
            shutil.copy(DATETIME, directory)
            shop = os.path.join(directory, "shop.idl")
            with open(shop, "w") as f:
                f.write('import "datetime.idl";\nmodule shop {\n  namespace acme::shop; '
                        'version "1"; service "SHOP" Till; trace "SHOP"; diagnostic 7;\n'
                        "  interface Till { DateTime opened(); }\n}\n")
            run = idlc("--list-inputs", shop)
            self.assertEqual(run.stdout.split(), [os.path.abspath(shop),
                                                  os.path.join(os.path.abspath(directory),
                                                               "datetime.idl")])
            canonical = idlc("--canonical", shop).stdout
            self.assertIn("value DateTime kov::iface::datetime::DateTimeMarshaller\n", canonical)

    @unittest.skipIf(shutil.which("clang-format") is None, "no clang-format")
    def test_the_generated_code_is_laid_out_as_clang_format_lays_it_out(self):
        # What idlc writes is read like the rest of the code, in the same layout.
        style = "--style=file:" + os.path.join(ROOT, ".clang-format")
        for description in (DATETIME, AGENDA):
            with tempfile.TemporaryDirectory() as directory:
                run = idlc("-I", os.path.dirname(DATETIME), "--out", directory, description)
                self.assertEqual(run.returncode, 0, run.stderr)
                for name, content in sorted(read_tree(directory).items()):
                    formatted = subprocess.run(["clang-format", style,
                                                os.path.join(directory, name)],
                                               capture_output=True, check=True).stdout
                    self.assertEqual(content.decode(), formatted.decode(), name)


if __name__ == "__main__":
    unittest.main()
