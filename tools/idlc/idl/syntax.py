"""Reading a description: its tokens and its syntax tree. Meaning is checked in semantics.py.

    file      = { import } module
    import    = "import" STRING ";"
    module    = "module" NAME "{" { setting | value | interface } "}"
    setting   = "namespace" QNAME ";" | "version" STRING ";" | "service" STRING NAME ";"
              | "trace" STRING ";" | "diagnostic" NUMBER ";"
    value     = "value" NAME "=" QNAME "in" STRING "codec" QNAME "in" STRING ";"
    interface = "interface" NAME "{" { method } "}"
    method    = TYPE NAME "(" [ TYPE NAME { "," TYPE NAME } ] ")" [ "=" NUMBER ] ";"
    QNAME     = NAME { "::" NAME }

Comments run from "//" to the end of the line.
"""

from . import errors


class Token:
    __slots__ = ("kind", "text", "line", "column")

    def __init__(self, kind, text, line, column):
        self.kind = kind  # "name", "string", "number", "punct" or "end"
        self.text = text  # for a string: its value, without the quotes
        self.line = line
        self.column = column

    def length(self):
        return len(self.text) + 2 if self.kind == "string" else len(self.text)

    def describe(self):
        if self.kind == "end":
            return "end of file"
        if self.kind == "string":
            return '"%s"' % self.text
        return "'%s'" % self.text


class Node:
    """Where a thing was written: its first token's place."""

    def __init__(self, source, token):
        self.source = source
        self.line = token.line
        self.column = token.column
        self.length = token.length()

    def error(self, code, message):
        return errors.IdlError(self.source, self.line, self.column, self.length, code, message)


class Name(Node):
    def __init__(self, source, token):
        super().__init__(source, token)
        self.text = token.text


class QualifiedName(Node):
    def __init__(self, source, token, parts):
        super().__init__(source, token)
        self.parts = parts
        self.text = "::".join(parts)
        self.length = len(self.text)


class Setting(Node):
    def __init__(self, source, token, key, value, extra=None):
        super().__init__(source, token)
        self.key = key
        self.value = value  # a Name, QualifiedName, string token or number token
        self.extra = extra  # "service": the interface it serves


class Value(Node):
    def __init__(self, source, name, cpp_type, header, codec, codec_header):
        super().__init__(source, name)
        self.name = name.text
        self.cpp_type = cpp_type
        self.header = header
        self.codec = codec
        self.codec_header = codec_header
        self.module = None  # set when the module is checked


class Argument:
    def __init__(self, type_name, name):
        self.type_name = type_name  # Name
        self.name = name  # Name
        self.type = None  # resolved


class Method(Node):
    def __init__(self, source, token, result, name, arguments, method_id):
        super().__init__(source, token)
        self.result_name = result  # Name ("void" for none)
        self.name = name  # Name
        self.arguments = arguments
        self.method_id = method_id  # the number token, or None
        self.id = None  # resolved
        self.result = None  # resolved; None for void


class Interface(Node):
    def __init__(self, source, token, name, methods):
        super().__init__(source, token)
        self.name = name  # Name
        self.methods = methods
        self.module = None


class Import(Node):
    def __init__(self, source, token, path):
        super().__init__(source, path)
        self.path = path.text
        self.module = None  # the imported module, once read


class File:
    def __init__(self, source, imports, module_token, name, settings, values, interfaces):
        self.source = source
        self.imports = imports
        self.module_token = module_token
        self.name = name  # Name
        self.settings = settings
        self.values = values
        self.interfaces = interfaces


_PUNCTUATION = ("::", "{", "}", "(", ")", ";", ",", "=")


def tokenize(source):
    text = source.text
    tokens = []
    line, column, i = 1, 1, 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == "\n":
            line, column, i = line + 1, 1, i + 1
            continue
        if c in " \t\r":
            i, column = i + 1, column + 1
            continue
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            column += end - i
            i = end
            continue
        start_column = column
        if c.isascii() and (c.isalpha() or c == "_"):
            j = i + 1
            while j < n and text[j].isascii() and (text[j].isalnum() or text[j] == "_"):
                j += 1
            tokens.append(Token("name", text[i:j], line, start_column))
        elif c.isascii() and c.isdigit() or (c == "-" and i + 1 < n and text[i + 1].isdigit()):
            j = i + 1
            while j < n and text[j].isascii() and (text[j].isalnum() or text[j] == "_"):
                j += 1
            word = text[i:j]
            if not (word.lstrip("-").isdigit()):
                raise errors.IdlError(source, line, start_column, j - i, errors.BAD_NUMBER,
                                      "'%s' is not a decimal number" % word)
            tokens.append(Token("number", word, line, start_column))
        elif c == '"':
            j = i + 1
            value = []
            while True:
                if j >= n or text[j] == "\n":
                    raise errors.IdlError(source, line, start_column, j - i,
                                          errors.UNTERMINATED_STRING,
                                          "the text has no closing '\"' on its line")
                if text[j] == "\\" and j + 1 < n and text[j + 1] in '"\\':
                    value.append(text[j + 1])
                    j += 2
                    continue
                if text[j] == '"':
                    break
                value.append(text[j])
                j += 1
            j += 1
            tokens.append(Token("string", "".join(value), line, start_column))
        else:
            for p in _PUNCTUATION:
                if text.startswith(p, i):
                    j = i + len(p)
                    tokens.append(Token("punct", p, line, start_column))
                    break
            else:
                shown = c if c.isprintable() else "\\x%02x" % ord(c) if ord(c) < 256 else \
                    "U+%04X" % ord(c)
                raise errors.IdlError(source, line, start_column, 1, errors.BAD_CHARACTER,
                                      "unexpected character '%s'" % shown)
        column += j - i
        i = j
    # The end is shown right after the last text, not on an empty line after it.
    content = text.rstrip(" \t\r\n")
    last_line = content.count("\n") + 1
    last_column = len(content) - (content.rfind("\n") + 1) + 1
    tokens.append(Token("end", "", last_line, last_column))
    return tokens


class Parser:
    def __init__(self, source):
        self.source = source
        self.tokens = tokenize(source)
        self.position = 0

    def peek(self):
        return self.tokens[self.position]

    def next(self):
        token = self.tokens[self.position]
        if token.kind != "end":
            self.position += 1
        return token

    def fail(self, token, expected):
        raise errors.IdlError(self.source, token.line, token.column, token.length(),
                              errors.SYNTAX, "expected %s, found %s" % (expected, token.describe()))

    def expect(self, text, expected=None):
        token = self.next()
        if token.kind not in ("punct", "name") or token.text != text:
            self.fail(token, expected or "'%s'" % text)
        return token

    def name(self, what):
        token = self.next()
        if token.kind != "name":
            self.fail(token, what)
        return Name(self.source, token)

    def string(self, what):
        token = self.next()
        if token.kind != "string":
            self.fail(token, what)
        return token

    def qualified_name(self, what):
        first = self.name(what)
        parts = [first.text]
        first_token = self.tokens[self.position - 1]
        while self.peek().kind == "punct" and self.peek().text == "::":
            self.next()
            parts.append(self.name("a name after '::'").text)
        return QualifiedName(self.source, first_token, parts)

    def parse(self):
        imports = []
        while self.peek().kind == "name" and self.peek().text == "import":
            token = self.next()
            path = self.string("the quoted path of the imported description")
            self.expect(";")
            imports.append(Import(self.source, token, path))
        module_token = self.peek()
        if module_token.kind != "name" or module_token.text != "module":
            self.fail(module_token, "'import' or 'module'")
        self.next()
        name = self.name("the module's name")
        self.expect("{")
        settings, values, interfaces = [], [], []
        while True:
            token = self.peek()
            if token.kind == "punct" and token.text == "}":
                self.next()
                break
            if token.kind != "name":
                self.fail(token, "a setting, 'value', 'interface' or '}'")
            if token.text == "interface":
                interfaces.append(self.interface())
            elif token.text == "value":
                values.append(self.value())
            elif token.text in ("namespace", "version", "service", "trace", "diagnostic"):
                settings.append(self.setting())
            else:
                self.fail(token, "a setting, 'value', 'interface' or '}'")
        end = self.next()
        if end.kind != "end":
            self.fail(end, "end of file after the module")
        return File(self.source, imports, module_token, name, settings, values, interfaces)

    def setting(self):
        token = self.next()
        key = token.text
        extra = None
        if key == "namespace":
            value = self.qualified_name("the module's C++ namespace")
        elif key == "diagnostic":
            value = self.next()
            if value.kind != "number":
                self.fail(value, "the diagnostic code (a number)")
        else:
            value = self.string("a quoted text")
            if key == "service":
                extra = self.name("the interface the service offers")
        self.expect(";")
        return Setting(self.source, token, key, value, extra)

    def value(self):
        self.next()
        name_token = self.peek()
        self.name("the value type's name")
        self.expect("=")
        cpp_type = self.qualified_name("the value type's C++ type")
        self.expect("in")
        header = self.string("the quoted header of the C++ type")
        self.expect("codec")
        codec = self.qualified_name("the codec's C++ class")
        self.expect("in")
        codec_header = self.string("the quoted header of the codec")
        self.expect(";")
        return Value(self.source, name_token, cpp_type, header, codec, codec_header)

    def interface(self):
        token = self.next()
        name = self.name("the interface's name")
        self.expect("{")
        methods = []
        while not (self.peek().kind == "punct" and self.peek().text == "}"):
            methods.append(self.method())
        self.next()
        return Interface(self.source, token, name, methods)

    def method(self):
        token = self.peek()
        result = self.name("a method (result type, name, arguments) or '}'")
        name = self.name("the method's name")
        self.expect("(")
        arguments = []
        if not (self.peek().kind == "punct" and self.peek().text == ")"):
            while True:
                type_name = self.name("an argument's type")
                arguments.append(Argument(type_name, self.name("the argument's name")))
                token_after = self.next()
                if token_after.kind == "punct" and token_after.text == ")":
                    break
                if not (token_after.kind == "punct" and token_after.text == ","):
                    self.fail(token_after, "',' or ')'")
        else:
            self.next()
        method_id = None
        if self.peek().kind == "punct" and self.peek().text == "=":
            self.next()
            method_id = self.next()
            if method_id.kind != "number":
                self.fail(method_id, "the method id (a number)")
        self.expect(";")
        return Method(self.source, token, result, name, arguments, method_id)


def parse(source):
    return Parser(source).parse()
