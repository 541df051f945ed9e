"""Bad descriptions: each gives its exact report and code, exit status 1, and writes nothing."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

IDLC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "idlc.py")

# A module with every setting, into which a case puts its interfaces.
SETTINGS = """\
module shop {
  namespace acme::shop; version "1.0"; service "SHOP" Till; trace "SHOP"; diagnostic 7;
"""


def module(body):
    return SETTINGS + textwrap.dedent(body) + "}\n"


def report(line, column, message, code, text, marker):
    return "case.idl:%d:%d: error: %s [%s]\n    %s\n    %s\n" % (line, column, message, code,
                                                                 text, marker)


# (name, files: {name: text or bytes} with the case in case.idl, expected standard error)
CASES = [
    ("syntax: a missing semicolon",
     {"case.idl": 'module shop { version "1.0" trace "SHOP"; }\n'},
     report(1, 29, "expected ';', found 'trace'", "E001",
            'module shop { version "1.0" trace "SHOP"; }', "                            ^~~~~")),
    ("syntax: the end of the file inside an interface",
     {"case.idl": module("interface Till {\n  Int total();\n")[:-2]},
     "case.idl:4:15: error: expected a method (result type, name, arguments) or '}', found end "
     "of file [E001]\n      Int total();\n                  ^\n"),
    ("syntax: a method without its parentheses",
     {"case.idl": module("interface Till { Int total; }\n")},
     report(3, 27, "expected '(', found ';'", "E001",
            "interface Till { Int total; }", "                          ^")),
    ("syntax: a text without its closing quote",
     {"case.idl": 'module shop { version "1.0;\n}\n'},
     report(1, 23, "the text has no closing '\"' on its line", "E002",
            'module shop { version "1.0;', "                      ^~~~~")),
    ("syntax: a character of no token",
     {"case.idl": "module shop { version @; }\n"},
     report(1, 23, "unexpected character '@'", "E003", "module shop { version @; }",
            "                      ^")),
    ("syntax: a malformed number",
     {"case.idl": "module shop { diagnostic 12x; }\n"},
     report(1, 26, "'12x' is not a decimal number", "E004", "module shop { diagnostic 12x; }",
            "                         ^~~")),
    ("an unknown type",
     {"case.idl": module("interface Till { Strng name(Int id); }\n")},
     report(3, 18, "unknown type 'Strng'", "E101", "interface Till { Strng name(Int id); }",
            "                 ^~~~~")),
    ("an unknown interface for the service",
     {"case.idl": SETTINGS.replace("Till;", "Tills;") + "interface Till {}\n}\n"},
     report(2, 55, "unknown interface 'Tills'", "E101",
            '  namespace acme::shop; version "1.0"; service "SHOP" Tills; trace "SHOP"; '
            'diagnostic 7;', " " * 54 + "^~~~~")),
    ("void as an argument",
     {"case.idl": module("interface Till { void put(void v); }\n")},
     report(3, 27, "an argument cannot be 'void'", "E110", "interface Till { void put(void v); }",
            "                          ^~~~")),
    ("a name used twice: interfaces",
     {"case.idl": module("interface Till {}\ninterface Till {}\n")},
     report(4, 11, "name 'Till' used twice (first on line 3)", "E102", "interface Till {}",
            "          ^~~~")),
    ("a name used twice: methods",
     {"case.idl": module("interface Till {\n  Int e();\n  void e(Int x);\n}\n")},
     report(5, 8, "name 'e' used twice in interface 'Till' (first on line 4)", "E102",
            "  void e(Int x);", "       ^")),
    ("a name used twice: arguments",
     {"case.idl": module("interface Till { void e(Int x, Byte x); }\n")},
     report(3, 37, "name 'x' used twice in method 'e'", "E102",
            "interface Till { void e(Int x, Byte x); }", "                                    ^")),
    ("a name used twice: a setting",
     {"case.idl": module('trace "SHOP";\ninterface Till {}\n')},
     report(3, 1, "setting 'trace' given twice (first on line 2)", "E102", 'trace "SHOP";',
            "^~~~~")),
    ("a name used twice: a value type named like an imported one",
     {"case.idl": 'import "dates.idl";\n' + module(
         'value Date = acme::Day in "acme/day.hpp" codec acme::DayCodec in "acme/daycodec.hpp";\n'
         "interface Till {}\n"),
      "dates.idl": "module dates {\n"
                   '  namespace acme; version "1"; service "D" Cal; trace "D"; diagnostic 1;\n'
                   '  value Date = acme::Day in "acme/day.hpp"\n'
                   '      codec acme::DayCodec in "acme/daycodec.hpp";\n'
                   "  interface Cal {}\n}\n"},
     "case.idl:4:7: error: name 'Date' used twice (first at dates.idl:3) [E102]\n"
     '    value Date = acme::Day in "acme/day.hpp" codec acme::DayCodec in "acme/daycodec.hpp";\n'
     "          ^~~~\n"),
    ("a reserved method id: connect",
     {"case.idl": module("interface Till { Int count() = 0; }\n")},
     report(3, 32, "method id 0 is reserved for the connect request", "E103",
            "interface Till { Int count() = 0; }", "                               ^")),
    ("a reserved method id: release",
     {"case.idl": module("interface Till { Int count() = 1; }\n")},
     report(3, 32, "method id 1 is reserved for the release request", "E103",
            "interface Till { Int count() = 1; }", "                               ^")),
    ("a repeated method id, written",
     {"case.idl": module("interface Till {\n  Int a() = 5;\n  Int b() = 5;\n}\n")},
     report(5, 13, "method id 5 of 'b' is already that of 'a' in interface 'Till'", "E104",
            "  Int b() = 5;", "            ^")),
    ("a repeated method id, derived from the one before",
     {"case.idl": module("interface Till {\n  Int a() = 3;\n  Int b() = 2;\n  Int c();\n}\n")},
     report(6, 7, "method id 3 of 'c' is already that of 'a' in interface 'Till'", "E104",
            "  Int c();", "      ^")),
    ("a C++ keyword: a method",
     {"case.idl": module("interface Till { Int delete(); }\n")},
     report(3, 22, "method 'delete' is a C++ keyword", "E105",
            "interface Till { Int delete(); }", "                     ^~~~~~")),
    ("a C++ keyword: an argument",
     {"case.idl": module("interface Till { Int add(Int int); }\n")},
     report(3, 30, "argument 'int' is a C++ keyword", "E105",
            "interface Till { Int add(Int int); }", "                             ^~~")),
    ("a C++ keyword: a part of the namespace",
     {"case.idl": SETTINGS.replace("acme::shop", "acme::class") + "interface Till {}\n}\n"},
     report(2, 13, "namespace part 'class' is a C++ keyword", "E105",
            '  namespace acme::class; version "1.0"; service "SHOP" Till; trace "SHOP"; '
            'diagnostic 7;', "            ^~~~~~~~~~~")),
    ("a collision: a method named like a member of every proxy",
     {"case.idl": module("interface Till { Int brokers(); }\n")},
     report(3, 22, "method 'brokers' would collide with a member of the generated interface or "
            "proxy", "E106", "interface Till { Int brokers(); }", "                     ^~~~~~~")),
    ("a collision: an argument named like a local of the generated code",
     {"case.idl": module("interface Till { Int add(Int request); }\n")},
     report(3, 30, "argument 'request' would collide with a name of the generated proxy or stub",
            "E106", "interface Till { Int add(Int request); }",
            "                             ^~~~~~~")),
    ("a collision: an interface named like the service's connector",
     {"case.idl": module("interface Till {}\ninterface TillConnector {}\n")},
     report(4, 11, "interface 'TillConnector' would generate the C++ name 'ITillConnector', which "
            "interface 'Till' generates too", "E106", "interface TillConnector {}",
            "          ^~~~~~~~~~~~~")),
    ("a collision: an interface whose header is one the module writes",
     {"case.idl": module("interface Till {}\ninterface Nterfaces {}\n")},
     report(4, 11, "interface 'Nterfaces' would generate the file 'interfaces.hpp', which the "
            "module writes already", "E106", "interface Nterfaces {}", "          ^~~~~~~~~")),
    ("a collision: two interfaces whose headers differ in case only",
     {"case.idl": module("interface Till {}\ninterface TILL {}\n")},
     report(4, 11, "interface 'TILL' would generate the file 'itill.hpp', which interface 'Till' "
            "writes too", "E106", "interface TILL {}", "          ^~~~") +
     report(4, 11, "interface 'TILL' would generate the file 'tillmarshaller.hpp', which "
            "interface 'Till' writes too", "E106", "interface TILL {}", "          ^~~~")),
    ("a setting missing",
     {"case.idl": "module shop {\n  interface Till {}\n}\n"},
     "".join(report(1, 8, "module 'shop' has no '%s' setting" % key, "E107", "module shop {",
                    "       ^~~~") for key in
             ("namespace", "version", "service", "trace", "diagnostic"))),
    ("a setting out of its range",
     {"case.idl": SETTINGS.replace("diagnostic 7", "diagnostic -7") + "interface Till {}\n}\n"},
     report(2, 86, "the diagnostic code must be between 0 and 2147483647", "E108",
            '  namespace acme::shop; version "1.0"; service "SHOP" Till; trace "SHOP"; '
            'diagnostic -7;', " " * 85 + "^~")),
    ("a name of the wrong form: the module",
     {"case.idl": SETTINGS.replace("module shop", "module Shop") + "interface Till {}\n}\n"},
     report(1, 8, "the module's name 'Shop' must be lowercase letters and digits, starting with "
            "a letter", "E109", "module Shop {", "       ^~~~")),
    ("an import not found",
     {"case.idl": 'import "calendar.idl";\n' + module("interface Till {}\n")},
     report(1, 8, "imported description 'calendar.idl' not found (looked beside this file)",
            "E201", 'import "calendar.idl";', "       ^~~~~~~~~~~~~~")),
    ("an import of the file itself",
     {"case.idl": 'import "case.idl";\n' + module("interface Till {}\n")},
     report(1, 8, "'case.idl' imports itself (through 1 files)", "E204", 'import "case.idl";',
            "       ^~~~~~~~~~")),
    ("not text: a NUL byte",
     {"case.idl": b"module shop {\0}\n"},
     "case.idl: error: not a text file: it holds a NUL byte at offset 13 [E202]\n"),
    ("not text: not UTF-8",
     {"case.idl": b"module sh\xffop {}\n"},
     "case.idl: error: not a text file: it is not UTF-8 (byte 0xff at offset 9) [E202]\n"),
    ("not text: an imported file",
     {"case.idl": 'import "picture.idl";\n' + module("interface Till {}\n"),
      "picture.idl": b"\x89PNG\r\n\x1a\n\0\0"},
     "picture.idl: error: not a text file: it holds a NUL byte at offset 8 [E202]\n"),
]


class BadDescriptions(unittest.TestCase):
    def test_each_case_gives_its_report_and_writes_nothing(self):
        for name, files, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as directory:
                for file_name, content in files.items():
                    mode = "wb" if isinstance(content, bytes) else "w"
                    with open(os.path.join(directory, file_name), mode) as f:
                        f.write(content)
                out = os.path.join(directory, "out")
                run = subprocess.run([sys.executable, IDLC, "--out", out, "case.idl"],
                                     cwd=directory, capture_output=True, text=True)
                self.assertEqual(run.stderr, expected)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stdout, "")
                self.assertFalse(os.path.exists(out), "wrote output despite the error")

    def test_a_description_that_cannot_be_read(self):
        with tempfile.TemporaryDirectory() as directory:
            run = subprocess.run([sys.executable, IDLC, "--list-outputs", "missing.idl"],
                                 cwd=directory, capture_output=True, text=True)
            self.assertEqual(run.stderr,
                             "idlc: error: cannot read missing.idl: No such file or directory "
                             "[E203]\n")
            self.assertEqual(run.returncode, 1)

    def test_an_output_that_cannot_be_written_is_a_usage_error(self):
        with tempfile.TemporaryDirectory() as directory:
            with open(os.path.join(directory, "case.idl"), "w") as f:
                f.write(module("interface Till {}\n"))
            with open(os.path.join(directory, "out"), "w") as f:
                f.write("a file where the output folder would go")
            run = subprocess.run([sys.executable, IDLC, "--out", "out", "case.idl"],
                                 cwd=directory, capture_output=True, text=True)
            self.assertEqual(run.returncode, 2)
            self.assertIn("idlc: cannot write", run.stderr)


if __name__ == "__main__":
    unittest.main()
