"""Random descriptions never crash idlc: every input, however mangled, gives either a module
(whose C++ is then written) or errors, each placed in its file with a known code.

libFuzzer drives the C++ decoders; idlc is Python, so this test is its fuzzer: mutations of good
descriptions and random bytes, from a fixed seed so that a failure repeats. IDLC_FUZZ_CASES and
IDLC_FUZZ_SEED run it longer or elsewhere (scripts/fuzz.sh does).
"""

import os
import random
import re
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

from idl import cpp, errors, semantics  # noqa: E402

ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
SEEDS = [os.path.join(ROOT, "interfaces", "datetime", "datetime.idl"),
         os.path.join(ROOT, "interfaces", "agenda", "agenda.idl")]
WORDS = ["module", "interface", "value", "import", "namespace", "version", "service", "trace",
         "diagnostic", "codec", "in", "void", "Int", "Byte", "String", "DateTime", "Dummy",
         "Agenda", "Entry", "{", "}", "(", ")", ";", ",", "=", "::", '"', "//", "\n", "0", "1",
         "2", "-1", "2147483648", "class", "request", '"datetime.idl"', "\0", "\xff", "\u00e9",
         "\t", "\r"]
REPORT = re.compile(r"^[^\n]+(:\d+:\d+)?: error: [^\n]+ \[E\d{3}\]$")
CODES = {value for name, value in vars(errors).items() if name.isupper()}


def mutate(rng, text):
    data = text
    for _ in range(rng.randint(1, 6)):
        kind = rng.randrange(5)
        at = rng.randint(0, len(data))
        if kind == 0 and data:  # delete a stretch
            data = data[:at] + data[at + rng.randint(1, 12):]
        elif kind == 1:  # insert a word of the language, or a stray character
            data = data[:at] + rng.choice(WORDS) + data[at:]
        elif kind == 2 and data:  # duplicate a stretch elsewhere
            start = rng.randrange(len(data))
            piece = data[start:start + rng.randint(1, 40)]
            data = data[:at] + piece + data[at:]
        elif kind == 3:  # replace one character by any
            data = data[:at] + chr(rng.randrange(0, 0x250)) + data[at + 1:]
        else:  # cut the tail
            data = data[:at]
    return data


class RandomDescriptions(unittest.TestCase):
    def test_no_input_crashes_the_compiler(self):
        cases = int(os.environ.get("IDLC_FUZZ_CASES", "1500"))
        rng = random.Random(int(os.environ.get("IDLC_FUZZ_SEED", "27")))
        seeds = []
        for path in SEEDS:
            with open(path, encoding="utf-8") as f:
                seeds.append(f.read())
        outcomes = {"module": 0, "errors": 0}
        with tempfile.TemporaryDirectory() as directory:
            with open(os.path.join(directory, "datetime.idl"), "w", encoding="utf-8") as f:
                f.write(seeds[0])
            path = os.path.join(directory, "case.idl")
            for number in range(cases):
                if rng.random() < 0.1:
                    data = bytes(rng.randrange(256) for _ in range(rng.randint(0, 200)))
                else:
                    data = mutate(rng, rng.choice(seeds)).encode("utf-8", "surrogatepass")
                with open(path, "wb") as f:
                    f.write(data)
                try:
                    module, _ = semantics.load(path, [directory], shown_name="case.idl")
                    cpp.generate(module, "case.idl")
                    outcomes["module"] += 1
                except errors.IdlErrors as e:
                    outcomes["errors"] += 1
                    self.assertTrue(e.errors, "case %d: errors without an error" % number)
                    for error in e.errors:
                        self.assertIn(error.code, CODES, "case %d" % number)
                        first = error.format().split("\n")[0]
                        self.assertRegex(first, REPORT, "case %d: %r" % (number, data[:200]))
                except Exception as e:  # noqa: BLE001 - that is the finding
                    self.fail("case %d crashed the compiler: %r on input %r" %
                              (number, e, data[:400]))
        # Both ends are reached: the mutations are not all fatal, nor all harmless.
        self.assertGreater(outcomes["module"], 0)
        self.assertGreater(outcomes["errors"], cases // 2)


if __name__ == "__main__":
    unittest.main()
