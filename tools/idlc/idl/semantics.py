"""What a description means: its imports read, its names and types resolved, its rules checked.

load() returns a Module, or raises IdlErrors with every error it found (a syntax error stops the
reading of its file; the checks of meaning go on past one another).
"""

import os
import re

from . import errors, syntax

# The primitives of the runtime, by their name in descriptions.
PRIMITIVES = ("Int", "Byte", "String")

# Ids 0 and 1 are the connect and release requests of every interface.
CONNECT_METHOD_ID = 0
RELEASE_METHOD_ID = 1
FIRST_METHOD_ID = 2
MAX_METHOD_ID = 2**31 - 1

CPP_KEYWORDS = frozenset("""
    alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
    char32_t class compl concept const consteval constexpr constinit const_cast continue
    co_await co_return co_yield decltype default delete do double dynamic_cast else enum explicit
    export extern false float for friend goto if inline int long mutable namespace new noexcept
    not not_eq nullptr operator or or_eq private protected public register reinterpret_cast
    requires return short signed sizeof static static_assert static_cast struct switch template
    this thread_local throw true try typedef typeid typename union unsigned using virtual void
    volatile wchar_t while xor xor_eq final override import module
    """.split())

# Members of every generated interface struct and proxy besides the interface's own methods.
RESERVED_METHOD_NAMES = frozenset((
    "Connect", "ConnectUsingBrokers", "RegisterServer", "RegisterServerUsingBrokers",
    "UnregisterServer", "GetObjectId", "IncreaseReferenceCount", "GetConnectionHandler",
    "ReleaseReferences", "brokers"))
# The names the generated proxy methods and stub use beside the arguments.
RESERVED_ARGUMENT_NAMES = frozenset(("request", "reply", "handler", "methodId", "result", "size"))
# Names every module's namespace holds whatever its interfaces are.
FIXED_CPP_NAMES = frozenset((
    "InterfaceBroker", "InterfaceBrokers", "MakeInterfaceBrokers", "RegistrationFactory",
    "BrokerOf", "moduleConnector", "kProtocolChecksum", "clientVersionText", "serverVersionText",
    "constants", "messages", "littleendian", "locks"))

_MODULE_NAME = re.compile(r"[a-z][a-z0-9]*\Z")
_TYPE_NAME = re.compile(r"[A-Z][A-Za-z0-9]*\Z")
_MEMBER_NAME = re.compile(r"[a-z][A-Za-z0-9]*\Z")
_SERVICE_NAME = re.compile(r"[A-Za-z0-9_.-]{1,64}\Z")
_VERSION = re.compile(r"[\x21-\x7e]{1,64}\Z")
_HEADER = re.compile(r"[A-Za-z0-9_./-]+\.(h|hh|hpp|hxx)\Z")

SETTINGS = ("namespace", "version", "service", "trace", "diagnostic")


class Primitive:
    def __init__(self, name):
        self.name = name
        self.kind = "primitive"


class ValueType:
    def __init__(self, value):
        self.name = value.name
        self.kind = "value"
        self.value = value


class InterfaceType:
    def __init__(self, interface):
        self.name = interface.name.text
        self.kind = "interface"
        self.interface = interface


class Module:
    """A checked description: the file's tree with its settings and types resolved."""

    def __init__(self, tree):
        self.tree = tree
        self.source = tree.source
        self.name = tree.name.text
        self.namespace = None  # list of names
        self.version = None
        self.service_name = None
        self.service_interface = None  # an Interface
        self.service_node = None  # where the service setting names it
        self.trace_tag = None
        self.diagnostic_code = None
        self.values = tree.values  # declared here
        self.visible_values = {}  # name -> Value, declared here or in an import
        self.interfaces = tree.interfaces
        self.imports = []  # Modules

    def interface(self, name):
        for interface in self.interfaces:
            if interface.name.text == name:
                return interface
        return None


def read_source(path, shown_name, at=None):
    """The file's text; E202 when it is not UTF-8 text, E203 when it cannot be read."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        error = errors.IdlError(None, 0, 0, 0, errors.UNREADABLE,
                                "cannot read %s: %s" % (shown_name, e.strerror or e))
        if at is not None:
            error = at.error(errors.UNREADABLE, "cannot read '%s': %s" % (shown_name, e.strerror))
        raise errors.IdlErrors([error])
    problem = None
    if b"\0" in data:
        problem = "it holds a NUL byte at offset %d" % data.index(b"\0")
    else:
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError as e:
            problem = "it is not UTF-8 (byte 0x%02x at offset %d)" % (data[e.start], e.start)
    if problem is None and text.startswith("\ufeff"):
        text = text[1:]
    if problem is not None:
        source = errors.Source(shown_name, "")
        raise errors.IdlErrors([errors.IdlError(source, 0, 0, 0, errors.NOT_TEXT,
                                                "not a text file: %s" % problem)])
    return errors.Source(shown_name, text)


class Loader:
    def __init__(self, import_dirs):
        self.import_dirs = list(import_dirs)
        self.loaded = {}  # real path -> Module
        self.loading = []  # real paths being read, for cycles
        self.files = []  # every file read, in order (the build's dependencies)

    def find(self, name, importer_dir):
        for directory in [importer_dir] + self.import_dirs:
            candidate = os.path.join(directory, name)
            if os.path.isfile(candidate):
                return candidate
        return None

    def load(self, path, shown_name=None, at=None):
        real = os.path.realpath(path)
        if real in self.loaded:
            return self.loaded[real]
        if real in self.loading:
            raise errors.IdlErrors([at.error(errors.IMPORT_CYCLE,
                                             "'%s' imports itself (through %d files)" %
                                             (at.path, len(self.loading)))])
        self.loading.append(real)
        self.files.append(path)
        source = read_source(path, shown_name or path, at)
        try:
            tree = syntax.parse(source)
        except errors.IdlError as e:
            raise errors.IdlErrors([e])
        module = Module(tree)
        for imp in tree.imports:
            found = self.find(imp.path, os.path.dirname(path))
            if found is None:
                raise errors.IdlErrors([imp.error(
                    errors.IMPORT_NOT_FOUND,
                    "imported description '%s' not found (looked beside this file%s)" %
                    (imp.path, " and in %d import directories" % len(self.import_dirs)
                     if self.import_dirs else ""))])
            module.imports.append(self.load(found, imp.path, imp))
        Checker(module).check()
        self.loading.pop()
        self.loaded[real] = module
        return module


def load(path, import_dirs=(), shown_name=None):
    """The checked Module of the description at `path`, and every file that was read."""
    loader = Loader(import_dirs)
    module = loader.load(path, shown_name)
    return module, loader.files


def _is_reserved_identifier(name):
    return name.startswith("__") or (name.startswith("_") and name[1:2].isupper()) or \
        "__" in name


class Checker:
    def __init__(self, module):
        self.module = module
        self.errors = []

    def error(self, node, code, message):
        self.errors.append(node.error(code, message))

    def check_identifier(self, node, text, what):
        if text in CPP_KEYWORDS:
            self.error(node, errors.CPP_KEYWORD, "%s '%s' is a C++ keyword" % (what, text))
            return False
        if _is_reserved_identifier(text):
            self.error(node, errors.CPP_KEYWORD,
                       "%s '%s' is an identifier C++ reserves for its implementation" %
                       (what, text))
            return False
        return True

    def check(self):
        m = self.module
        tree = m.tree
        if not _MODULE_NAME.match(m.name):
            self.error(tree.name, errors.BAD_NAME,
                       "the module's name '%s' must be lowercase letters and digits, starting "
                       "with a letter" % m.name)
        self.check_settings()
        self.check_values()
        self.check_interfaces()
        self.check_service()
        self.check_methods()
        self.check_generated_names()
        if self.errors:
            self.errors.sort(key=lambda e: (e.line, e.column))
            raise errors.IdlErrors(self.errors)

    def check_settings(self):
        m = self.module
        seen = {}
        for setting in m.tree.settings:
            if setting.key in seen:
                self.error(setting, errors.DUPLICATE_NAME,
                           "setting '%s' given twice (first on line %d)" %
                           (setting.key, seen[setting.key].line))
                continue
            seen[setting.key] = setting
            value = setting.value
            if setting.key == "namespace":
                ok = all(self.check_identifier(value, part, "namespace part") for part in
                         value.parts)
                if ok:
                    m.namespace = value.parts
            elif setting.key == "version":
                if not _VERSION.match(value.text):
                    self.error(_token_node(m.source, value), errors.BAD_SETTING,
                               "the version must be 1 to 64 printable characters without blanks")
                m.version = value.text
            elif setting.key == "service":
                if not _SERVICE_NAME.match(value.text):
                    self.error(_token_node(m.source, value), errors.BAD_SETTING,
                               "a service name is 1 to 64 letters, digits, '_', '.' or '-'")
                m.service_name = value.text
            elif setting.key == "trace":
                if not _VERSION.match(value.text):
                    self.error(_token_node(m.source, value), errors.BAD_SETTING,
                               "the trace tag must be 1 to 64 printable characters without "
                               "blanks")
                m.trace_tag = value.text
            elif setting.key == "diagnostic":
                number = int(value.text)
                if not 0 <= number <= 2**31 - 1:
                    self.error(_token_node(m.source, value), errors.BAD_SETTING,
                               "the diagnostic code must be between 0 and 2147483647")
                m.diagnostic_code = number
        for key in SETTINGS:
            if key not in seen:
                self.error(m.tree.name, errors.MISSING_SETTING,
                           "module '%s' has no '%s' setting" % (m.name, key))

    def check_values(self):
        m = self.module
        builtin = set(PRIMITIVES) | {"void"}
        for imported in m.imports:
            for name, value in imported.visible_values.items():
                m.visible_values.setdefault(name, value)
        for value in m.values:
            value.module = m
            if value.name in builtin:
                self.error(value, errors.DUPLICATE_NAME,
                           "'%s' is the name of a built-in type" % value.name)
                continue
            if not _TYPE_NAME.match(value.name):
                self.error(value, errors.BAD_NAME,
                           "a value type's name starts with an uppercase letter and holds "
                           "letters and digits only: '%s'" % value.name)
            if value.name in m.visible_values and m.visible_values[value.name] is not value:
                other = m.visible_values[value.name]
                self.error(value, errors.DUPLICATE_NAME,
                           "name '%s' used twice (first at %s:%d)" %
                           (value.name, other.source.name, other.line))
                continue
            for qname in (value.cpp_type, value.codec):
                for part in qname.parts:
                    self.check_identifier(qname, part, "name")
            for header in (value.header, value.codec_header):
                if not _HEADER.match(header.text) or header.text.startswith("/") or \
                        ".." in header.text.split("/"):
                    self.error(_token_node(m.source, header), errors.BAD_SETTING,
                               "'%s' is not a relative header path ending in .h or .hpp" %
                               header.text)
            m.visible_values[value.name] = value

    def check_interfaces(self):
        m = self.module
        builtin = set(PRIMITIVES) | {"void"}
        seen = {}
        self.duplicates = set()
        for interface in m.interfaces:
            interface.module = m
            name = interface.name
            if name.text in builtin:
                self.error(name, errors.DUPLICATE_NAME,
                           "'%s' is the name of a built-in type" % name.text)
            elif name.text in m.visible_values:
                other = m.visible_values[name.text]
                self.error(name, errors.DUPLICATE_NAME, "name '%s' used twice (first at %s:%d)" %
                           (name.text, other.source.name, other.line))
            elif name.text in seen:
                self.duplicates.add(interface)
                self.error(name, errors.DUPLICATE_NAME, "name '%s' used twice (first on line %d)"
                           % (name.text, seen[name.text].line))
            elif not _TYPE_NAME.match(name.text):
                self.error(name, errors.BAD_NAME,
                           "an interface's name starts with an uppercase letter and holds "
                           "letters and digits only: '%s'" % name.text)
            seen.setdefault(name.text, name)
        if not m.interfaces:
            self.error(m.tree.name, errors.MISSING_SETTING,
                       "module '%s' has no interface" % m.name)

    def check_service(self):
        m = self.module
        for setting in m.tree.settings:
            if setting.key == "service" and setting.extra is not None:
                interface = m.interface(setting.extra.text)
                if interface is None:
                    self.error(setting.extra, errors.UNKNOWN_TYPE,
                               "unknown interface '%s'" % setting.extra.text)
                elif m.service_interface is None:
                    m.service_interface = interface
                    m.service_node = setting.extra

    def resolve_type(self, name, allow_void):
        m = self.module
        if name.text == "void":
            if allow_void:
                return None
            self.error(name, errors.BAD_USE_OF_TYPE, "an argument cannot be 'void'")
            return None
        if name.text in PRIMITIVES:
            return Primitive(name.text)
        if name.text in m.visible_values:
            return ValueType(m.visible_values[name.text])
        interface = m.interface(name.text)
        if interface is not None:
            return InterfaceType(interface)
        self.error(name, errors.UNKNOWN_TYPE, "unknown type '%s'" % name.text)
        return None

    def check_methods(self):
        for interface in self.module.interfaces:
            names = {}
            ids = {}
            previous = FIRST_METHOD_ID - 1
            for method in interface.methods:
                method.result = self.resolve_type(method.result_name, True)
                well_formed = self.check_member_name(method.name, "method")
                if method.name.text in names:
                    self.error(method.name, errors.DUPLICATE_NAME,
                               "name '%s' used twice in interface '%s' (first on line %d)" %
                               (method.name.text, interface.name.text,
                                names[method.name.text].line))
                else:
                    names[method.name.text] = method.name
                if well_formed and method.name.text in RESERVED_METHOD_NAMES:
                    self.error(method.name, errors.GENERATED_NAME_COLLISION,
                               "method '%s' would collide with a member of the generated "
                               "interface or proxy" % method.name.text)
                self.check_method_id(interface, method, ids, previous)
                if method.id is not None:
                    previous = method.id
                arguments = {}
                for argument in method.arguments:
                    argument.type = self.resolve_type(argument.type_name, False)
                    well_formed = self.check_member_name(argument.name, "argument")
                    if argument.name.text in arguments:
                        self.error(argument.name, errors.DUPLICATE_NAME,
                                   "name '%s' used twice in method '%s'" %
                                   (argument.name.text, method.name.text))
                    arguments[argument.name.text] = argument
                    if well_formed and argument.name.text in RESERVED_ARGUMENT_NAMES:
                        self.error(argument.name, errors.GENERATED_NAME_COLLISION,
                                   "argument '%s' would collide with a name of the generated "
                                   "proxy or stub" % argument.name.text)

    def check_member_name(self, name, what):
        """Whether the name is well formed; reports it when not."""
        if not self.check_identifier(name, name.text, what):
            return False
        if not _MEMBER_NAME.match(name.text):
            self.error(name, errors.BAD_NAME,
                       "a %s's name starts with a lowercase letter and holds letters and "
                       "digits only: '%s'" % (what, name.text))
            return False
        return True

    def check_method_id(self, interface, method, ids, previous):
        if method.method_id is not None:
            token = method.method_id
            node = _token_node(self.module.source, token)
            number = int(token.text)
            if number in (CONNECT_METHOD_ID, RELEASE_METHOD_ID):
                self.error(node, errors.RESERVED_METHOD_ID,
                           "method id %d is reserved for the %s request" %
                           (number, "connect" if number == 0 else "release"))
                return
            if not FIRST_METHOD_ID <= number <= MAX_METHOD_ID:
                self.error(node, errors.BAD_SETTING,
                           "a method id is between 2 and 2147483647, not %s" % token.text)
                return
        else:
            node = method.name
            number = previous + 1
            if number > MAX_METHOD_ID:
                self.error(node, errors.BAD_SETTING, "the next method id is past 2147483647")
                return
        if number in ids:
            self.error(node, errors.REPEATED_METHOD_ID,
                       "method id %d of '%s' is already that of '%s' in interface '%s'" %
                       (number, method.name.text, ids[number].name.text, interface.name.text))
            method.id = number
            return
        ids[number] = method
        method.id = number

    def check_generated_names(self):
        """Two things of the description that would give one C++ name or one file name."""
        m = self.module
        cpp_names = {name: None for name in FIXED_CPP_NAMES}
        file_names = {name: None for name in _fixed_files(m.name)}
        for interface in m.interfaces:
            if interface in self.duplicates:
                continue
            x = interface.name.text
            mine = ["I" + x, x + "Proxy", x + "Stub", x + "Marshaller"]
            if interface is m.service_interface:
                mine.append("I" + x + "Connector")
            for cpp in mine:
                if cpp in cpp_names:
                    self.error(interface.name, errors.GENERATED_NAME_COLLISION,
                               "interface '%s' would generate the C++ name '%s', which %s" %
                               (x, cpp, "the generated code uses already" if
                                cpp_names[cpp] is None else
                                "interface '%s' generates too" % cpp_names[cpp]))
                cpp_names.setdefault(cpp, x)
            for file_name in interface_files(x):
                if file_name in file_names:
                    self.error(interface.name, errors.GENERATED_NAME_COLLISION,
                               "interface '%s' would generate the file '%s', which %s" %
                               (x, file_name, "the module writes already" if
                                file_names[file_name] is None else
                                "interface '%s' writes too" % file_names[file_name]))
                file_names.setdefault(file_name, x)
        if m.namespace is None:
            return
        for value in m.values:
            parts = value.cpp_type.parts
            if parts[:-1] == m.namespace and parts[-1] in cpp_names:
                self.error(value.cpp_type, errors.GENERATED_NAME_COLLISION,
                           "value type '%s' is named like the generated '%s'" %
                           (value.name, value.cpp_type.text))


def interface_files(name):
    return ["i%s.hpp" % name.lower(), "%smarshaller.hpp" % name.lower()]


def _fixed_files(module_name):
    return ["export.hpp", "interfacebrokers.hpp", "interfaces.hpp"]


def _token_node(source, token):
    return syntax.Node(source, token)
