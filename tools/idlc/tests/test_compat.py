"""The compatibility check: every change that breaks a peer built from the old description is
listed with its code, and any of them makes the exit status 1; the changes a peer does not
notice give nothing."""

import os
import subprocess
import sys
import tempfile
import unittest

IDLC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "idlc.py")

DATES = """\
module dates {
  namespace acme::dates; version "1"; service "DATES" Cal; trace "D"; diagnostic 1;
  value Day = acme::Day in "acme/day.hpp" codec acme::DayCodec in "acme/daycodec.hpp";
  value Moment = acme::Moment in "acme/moment.hpp" codec acme::MomentCodec in "acme/mc.hpp";
  interface Cal {}
}
"""

OLD = """\
import "dates.idl";
module shop {
  namespace acme::shop; version "1.0"; service "SHOP" Till; trace "SHOP"; diagnostic 7;
  interface Till {
    Int total(Int amount, Byte kind);
    String label(Day day);
    Receipt receipt();
  }
  interface Receipt {
    Int number();
  }
}
"""


def changed(*replacements):
    text = OLD
    for before, after in replacements:
        assert before in text, before
        text = text.replace(before, after)
    return text


# (name, new description, expected standard error: the lines of the changes, without the
# closing summary)
CASES = [
    ("nothing changed", OLD, ""),
    ("a method added", changed(("    Receipt receipt();\n",
                                "    Receipt receipt();\n    void reset();\n")), ""),
    ("an interface added", changed(("  interface Receipt {", "  interface Bag {}\n  interface Receipt {")),
     ""),
    ("a method renamed, its id kept", changed(("Receipt receipt();", "Receipt lastReceipt() = 4;")),
     ""),
    ("an argument renamed", changed(("Int amount", "Int cents")), ""),
    ("the namespace, trace tag and diagnostic code", changed(
        ("acme::shop", "acme::store"), ('trace "SHOP"', 'trace "STORE"'),
        ("diagnostic 7", "diagnostic 8")), ""),
    ("the version",
     changed(('version "1.0"', 'version "1.1"')),
     "new.idl:2:8: error: the module's version changed from '1.0' to '1.1' [C301]\n"
     "    module shop {\n           ^~~~\n"),
    ("the service name",
     changed(('service "SHOP"', 'service "STORE"')),
     "new.idl:2:8: error: the module's service name changed from 'SHOP' to 'STORE' [C301]\n"
     "    module shop {\n           ^~~~\n"),
    ("the service's interface",
     changed(('service "SHOP" Till', 'service "SHOP" Receipt')),
     "new.idl:3:55: error: the service now offers interface 'Receipt', not 'Till' [C302]\n"
     '      namespace acme::shop; version "1.0"; service "SHOP" Receipt; trace "SHOP"; '
     "diagnostic 7;\n"
     + " " * 58 + "^~~~~~~\n"),
    ("an interface removed",
     changed(("    Receipt receipt();\n", ""), ("  interface Receipt {\n    Int number();\n  }\n",
                                                 "")),
     "old.idl:7:13: error: method 'receipt' (id 4) of interface 'Till' was removed [C304]\n"
     "        Receipt receipt();\n                ^~~~~~~\n"
     "old.idl:9:13: error: interface 'Receipt' was removed [C303]\n"
     "      interface Receipt {\n                ^~~~~~~\n"),
    ("a method renumbered",
     changed(("String label(Day day);", "String label(Day day) = 9;")),
     "new.idl:6:12: error: method 'label' (id 3) of interface 'Till' now has id 9 [C305]\n"
     "        String label(Day day) = 9;\n               ^~~~~\n"
     # Its id is where the next method's comes from.
     "new.idl:7:13: error: method 'receipt' (id 4) of interface 'Till' now has id 10 [C305]\n"
     "        Receipt receipt();\n                ^~~~~~~\n"),
    ("an argument's type",
     changed(("Byte kind", "Int kind")),
     "new.idl:5:9: error: method 'total' (id 2) of interface 'Till' takes (Int, Int) now, not "
     "(Int, Byte) [C306]\n        Int total(Int amount, Int kind);\n            ^~~~~\n"),
    ("an argument added",
     changed(("Byte kind)", "Byte kind, Int more)")),
     "new.idl:5:9: error: method 'total' (id 2) of interface 'Till' takes (Int, Byte, Int) now, "
     "not (Int, Byte) [C306]\n        Int total(Int amount, Byte kind, Int more);\n"
     "            ^~~~~\n"),
    ("a result's type",
     changed(("Int number();", "String number();")),
     "new.idl:10:5: error: method 'number' (id 2) of interface 'Receipt' returns String now, not "
     "Int [C307]\n        String number();\n        ^~~~~~\n"),
    ("a value type's codec",
     None,
     "new.idl:6:12: error: method 'label' (id 3) of interface 'Till' carries value type 'Day', now "
     "acme::Day with codec acme::OtherDayCodec, not acme::Day with codec acme::DayCodec [C308]\n"
     "        String label(Day day);\n               ^~~~~\n"),
    ("a value type replaced by another",
     changed(("String label(Day day);", "String label(Moment day);")),
     "new.idl:6:12: error: method 'label' (id 3) of interface 'Till' takes (Moment) now, not "
     "(Day) [C306]\n        String label(Moment day);\n               ^~~~~\n"),
]


class Compatibility(unittest.TestCase):
    def test_each_change(self):
        for name, new, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as directory:
                os.makedirs(os.path.join(directory, "old"))
                os.makedirs(os.path.join(directory, "new"))
                with open(os.path.join(directory, "old", "dates.idl"), "w") as f:
                    f.write(DATES)
                with open(os.path.join(directory, "new", "dates.idl"), "w") as f:
                    f.write(DATES if new is not None else
                            DATES.replace("acme::DayCodec", "acme::OtherDayCodec"))
                with open(os.path.join(directory, "old", "old.idl"), "w") as f:
                    f.write(OLD)
                with open(os.path.join(directory, "new", "new.idl"), "w") as f:
                    f.write(new if new is not None else OLD)
                run = subprocess.run([sys.executable, IDLC, "--check-compat", "old.idl",
                                      "../new/new.idl"], cwd=os.path.join(directory, "old"),
                                     capture_output=True, text=True)
                lines = run.stderr.replace("../new/new.idl", "new.idl")
                if expected:
                    count = expected.count(" error: ")
                    expected += "idlc: %d change%s that break%s a peer built from old.idl\n" % (
                        count, "" if count == 1 else "s", "s" if count == 1 else "")
                self.assertEqual(lines, expected)
                self.assertEqual(run.returncode, 1 if expected else 0)

    def test_an_error_in_either_description_is_reported_as_such(self):
        with tempfile.TemporaryDirectory() as directory:
            with open(os.path.join(directory, "dates.idl"), "w") as f:
                f.write(DATES)
            with open(os.path.join(directory, "old.idl"), "w") as f:
                f.write(OLD)
            with open(os.path.join(directory, "new.idl"), "w") as f:
                f.write(changed(("Int number();", "Int number()")))
            run = subprocess.run([sys.executable, IDLC, "--check-compat", "old.idl", "new.idl"],
                                 cwd=directory, capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertIn("new.idl:11:3: error: expected ';', found '}' [E001]", run.stderr)


if __name__ == "__main__":
    unittest.main()
