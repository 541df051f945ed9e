"""Diagnostics of the interface compiler: one error, with where it is and a stable code.

Every error the compiler reports is an IdlError. Its text is the one a user sees:

    clock.idl:4:13: error: unknown type 'Strng' [E102]
        String name(Strng text);
                    ^~~~~

The codes are part of the tool's interface (scripts and tests match them); a code is never
reused for another kind of error.
"""

# The codes, by kind. Syntax errors are E0xx, errors of meaning E1xx, errors of files E2xx,
# changes that break a peer (the compatibility check) C3xx.
SYNTAX = "E001"
UNTERMINATED_STRING = "E002"
BAD_CHARACTER = "E003"
BAD_NUMBER = "E004"
UNKNOWN_TYPE = "E101"
DUPLICATE_NAME = "E102"
RESERVED_METHOD_ID = "E103"
REPEATED_METHOD_ID = "E104"
CPP_KEYWORD = "E105"
GENERATED_NAME_COLLISION = "E106"
MISSING_SETTING = "E107"
BAD_SETTING = "E108"
BAD_NAME = "E109"
BAD_USE_OF_TYPE = "E110"
IMPORT_NOT_FOUND = "E201"
NOT_TEXT = "E202"
UNREADABLE = "E203"
IMPORT_CYCLE = "E204"


class Source:
    """A description's text with its name, for placing errors."""

    def __init__(self, name, text):
        self.name = name
        self.text = text
        self.lines = text.split("\n")

    def line(self, number):
        if 1 <= number <= len(self.lines):
            return self.lines[number - 1].rstrip("\r")
        return ""


class IdlError(Exception):
    """One error at a place in a description (or in no description, line 0)."""

    def __init__(self, source, line, column, length, code, message):
        super().__init__(message)
        self.source = source
        self.line = line
        self.column = column
        self.length = max(1, length)
        self.code = code
        self.message = message

    def format(self):
        name = self.source.name if self.source is not None else "idlc"
        if self.line <= 0:
            return "%s: error: %s [%s]" % (name, self.message, self.code)
        head = "%s:%d:%d: error: %s [%s]" % (name, self.line, self.column, self.message, self.code)
        text = self.source.line(self.line)
        # Tabs are kept in the marker's indentation, so that it lines up under the text.
        indent = "".join(c if c == "\t" else " " for c in text[: self.column - 1])
        width = max(1, min(self.length, len(text) - (self.column - 1)))
        marker = indent + "^" + "~" * (width - 1)
        return "%s\n    %s\n    %s" % (head, text, marker)


class IdlErrors(Exception):
    """Every error found in one run, in the order of their places."""

    def __init__(self, errors):
        super().__init__("%d errors" % len(errors))
        self.errors = errors

    def format(self):
        return "\n".join(e.format() for e in self.errors)
