"""The C++ a checked module becomes: its public headers and its sources.

generate() returns {relative path: text}; public headers go under "include/<module>/", the
sources and private headers under "src/". Same module, same bytes: nothing here depends on the
time, the machine or the order of a dict the description did not order.
"""

from . import canonical

COLUMNS = 100
# The longest function body the project's clang-tidy lets through (readability-function-size):
# a stub's Receive longer than that, one case for each request of a wide interface, says so.
FUNCTION_LINES = 60
VORQ = "::kov::proglibs::vorq"


def upper_first(name):
    return name[:1].upper() + name[1:]


def lower_first(name):
    return name[:1].lower() + name[1:]


def wrap(head, items, tail, indent=0, one_per_line=False):
    """`head` then `items` joined by commas then `tail`, on one line if it fits in 100 columns,
    else broken as clang-format breaks it: aligned after the opening parenthesis, or when even
    that does not fit, on the next lines indented by four."""
    pad = " " * indent
    one = pad + head + ", ".join(items) + tail
    if len(one) <= COLUMNS or not items:
        return one
    lines = _fill(pad + head, items, tail, " " * (indent + len(head)), one_per_line)
    if all(len(line) <= COLUMNS for line in lines):
        return "\n".join(lines)
    inner = " " * (indent + 4)
    return pad + head.rstrip() + "\n" + "\n".join(_fill(inner, items, tail, inner))


def assign(declaration, head, items, tail, indent):
    """`declaration` = a call, broken as clang-format breaks it: after the "=" when the call
    then fits on the next line, else within the call."""
    one = " " * indent + declaration + head + ", ".join(items) + tail
    if len(one) <= COLUMNS:
        return one
    call = " " * (indent + 4) + head + ", ".join(items) + tail
    if len(call) <= COLUMNS:
        return " " * indent + declaration.rstrip() + "\n" + call
    return wrap(declaration + head, items, tail, indent)


def wrap_sum(head, terms, tail, indent=0):
    """`head` then the terms joined by " + " then `tail`, broken after a "+" where a line would
    be too long, the continuation aligned with the first term."""
    pad = " " * indent
    lines = []
    current = pad + head
    for i, term in enumerate(terms):
        piece = term + (" +" if i + 1 < len(terms) else tail)
        candidate = current + ("" if current == pad + head else " ") + piece
        if len(candidate) > COLUMNS and current != pad + head:
            lines.append(current)
            current = " " * (indent + len(head)) + piece
        else:
            current = candidate
    lines.append(current)
    return "\n".join(lines)


def _fill(first, items, tail, continuation, one_per_line=False):
    lines = []
    current = first
    for i, item in enumerate(items):
        piece = item + ("," if i + 1 < len(items) else tail)
        if current in (first, continuation) and current.strip() == "" or current == first:
            candidate = current + piece
        else:
            candidate = current + " " + piece
        if (len(candidate) > COLUMNS or one_per_line) and current not in (first, continuation):
            lines.append(current)
            current = continuation + piece
        else:
            current = candidate
    lines.append(current)
    return lines


class Type:
    """How one description type is spelled and carried in the generated C++."""

    def __init__(self, module, type_):
        self.type = type_
        self.kind = type_.kind
        if type_.kind == "primitive":
            self.cpp = {"Int": "int", "Byte": "std::uint8_t", "String": "std::string"}[type_.name]
            # Sources alias the runtime's namespace as vorq.
            self.codec = "vorq::" + type_.name + "Marshaller"
            self.parameter = "const std::string&" if type_.name == "String" else self.cpp
        elif type_.kind == "value":
            value = type_.value
            self.cpp = qualify(module, value.cpp_type.text)
            self.codec = qualify(module, value.codec.text)
            self.parameter = "const %s&" % self.cpp
            # A codec of the module's own gets its brokers; one from another module has a record
            # of another type, and a value has no objects for a broker to make.
            self.own = value.module is module
        else:
            name = type_.interface.name.text
            self.cpp = "std::shared_ptr<I%s>" % name
            self.codec = name + "Marshaller"
            self.parameter = self.cpp

    def is_string(self):
        return self.kind == "primitive" and self.type.name == "String"

    def size(self, expression):
        if self.kind == "primitive":
            if self.type.name == "String":
                return "messages::StringSize(%s)" % expression
            return "%s::SizeOf(%s)" % (self.codec, expression)
        return "%s::SizeOf(%s)" % (self.codec, expression)

    def fixed_size(self):
        """The encoded size when it does not depend on the value, else None."""
        if self.kind == "primitive":
            return {"Int": 4, "Byte": 1}.get(self.type.name)
        if self.kind == "interface":
            return 4
        return None

    def encode(self, stream, expression, handler, brokers, indent):
        """The statement that appends `expression` to `stream`."""
        if self.kind == "primitive" and self.type.name == "String":
            return wrap("messages::WriteString(", [stream, expression], ");", indent)
        arguments = [stream, expression, handler]
        if self.kind != "primitive":
            arguments.append(brokers if self.kind == "interface" or self.own else "nullptr")
        return wrap("%s::Encode(" % self.codec, arguments, ");", indent)

    def decode(self, declaration, stream, handler, brokers, indent):
        """The statement `declaration` = the value read from `stream`."""
        arguments = [stream, handler]
        if self.kind != "primitive":
            arguments.append(brokers if self.kind == "interface" or self.own else "nullptr")
        return assign(declaration, "%s::Decode(" % self.codec, arguments, ");", indent)


def qualify(module, text):
    """A C++ name as the generated code spells it: relative inside the module's namespace."""
    prefix = "::".join(module.namespace) + "::"
    if text.startswith(prefix):
        return text[len(prefix):]
    return "::" + text


class Generator:
    def __init__(self, module, description_name):
        self.m = module
        self.description = description_name
        self.ns = "::".join(module.namespace)
        self.name = module.name
        self.macro = module.name.upper()
        self.api = self.macro + "_API"
        self.service = module.service_interface
        self.files = {}

    def banner(self):
        return "// Generated by idlc from %s; edit the description, not this file.\n" % \
            self.description

    def add(self, path, text):
        self.files[path] = text

    def generate(self):
        inc = "include/%s/" % self.name
        self.add(inc + "export.hpp", self.export_header())
        for interface in self.m.interfaces:
            lower = interface.name.text.lower()
            self.add(inc + "i%s.hpp" % lower, self.interface_header(interface))
            self.add(inc + "%smarshaller.hpp" % lower, self.marshaller_header(interface))
        self.add(inc + "interfacebrokers.hpp", self.brokers_header())
        self.add(inc + "interfaces.hpp", self.umbrella_header())
        self.add("src/constants.hpp", self.constants_header())
        self.add("src/diagnostics.hpp", self.diagnostics_header())
        self.add("src/littleendian.hpp", self.banner() + LITTLE_ENDIAN.replace("@NS@", self.ns))
        self.add("src/messages.hpp", self.messages_header())
        self.add("src/locks.hpp", self.locks_header())
        self.add("src/%sproxy.hpp" % self.name, self.proxy_header())
        self.add("src/%sproxy.cpp" % self.name, self.proxy_source())
        self.add("src/%sstub.hpp" % self.name, self.stub_header())
        self.add("src/%sstub.cpp" % self.name, self.stub_source())
        self.add("src/%sbrokers.hpp" % self.name, self.brokers_private_header())
        self.add("src/%sbrokers.cpp" % self.name, self.brokers_source())
        self.add("src/%sreferences.cpp" % self.name, self.references_source())
        self.add("src/%sconnector.hpp" % self.name, self.connector_header())
        self.add("src/%sconnector.cpp" % self.name, self.connector_source())
        return self.files

    # Helpers

    def include(self, header):
        return '#include "%s/%s"' % (self.name, header)

    def types_of(self, interface):
        types = []
        for method in interface.methods:
            for t in [method.result] + [a.type for a in method.arguments]:
                if t is not None:
                    types.append(Type(self.m, t))
        return types

    def std_includes(self, types, extra=()):
        wanted = set(extra)
        for t in types:
            if t.kind == "primitive" and t.type.name == "Byte":
                wanted.add("cstdint")
            if t.kind == "primitive" and t.type.name == "String":
                wanted.add("string")
        return ["#include <%s>" % h for h in sorted(wanted)]

    def value_headers(self, types, codec):
        headers = set()
        for t in types:
            if t.kind == "value":
                headers.add(t.type.value.codec_header.text if codec else
                            t.type.value.header.text)
        return headers

    def referenced_interfaces(self, interface):
        names = []
        for t in self.types_of(interface):
            if t.kind == "interface" and t.type.interface is not interface:
                if t.type.interface.name.text not in names:
                    names.append(t.type.interface.name.text)
        return names

    def signature(self, method, qualified_class=None, indent=2, virtual=False, suffix=""):
        result = Type(self.m, method.result).cpp if method.result is not None else "void"
        parameters = ["%s %s" % (Type(self.m, a.type).parameter, a.name.text) for a in
                      method.arguments]
        prefix = "virtual " if virtual else ""
        name = method.name.text if qualified_class is None else "%s::%s" % (
            qualified_class, method.name.text)
        return wrap("%s%s %s(" % (prefix, result, name), parameters, ")" + suffix, indent)

    # Public headers

    def export_header(self):
        b = self.macro + "_BUILDING"
        return self.banner() + f"""#pragma once

// {self.api} marks what the {self.name} library exports; everything else is hidden.
#if defined(_WIN32)
#if defined({b})
#define {self.api} __declspec(dllexport)
#else
#define {self.api} __declspec(dllimport)
#endif
#else
#define {self.api} __attribute__((visibility("default")))
#endif
"""

    def interface_header(self, interface):
        x = interface.name.text
        types = self.types_of(interface)
        out = [self.banner() + "#pragma once\n"]
        out.append("\n".join(self.std_includes(types, ["memory"])) + "\n")
        quoted = sorted(self.value_headers(types, False) | {"%s/export.hpp" % self.name})
        out.append("\n".join('#include "%s"' % h for h in quoted) + "\n")
        out.append("namespace %s {\n" % self.ns)
        forward = ["struct InterfaceBrokers;"] + ["struct I%s;" % n for n in
                                                  self.referenced_interfaces(interface)]
        out.append("\n".join(forward) + "\n")
        lines = []
        if interface is self.service:
            lines.append("// The remote interface %s, which the module's service offers. A client holds "
                         "the\n// server's object through a proxy that it gets from Connect; a server "
                         "program derives its\n// implementation from I%s and registers it." % (x, x))
        else:
            lines.append("// The remote interface %s. A client holds such objects through proxies "
                         "that the server's\n// methods hand it; the objects themselves live in the "
                         "server program." % x)
        lines.append("struct I%s {" % x)
        for method in interface.methods:
            lines.append(self.signature(method, virtual=True, suffix=" = 0;"))
        lines.append("  virtual ~I%s() = default;" % x)
        if interface is self.service:
            lines.append(f"""
  // Connects to the module's service with a fresh default brokers record.
  {self.api} static std::shared_ptr<I{x}> Connect();
  // Connects with the caller's brokers record; its broker makes every proxy of the connection.
""" + wrap(f"{self.api} static std::shared_ptr<I{x}> ConnectUsingBrokers(",
           ["std::shared_ptr<InterfaceBrokers> brokers"], ");", 2) + f"""

 protected:
  // Protected, so that only an implementation (a class derived from I{x}) can offer itself
  // as the service or withdraw it.
""" + wrap(f"{self.api} static void RegisterServer(", [f"std::shared_ptr<I{x}> instance"], ");", 2)
                + "\n" + wrap(f"{self.api} static void RegisterServerUsingBrokers(",
                              [f"std::shared_ptr<I{x}> instance",
                               "std::shared_ptr<InterfaceBrokers> brokers"], ");", 2) + f"""
  {self.api} static void UnregisterServer();""")
        lines.append("};\n")
        out.append("\n".join(lines))
        out.append("}  // namespace %s\n" % self.ns)
        return "\n".join(out)

    def marshaller_header(self, interface):
        x = interface.name.text
        lower = x.lower()
        return self.banner() + f"""#pragma once

#include <memory>

{self.include("export.hpp")}
{self.include("i%s.hpp" % lower)}
#include "vorq/bytestream.hpp"
#include "vorq/connectionhandler.hpp"

namespace {self.ns} {{

struct InterfaceBrokers;

// A reference to an I{x} object as it travels in a message: the 4-byte object id of the
// object's stub on the server end. The server end sends its own implementations and gets them
// back; the client end sends and receives proxies.
class {self.api} {x}Marshaller {{
 public:
  // Always 4; the reference is not looked at, so a message can be sized before any stub exists.
  static int SizeOf(std::shared_ptr<I{x}> value);
  // Throws std::invalid_argument, writing nothing, for an empty reference, and on the client
  // end for a reference that is not a proxy (it has no object id to send).
  static void Encode(std::shared_ptr<{VORQ}::ByteStream> stream,
                     std::shared_ptr<I{x}> value,
                     std::shared_ptr<{VORQ}::ConnectionHandler> handler,
                     std::shared_ptr<InterfaceBrokers> brokers);
  // Empty, after a fatal diagnostic, when the id names nothing usable on this connection.
  static std::shared_ptr<I{x}> Decode(
      std::shared_ptr<{VORQ}::ByteStream> stream,
      std::shared_ptr<{VORQ}::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers);
}};

}}  // namespace {self.ns}
"""

    def brokers_header(self):
        includes = "\n".join([self.include("export.hpp")] + [
            self.include("i%s.hpp" % i.name.text.lower()) for i in self.m.interfaces])
        operations = []
        for interface in self.m.interfaces:
            x = interface.name.text
            operations.append(f"""  // A new client-side proxy for `objectId` on `handler`.
  virtual std::shared_ptr<{VORQ}::IProxy> make{x}Proxy(
      int objectId, std::shared_ptr<{VORQ}::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers);
  // A new server-side stub serving `instance` under `objectId` on `handler`.
  virtual std::shared_ptr<{VORQ}::IStub> make{x}Stub(
      void* instancePointer, int objectId,
      std::shared_ptr<{VORQ}::ConnectionHandler> handler,
""" + wrap("", ["std::shared_ptr<InterfaceBrokers> brokers",
                "std::shared_ptr<I%s> instance" % x], ");", 6) + f"""
  // The implementation behind `stub`; empty when `stub` is empty or not one of the module's.
  virtual std::shared_ptr<I{x}> get{x}Instance(
      std::shared_ptr<{VORQ}::IStub> stub);""")
        return self.banner() + f"""#pragma once

#include <memory>

{includes}
#include "vorq/connectionhandler.hpp"
#include "vorq/objects.hpp"

namespace {self.ns} {{

// The factory of the module's proxies, stubs and decoded instances. A program may derive from it
// and override any of its operations; every connection that uses a record holding such a
// broker then gets its objects from the overrides. The default keeps no state.
class {self.api} InterfaceBroker {{
 public:
  InterfaceBroker();
  virtual ~InterfaceBroker();
  InterfaceBroker(const InterfaceBroker&) = delete;
  InterfaceBroker& operator=(const InterfaceBroker&) = delete;

""" + "\n".join(operations) + f"""
}};

// Carries the broker to everything that makes proxies and stubs. Always held by shared pointer;
// the broker is looked up at each use, so it must be set before the record is handed on.
struct InterfaceBrokers {{
  std::unique_ptr<InterfaceBroker> broker;
}};

// A new record holding a new default broker.
{self.api} std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers();

}}  // namespace {self.ns}
"""

    def umbrella_header(self):
        headers = []
        for interface in self.m.interfaces:
            lower = interface.name.text.lower()
            headers += ["i%s.hpp" % lower, "%smarshaller.hpp" % lower]
        headers.append("interfacebrokers.hpp")
        return self.banner() + "#pragma once\n\n// The interfaces of the %s module, " \
            "their reference codecs and brokers, in one include.\n\n" % self.name + \
            "\n".join(self.include(h) for h in sorted(headers)) + "\n"

    # Private headers

    def constants_header(self):
        names = "\n".join('inline constexpr const char k%sInterfaceName[] = "%s";' % (
            i.name.text, i.name.text) for i in self.m.interfaces)
        m = self.m
        return self.banner() + f"""#pragma once

// The module's fixed names and numbers, defined once for the whole library.

namespace {self.ns}::constants {{

// The one entry of the module-name list given at connect and registration.
inline constexpr const char kModuleName[] = "{m.name}";
// The service clients connect to, and the module tag of every trace and diagnostic.
inline constexpr const char kServiceName[] = "{m.service_name}";
inline constexpr const char kTraceTag[] = "{m.trace_tag}";
// The interfaces' names, as the runtime's tables of stubs know them.
{names}
// The module's wire version: what a client and a server compare at connect. It changes with the
// protocol only, not with the version of a build.
inline constexpr const char kModuleVersion[] = "{m.version}";
// The code of every fatal diagnostic the module reports.
inline constexpr int kDiagnosticCode = {m.diagnostic_code};
// The trace level of the entry-point traces.
inline constexpr int kTraceLevel = 2;

}}  // namespace {self.ns}::constants
"""

    def diagnostics_header(self):
        ns = "::" + self.ns + "::constants"
        macro = self.macro
        lower = self.name

        trace = [
            "#define %s_TRACE(function)" % macro,
            "  do {",
            "    if (trace_enabled(%s::kTraceLevel) != 0) {" % ns,
            '      vex_message %s_trace_message_ = vex_trc_msg("");' % lower,
            "      vex_trc_log(__FILE__, __LINE__, (function), %s::kTraceTag," % ns,
            "                  %s_trace_message_);" % lower,
            "    }",
        ]
        fatal = [
            "#define %s_FATAL(function, text)" % macro,
            "  do {",
            "    vex_message %s_fatal_message_ =" % lower,
            "        vex_sds_fatal(1, %s::kDiagnosticCode, (text));" % ns,
            "    vex_sds_log(__FILE__, __LINE__, (function), %s::kTraceTag," % ns,
            "                %s_fatal_message_);" % lower,
        ]
        def block(lines):
            # The backslashes in one column, one past the longest line (clang-format's way).
            width = max(len(t) for t in lines + ["  } while (false)"]) + 1
            return "\n".join(t.ljust(width) + "\\" for t in lines) + "\n  } while (false)\n"

        return self.banner() + f"""#pragma once

#include "constants.hpp"
#include "vex/vex.h"

// Trace and fatal-diagnostic helpers. Macros, so that the record carries the file and line of
// the module source that reports it.

// A level-2 trace with an empty text, from `function`.
""" + block(trace) + f"""
// A fatal diagnostic (code {self.m.diagnostic_code}) with `text` (a C string), from `function`. It returns.
""" + block(fatal)

    def messages_header(self):
        per_interface = []
        for interface in self.m.interfaces:
            lines = ["// %s" % interface.name.text,
                     "namespace %s {" % interface.name.text.lower(), ""]
            for method in interface.methods:
                constant = "k%sId" % upper_first(method.name.text)
                arguments = [Type(self.m, a.type) for a in method.arguments]
                fixed = [t.fixed_size() for t in arguments]
                size = "kHeaderSize" + "".join(" + %d" % f for f in fixed if f is not None)
                described = "%s %s(%s)" % (
                    method.result_name.text, method.name.text,
                    ", ".join("%s %s" % (a.type_name.text, a.name.text) for a in
                              method.arguments))
                lines.append("// %s" % described)
                lines.append("inline constexpr int %s = %d;" % (constant, method.id))
                if all(f is not None for f in fixed):
                    lines.append("inline constexpr int k%sRequestSize = %s;" % (
                        upper_first(method.name.text), size))
                else:
                    lines.append("// The request's size without its %s." % (
                        "strings and values" if any(
                            t.kind == "value" for t in arguments) else "strings"))
                    lines.append("inline constexpr int k%sFixedRequestSize = %s;" % (
                        upper_first(method.name.text), size))
                lines.append("")
            lines.append("}  // namespace %s" % interface.name.text.lower())
            per_interface.append("\n".join(lines))
        service = self.service.name.text
        return self.banner() + f"""#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "littleendian.hpp"
#include "vorq/bytestream.hpp"
#include "vorq/connectionhandler.hpp"
#include "vorq/errors.hpp"
#include "vorq/marshallers.hpp"

// The requests and replies of the module's interfaces, shared by the stubs, the proxies and the
// connector. Every request starts with the same header:
//
//   offset 0, 4 bytes: object id (Int)
//   offset 4, 1 byte:  module id (Byte)
//   offset 5, 4 bytes: method id (Int)
//
// followed by the method's arguments in their order. A reply has no header: it holds the
// method's result, or nothing.

namespace {self.ns}::messages {{

inline constexpr int kObjectIdOffset = 0;
inline constexpr int kModuleIdOffset = 4;
inline constexpr int kMethodIdOffset = 5;
inline constexpr int kArgumentsOffset = 9;
inline constexpr int kHeaderSize = kArgumentsOffset;

// Every interface: 0 asks the service's object ({service}) for itself, 1 gives references back.
// Reply: the server's object as an interface reference, then its version text.
inline constexpr int kConnectMethodId = 0;
// Argument: the number of references the proxy gives back (Int). Reply: empty.
inline constexpr int kReleaseMethodId = 1;

inline constexpr int kConnectRequestSize = kHeaderSize;
inline constexpr int kReleaseRequestSize = kHeaderSize + 4;

// The connect request addresses the registered implementation, before any module id is agreed.
inline constexpr int kConnectObjectId = 0;
inline constexpr std::uint8_t kConnectModuleId = 0;

// Methods without a result answer with an empty stream.
inline constexpr int kEmptyReplySize = 0;

""" + "\n\n".join(per_interface) + f"""

// Appends the request header to `request`, in the order of the layout above.
inline void WriteRequestHeader(
    const std::shared_ptr<{VORQ}::ByteStream>& request, int objectId,
    std::uint8_t moduleId, int methodId,
    const std::shared_ptr<{VORQ}::ConnectionHandler>& /*handler*/) {{
  // The bytes the Int, Byte and Int marshallers write, in one write: on every call, three
  // marshaller calls cost more than the message they build.
  std::array<std::uint8_t, kHeaderSize> header{{}};
  const auto object = littleendian::Int32Bytes(objectId);
  const auto method = littleendian::Int32Bytes(methodId);
  std::copy(object.begin(), object.end(), header.begin() + kObjectIdOffset);
  header[kModuleIdOffset] = moduleId;
  std::copy(method.begin(), method.end(), header.begin() + kMethodIdOffset);
  if (!request) throw {VORQ}::StreamError("no stream to write the request into");
  request->Write(header.data(), kHeaderSize);
}}

// The size of `text` in the runtime's String form (StringMarshaller's), without copying it.
inline int StringSize(const std::string& text) {{
  if (text.size() > static_cast<std::size_t>(INT_MAX) - littleendian::kInt32Size) {{
    throw {VORQ}::StreamError("string of " + std::to_string(text.size()) +
                                             " bytes is too long to send");
  }}
  return static_cast<int>(littleendian::kInt32Size + text.size());
}}

// Appends `text` in the runtime's String form: its length as an Int, then its bytes.
inline void WriteString(const std::shared_ptr<{VORQ}::ByteStream>& stream,
                        const std::string& text) {{
  const int size = StringSize(text);
  if (!stream) throw {VORQ}::StreamError("no stream to write the text into");
  const auto length = littleendian::Int32Bytes(size - static_cast<int>(littleendian::kInt32Size));
  stream->Write(length.data(), littleendian::kInt32Size);
  stream->Write(text.data(), static_cast<unsigned>(text.size()));
}}

// A request's bytes gathered on the stack and handed to its stream in as few writes as they
// allow. A stream's write costs more than the dozens of bytes of a typical request, so the header
// and the arguments of the runtime's own forms (Int, Byte, String) collect here and go in one
// write: when the room is full, before an argument that a codec of its own writes into the
// stream, and at the end (Flush). A String longer than the room goes to the stream on its own.
class RequestWriter {{
 public:
  RequestWriter(const std::shared_ptr<{VORQ}::ByteStream>& request, int objectId,
                std::uint8_t moduleId, int methodId)
      : stream_(request.get()) {{
    if (stream_ == nullptr) {{
      throw {VORQ}::StreamError("no stream to write the request into");
    }}
    PutInt(objectId);
    PutByte(moduleId);
    PutInt(methodId);
  }}

  void PutInt(int value) {{
    MakeRoom(littleendian::kInt32Size);
    const auto bytes = littleendian::Int32Bytes(value);
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + used_);
    used_ += littleendian::kInt32Size;
  }}

  void PutByte(std::uint8_t value) {{
    MakeRoom(1);
    bytes_[used_] = value;
    ++used_;
  }}

  // The runtime's String form: the length as an Int, then the bytes.
  void PutString(const std::string& text) {{
    PutInt(StringSize(text) - static_cast<int>(littleendian::kInt32Size));
    if (text.size() <= bytes_.size() - used_) {{
      std::memcpy(bytes_.data() + used_, text.data(), text.size());
      used_ += text.size();
      return;
    }}
    Flush();
    stream_->Write(text.data(), static_cast<unsigned>(text.size()));
  }}

  // Hands what is gathered to the stream.
  void Flush() {{
    stream_->Write(bytes_.data(), static_cast<unsigned>(used_));
    used_ = 0;
  }}

 private:
  // Room for the header and a date's text with its length, as most requests go.
  static constexpr std::size_t kRoom = 64;

  void MakeRoom(std::size_t size) {{
    if (bytes_.size() - used_ < size) {{
      Flush();
    }}
  }}

  {VORQ}::ByteStream* stream_;
  std::array<std::uint8_t, kRoom> bytes_{{}};
  std::size_t used_ = 0;
}};

// The reply of a call that returns something; the runtime answers every request, but a reply
// that is not there must not be read.
inline const std::shared_ptr<{VORQ}::ByteStream>& Answered(
    const std::shared_ptr<{VORQ}::ByteStream>& reply) {{
  if (!reply) throw {VORQ}::StreamError("no reply to read the result from");
  return reply;
}}

}}  // namespace {self.ns}::messages
"""

    def locks_header(self):
        m = self.macro
        attributes = [("CAPABILITY(x)", "capability(x)"),
                      ("SCOPED_CAPABILITY", "scoped_lockable"),
                      ("GUARDED_BY(x)", "guarded_by(x)"),
                      ("ACQUIRE(...)", "acquire_capability(__VA_ARGS__)"),
                      ("RELEASE(...)", "release_capability(__VA_ARGS__)"),
                      ("NO_THREAD_SAFETY_ANALYSIS", "no_thread_safety_analysis")]
        with_clang = "\n".join("#define %s_%s __attribute__((%s))" % (m, name, attribute)
                               for name, attribute in attributes)
        without = "\n".join("#define %s_%s" % (m, name) for name, _ in attributes)
        return self.banner() + f"""#pragma once

#include <mutex>

// The lock of the proxies' reference counts, in a form clang's thread-safety analysis reads
// (-Wthread-safety): what it guards is marked, and a use without it is an error there. Other
// compilers see a plain std::mutex.
#if defined(__clang__)
{with_clang}
#else
{without}
#endif

namespace {self.ns}::locks {{

class {m}_CAPABILITY("mutex") Mutex {{
 public:
  void Lock() {m}_ACQUIRE() {{ mutex_.lock(); }}
  void Unlock() {m}_RELEASE() {{ mutex_.unlock(); }}

 private:
  std::mutex mutex_;
}};

// Holds a Mutex for its scope.
class {m}_SCOPED_CAPABILITY MutexLock {{
 public:
  explicit MutexLock(Mutex& mutex) {m}_ACQUIRE(mutex) : mutex_(mutex) {{ mutex_.Lock(); }}
  ~MutexLock() {m}_RELEASE() {{ mutex_.Unlock(); }}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
}};

}}  // namespace {self.ns}::locks
"""

    def proxy_header(self):
        classes = []
        for interface in self.m.interfaces:
            x = interface.name.text
            methods = "\n".join(self.signature(m, suffix=" override;") for m in interface.methods)
            classes.append(f"""// The client end of one remote I{x} object on one connection. It counts the references to the
// remote object that this connection has received and gives all of them back in one release
// request when it is destroyed.
class {x}Proxy : public I{x}, public {VORQ}::IProxy {{
 public:
""" + wrap("%sProxy(" % x, ["int objectId", "std::shared_ptr<%s::ConnectionHandler> handler" % VORQ,
                             "std::shared_ptr<InterfaceBrokers> brokers"], ");", 2) + f"""
  // Never throws: a release that fails (the connection is gone) is dropped.
  ~{x}Proxy() override;
  {x}Proxy(const {x}Proxy&) = delete;
  {x}Proxy& operator=(const {x}Proxy&) = delete;

  // Safe to call from several threads at once: each call has its own request and no lock is
  // held while it waits for the reply.
{methods}

  virtual std::shared_ptr<{VORQ}::ConnectionHandler> GetConnectionHandler();
  // Sends the release request and leaves the connection's proxy table. Only the destructor
  // calls it, when no other owner is left to change the count, so it reads the count without
  // the lock; the analysis cannot see that and is off here.
  virtual void ReleaseReferences() {self.macro}_NO_THREAD_SAFETY_ANALYSIS;

  int GetObjectId() override;
  void IncreaseReferenceCount() override;

  // The record this proxy was made with; for inspection only.
  const std::shared_ptr<InterfaceBrokers>& brokers() const {{ return brokers_; }}

 private:
  int objectId_;
  std::shared_ptr<{VORQ}::ConnectionHandler> handler_;
  std::shared_ptr<InterfaceBrokers> brokers_;
  std::uint8_t moduleId_;
  int referenceCount_ {self.macro}_GUARDED_BY(mutex_);  // written only in IncreaseReferenceCount
  locks::Mutex mutex_;
}};
""")
        includes = [self.include("i%s.hpp" % i.name.text.lower()) for i in self.m.interfaces]
        return self.banner() + "#pragma once\n\n" + "\n".join(
            self.std_includes([t for i in self.m.interfaces for t in self.types_of(i)],
                              ["cstdint", "memory"])) + "\n\n" + "\n".join(
            includes + [self.include("interfacebrokers.hpp"), '#include "locks.hpp"',
                        '#include "vorq/connectionhandler.hpp"',
                        '#include "vorq/objects.hpp"']) + "\n\nnamespace %s {\n\n" % self.ns + \
            "\n".join(classes) + "\n}  // namespace %s\n" % self.ns

    def proxy_method(self, interface, method):
        x = interface.name.text
        space = interface.name.text.lower()
        constant = "messages::%s::k%sId" % (space, upper_first(method.name.text))
        arguments = [(Type(self.m, a.type), a.name.text) for a in method.arguments]
        fixed_all = all(t.fixed_size() is not None for t, _ in arguments)
        if fixed_all:
            size = "messages::%s::k%sRequestSize" % (space, upper_first(method.name.text))
        else:
            size = " + ".join(["messages::%s::k%sFixedRequestSize" % (
                space, upper_first(method.name.text))] + [t.size(n) for t, n in arguments if
                                                         t.fixed_size() is None])
        body = [self.signature(method, "%sProxy" % x, indent=0, suffix=" {")]
        if fixed_all:
            body.append(wrap("auto request = handler_->Allocate(", [size], ");", 2))
        else:
            body.append(wrap_sum("const int size = ", size.split(" + "), ";", 2))
            body.append("  auto request = handler_->Allocate(size);")
        if arguments:
            body.extend(self.proxy_request(arguments, constant))
        else:
            body.append(wrap("messages::WriteRequestHeader(",
                             ["request", "objectId_", "moduleId_", constant, "handler_"], ");",
                             2))
        body.append("  auto reply = handler_->Send(std::move(request), true);")
        if method.result is not None:
            t = Type(self.m, method.result)
            body.append(t.decode("%s result = " % t.cpp, "messages::Answered(reply)", "handler_",
                                 "brokers_", 2))
            body.append("  handler_->Free(std::move(reply));")
            body.append("  return result;")
        else:
            body.append("  handler_->Free(std::move(reply));")
        body.append("}")
        return "\n".join(body)

    def proxy_request(self, arguments, constant):
        """The statements that write a request's header and arguments: those of the runtime's
        own forms through the writer, which gathers them into one write, the others through
        their codecs, after what the writer holds."""
        lines = [wrap("messages::RequestWriter writer(",
                      ["request", "objectId_", "moduleId_", constant], ");", 2)]
        gathered = True
        for t, n in arguments:
            if t.kind == "primitive":
                lines.append("  writer.Put%s(%s);" % (t.type.name, n))
                gathered = True
                continue
            if gathered:
                lines.append("  writer.Flush();")
                gathered = False
            lines.append(t.encode("request", n, "handler_", "brokers_", 2))
        if gathered:
            lines.append("  writer.Flush();")
        return lines

    def proxy_source(self):
        parts = []
        uses_values = set()
        for interface in self.m.interfaces:
            x = interface.name.text
            for t in self.types_of(interface):
                if t.kind in ("value", "interface"):
                    uses_values.add(t)
            methods = "\n\n".join(self.proxy_method(interface, m) for m in interface.methods)
            parts.append(f"""// {x}Proxy

""" + wrap("%sProxy::%sProxy(" % (x, x), ["int objectId", "std::shared_ptr<vorq::ConnectionHandler> handler",
                                          "std::shared_ptr<InterfaceBrokers> brokers"], ")", 0) + f"""
    : objectId_(objectId),
      handler_(std::move(handler)),
      brokers_(std::move(brokers)),
      moduleId_(handler_->GetModuleId(constants::kModuleName)),
      referenceCount_(1) {{}}

{x}Proxy::~{x}Proxy() {{
  try {{
    {x}Proxy::ReleaseReferences();
  }} catch (...) {{
    // Nothing to report to and nothing to retry: the server drops the stub when the connection
    // goes, which is the usual reason for getting here.
  }}
}}
""" + ("\n" + methods + "\n" if methods else "") + f"""
std::shared_ptr<vorq::ConnectionHandler> {x}Proxy::GetConnectionHandler() {{
  return handler_;
}}

void {x}Proxy::ReleaseReferences() {{
  auto request = handler_->Allocate(messages::kReleaseRequestSize);
  messages::WriteRequestHeader(request, objectId_, moduleId_, messages::kReleaseMethodId, handler_);
  // No lock: this runs from the destructor, when nobody else can raise the count.
  vorq::IntMarshaller::Encode(request, referenceCount_, handler_);
  auto reply = handler_->Send(std::move(request), true);
  handler_->Free(std::move(reply));
  handler_->RemoveProxy(objectId_);
}}

int {x}Proxy::GetObjectId() {{
  return objectId_;
}}

void {x}Proxy::IncreaseReferenceCount() {{
  const locks::MutexLock lock(mutex_);
  ++referenceCount_;
}}
""")
        headers = set()
        for t in uses_values:
            if t.kind == "value":
                headers.add(t.type.value.codec_header.text)
            else:
                headers.add("%s/%smarshaller.hpp" % (self.name, t.type.interface.name.text.lower()))
        includes = ['#include "constants.hpp"'] + sorted(
            '#include "%s"' % h for h in headers) + ['#include "messages.hpp"',
                                                      '#include "vorq/marshallers.hpp"']
        return self.banner() + '#include "%sproxy.hpp"\n\n#include <memory>\n' \
            '#include <utility>\n\n' % self.name + "\n".join(includes) + \
            "\n\nnamespace %s {\n\nnamespace vorq = ::kov::proglibs::vorq;\n\n" % self.ns + \
            "// Every call hands its request to Send rather than a copy of its pointer: the " \
            "runtime keeps it,\n// and the freed reply is free for the next call.\n\n" + \
            "\n".join(parts) + "\n}  // namespace %s\n" % self.ns

    def stub_header(self):
        classes = []
        for interface in self.m.interfaces:
            x = interface.name.text
            steps = self.stub_step_declarations(interface)
            classes.append(f"""// The server end of one remote I{x} object on one connection: decodes the requests that the
// runtime hands it, calls the implementation, builds the replies, and counts the references
// that the client end holds. Must be owned by a shared pointer made together with the object
// (InterfaceBroker::make{x}Stub): the release step needs the weak self-reference.
//
// No lock: the runtime runs the counting operations and the release step of one stub on one
// thread at a time.
class {x}Stub : public {VORQ}::IStub,
{" " * (len(x) + 13)}public std::enable_shared_from_this<{x}Stub> {{
 public:
""" + wrap("%sStub(" % x, ["void* instancePointer", "int objectId",
                              "std::shared_ptr<%s::ConnectionHandler> handler" % VORQ,
                              "std::shared_ptr<InterfaceBrokers> brokers",
                              "std::shared_ptr<I%s> instance" % x], ");", 2) + f"""
  ~{x}Stub() override;
  {x}Stub(const {x}Stub&) = delete;
  {x}Stub& operator=(const {x}Stub&) = delete;

  int GetObjectId() override;
  void* GetInstancePointer() override;
  // A null reply for an unknown method id, after a fatal diagnostic.
  std::shared_ptr<{VORQ}::ByteStream> Receive(
      std::shared_ptr<{VORQ}::ByteStream> request,
      std::shared_ptr<{VORQ}::ConnectionHandler> handler) override;
  void IncreaseReferenceCount() override;
  // Returns the count left; the runtime drops the stub when it is 0 or less.
  int DecreaseReferenceCount(int count) override;
  bool LogCall(std::uint32_t call) override;

  std::shared_ptr<I{x}> getInstance();

 private:
{steps}

  // Gives a client's released references back to the runtime, which applies them to this stub
  // and may drop it: nothing of the stub is read after this returns.
  void releaseReferences(int count);

  void* instancePointer_;
  int objectId_;
  std::shared_ptr<I{x}> instance_;
  std::shared_ptr<{VORQ}::ConnectionHandler> handler_;
  std::shared_ptr<InterfaceBrokers> brokers_;
  int referenceCount_;
  std::uint8_t moduleId_;
}};
""")
        includes = [self.include("i%s.hpp" % i.name.text.lower()) for i in self.m.interfaces]
        return self.banner() + "#pragma once\n\n#include <cstdint>\n#include <memory>\n\n" + \
            "\n".join(includes + [self.include("interfacebrokers.hpp"),
                                  '#include "vorq/bytestream.hpp"',
                                  '#include "vorq/connectionhandler.hpp"',
                                  '#include "vorq/objects.hpp"']) + \
            "\n\nnamespace %s {\n\n" % self.ns + "\n".join(classes) + \
            "\n}  // namespace %s\n" % self.ns

    def stub_steps(self, interface):
        """Receive's steps, in the order of its switch: (name, method id, method or None). The
        connect and release requests have steps of fixed names; a method's is "call" and its
        name, which no fixed name starts with, and method names differ in more than the case
        of their first letter (they all start in lowercase)."""
        steps = []
        if interface is self.service:
            steps.append(("answerConnect", "messages::kConnectMethodId", None))
        steps.append(("answerRelease", "messages::kReleaseMethodId", None))
        space = interface.name.text.lower()
        for method in interface.methods:
            name = upper_first(method.name.text)
            steps.append(("call" + name, "messages::%s::k%sId" % (space, name), method))
        return steps

    @staticmethod
    def stub_step_signature(vorq, step, qualified, indent, tail):
        name, _, method = step
        # A method's step takes the request over (Receive says why); the connect and release
        # steps only read theirs, which stays Receive's until it returns.
        request = ("std::shared_ptr<%s::ByteStream> request" if method else
                   "const std::shared_ptr<%s::ByteStream>& request") % vorq
        return wrap("std::shared_ptr<%s::ByteStream> %s%s(" % (vorq, qualified, name),
                    [request, "const std::shared_ptr<%s::ConnectionHandler>& handler" % vorq],
                    tail, indent)

    def stub_step_declarations(self, interface):
        return "\n".join(
            ["  // Receive's steps, one for each request it answers: each reads what the "
             "request carries,\n  // gives the request back and returns the reply; a method's "
             "step calls the implementation\n  // in between."] +
            [self.stub_step_signature(VORQ, step, "", 2, ");")
             for step in self.stub_steps(interface)])

    def stub_receive(self, interface):
        x = interface.name.text
        cases = []
        for name, constant, method in self.stub_steps(interface):
            cases.append("    case %s:" % constant)
            cases.append(wrap("return %s(" % name,
                              ["std::move(request)" if method else "request", "handler"], ");",
                              6))
        fn = "%s::%sStub" % (self.ns, x)
        text = f"""std::shared_ptr<vorq::ByteStream> {x}Stub::Receive(
    std::shared_ptr<vorq::ByteStream> request, std::shared_ptr<vorq::ConnectionHandler> handler) {{
  request->Read(1);  // the module id: any value is accepted
  const int methodId = littleendian::Int32FromBytes(request->Read(littleendian::kInt32Size));
  // A method's request is handed to its step as itself rather than a copy of its pointer: it
  // goes back before the implementation runs, so that a long-running one does not hold it, and
  // the reply can reuse it; one that holds String arguments goes back once the call is done.
  switch (methodId) {{
""" + "\n".join(cases) + """
    default:
""" + wrap("%s_FATAL(" % self.macro, ['"%s::Receive"' % fn, '"Unsupported method"'], ");", 6) + """
      return nullptr;
  }
}
"""
        # The body runs from the line of its "{" (the signature's second) to the last line.
        if text.count("\n") - 2 > FUNCTION_LINES:
            text = ("// NOLINTNEXTLINE(readability-function-size): one call for each of its "
                    "%d requests\n" % (len(cases) // 2)) + text
        return text

    def stub_connect(self, interface):
        x = interface.name.text
        terms = ["%sMarshaller::SizeOf(instance_)" % x,
                 "vorq::StringMarshaller::SizeOf(serverVersionText)"]
        # Broken after the "=" when the sum then fits, else after a "+", as clang-format does.
        size = assign("const int size = ", "", [" + ".join(terms)], ";", 2)
        if any(len(line) > COLUMNS for line in size.split("\n")):
            size = wrap_sum("const int size = ", terms, ";", 2)
        step = ("answerConnect", None, None)
        return self.stub_step_signature("vorq", step, "%sStub::" % x, 0, ") {") + f"""
{size}
  std::shared_ptr<vorq::ByteStream> reply = handler->Allocate(size);
  handler->Free(request);
  {x}Marshaller::Encode(reply, instance_, handler, brokers_);
  vorq::StringMarshaller::Encode(reply, serverVersionText, handler);
  return reply;
}}
"""

    def stub_release(self, interface):
        step = ("answerRelease", None, None)
        return self.stub_step_signature("vorq", step, "%sStub::" % interface.name.text, 0,
                                        ") {") + """
  const int count = vorq::IntMarshaller::Decode(request, handler);
  releaseReferences(count);
  // The runtime may have dropped this stub: no member is read from here on.
  std::shared_ptr<vorq::ByteStream> reply = handler->Allocate(messages::kEmptyReplySize);
  handler->Free(request);
  return reply;
}
"""

    def stub_call(self, interface, step):
        method = step[2]
        lines = [self.stub_step_signature("vorq", step, "%sStub::" % interface.name.text, 0,
                                          ") {")]
        arguments = [(Type(self.m, a.type), a.name.text) for a in method.arguments]
        # A String argument is read into a text the request keeps (no allocation once the pooled
        # stream has carried one as long), so the request is held until the implementation has
        # returned, and handed back then.
        texts = [n for t, n in arguments if t.is_string()]
        for t, n in arguments:
            if t.is_string():
                lines.append(assign("const std::string& %s = " % n,
                                    "vorq::StringMarshaller::DecodeInStream(", ["request"], ");",
                                    2))
            elif t.kind == "primitive":
                # Read in place, as the method id is: the runtime's codec would copy the
                # stream's and the handler's pointers for a few bytes.
                read = ("littleendian::Int32FromBytes(request->Read(littleendian::kInt32Size))"
                        if t.type.name == "Int" else "*request->Read(1)")
                lines.append(assign("const %s %s = " % (t.cpp, n), read, [], ";", 2))
            else:
                lines.append(t.decode("const %s %s = " % (t.cpp, n), "request", "handler",
                                      "brokers_", 2))
            if t.kind == "interface":
                lines.append("  if (!%s) {" % n)
                lines.append("    // Reported by the codec; an implementation is never "
                             "handed a null object.")
                lines.append(wrap("throw vorq::StreamError(",
                                  ['"%s: argument \'%s\' names no object of this connection"' % (
                                      method.name.text, n)], ");", 4))
                lines.append("  }")
        if not texts:
            lines.append("  handler->Free(std::move(request));")
        give_back = [
            "  // The String %s in the request: given back once the call is done." % (
                "argument lives" if len(texts) == 1 else "arguments live"),
            "  handler->Free(std::move(request));"] if texts else []
        call = "instance_->%s(" % method.name.text
        names = [n for _, n in arguments]
        if method.result is None:
            lines.append(wrap(call, names, ");", 2))
            lines.extend(give_back)
            lines.append("  return handler->Allocate(messages::kEmptyReplySize);")
        else:
            t = Type(self.m, method.result)
            lines.append(assign("const %s result = " % t.cpp, call, names, ");", 2))
            lines.extend(give_back)
            lines.append(assign("std::shared_ptr<vorq::ByteStream> reply = ",
                                "handler->Allocate(", [t.size("result")], ");", 2))
            lines.append(t.encode("reply", "result", "handler", "brokers_", 2))
            lines.append("  return reply;")
        lines.append("}")
        return "\n".join(lines) + "\n"

    def stub_source(self):
        parts = []
        headers = set()
        for interface in self.m.interfaces:
            x = interface.name.text
            for t in self.types_of(interface):
                if t.kind == "value":
                    headers.add(t.type.value.codec_header.text)
                elif t.kind == "interface":
                    headers.add("%s/%smarshaller.hpp" % (self.name,
                                                         t.type.interface.name.text.lower()))
            steps = []
            if interface is self.service:
                headers.add("%s/%smarshaller.hpp" % (self.name, x.lower()))
                steps.append(self.stub_connect(interface))
            steps.append(self.stub_release(interface))
            steps += [self.stub_call(interface, step) for step in self.stub_steps(interface)
                      if step[2] is not None]
            fn = "%s::%sStub" % (self.ns, x)
            parts.append(f"""// {x}Stub

""" + wrap("%sStub::%sStub(" % (x, x), ["void* instancePointer", "int objectId",
                                        "std::shared_ptr<vorq::ConnectionHandler> handler",
                                        "std::shared_ptr<InterfaceBrokers> brokers",
                                        "std::shared_ptr<I%s> instance" % x], ")", 0) + f"""
    : instancePointer_(instancePointer),
      objectId_(objectId),
      instance_(std::move(instance)),
      handler_(std::move(handler)),
      brokers_(std::move(brokers)),
      referenceCount_(1),
      moduleId_(handler_->GetModuleId(constants::kModuleName)) {{}}

// Members go in reverse order: brokers, handler, implementation; then the weak self-reference.
{x}Stub::~{x}Stub() = default;

int {x}Stub::GetObjectId() {{
  return objectId_;
}}

void* {x}Stub::GetInstancePointer() {{
  return instancePointer_;
}}

""" + self.stub_receive(interface) + "\n" + "\n".join(steps) + f"""
void {x}Stub::IncreaseReferenceCount() {{
  referenceCount_ = WrappingAdd(referenceCount_, 1);
}}

int {x}Stub::DecreaseReferenceCount(int count) {{
  referenceCount_ = WrappingSubtract(referenceCount_, count);
  if (referenceCount_ < 0) {{
    // Reported, not repaired: the runtime drops the stub anyway, and a repaired count would
    // hide how far the two ends disagree.
""" + wrap("%s_FATAL(" % self.macro, ['"%s::DecreaseReferenceCount"' % fn,
                                         '"Negative reference count"'], ");", 4) + f"""
  }}
  return referenceCount_;
}}

bool {x}Stub::LogCall(std::uint32_t /*call*/) {{
  return true;
}}

std::shared_ptr<I{x}> {x}Stub::getInstance() {{
  return instance_;
}}

void {x}Stub::releaseReferences(int count) {{
  // Throws bad_weak_ptr when the stub is not owned by a shared pointer any more.
  std::shared_ptr<vorq::IStub> self = shared_from_this();
  // A copy: the runtime may drop the stub, and with it handler_, during the call.
  const auto handler = handler_;
  handler->DecreaseStubReferenceCount(self, count, constants::k{x}InterfaceName);
}}
""")
        includes = ['#include "constants.hpp"'] + sorted(
            '#include "%s"' % h for h in headers) + [
            '#include "diagnostics.hpp"', '#include "littleendian.hpp"',
            '#include "messages.hpp"']
        # The server's version text, which the connect reply carries.
        includes.append('#include "%sconnector.hpp"' % self.name)
        includes.append('#include "vorq/marshallers.hpp"')
        extra_std = self.std_includes([t for i in self.m.interfaces for t in self.types_of(i)],
                                      ["cstdint", "memory", "utility"])
        uses_errors = any(t.kind == "interface" for i in self.m.interfaces for m in i.methods
                          for t in [Type(self.m, a.type) for a in m.arguments])
        if uses_errors:
            includes.append('#include "vorq/errors.hpp"')
        includes = sorted(set(includes), key=lambda s: (not s.startswith('#include "constants'),
                                                         s))
        return self.banner() + '#include "%sstub.hpp"\n\n' % self.name + "\n".join(extra_std) + \
            "\n\n" + "\n".join(includes) + \
            "\n\nnamespace %s {\n\nnamespace vorq = ::kov::proglibs::vorq;\n\n" % self.ns + \
            STUB_HELPERS + "\n" + "\n".join(parts) + "\n}  // namespace %s\n" % self.ns

    def brokers_private_header(self):
        return self.banner() + f"""#pragma once

#include <memory>

{self.include("interfacebrokers.hpp")}

namespace {self.ns} {{

// The broker of `brokers`, looked up at the moment of the call so that a broker installed later
// is the one used. Throws std::invalid_argument when the record or its broker is empty: a
// factory running on one of the runtime's threads must not dereference a null pointer.
InterfaceBroker& BrokerOf(const std::shared_ptr<InterfaceBrokers>& brokers);

}}  // namespace {self.ns}
"""

    def brokers_source(self):
        operations = []
        for interface in self.m.interfaces:
            x = interface.name.text
            operations.append(f"""std::shared_ptr<vorq::IProxy> InterfaceBroker::make{x}Proxy(
    int objectId, std::shared_ptr<vorq::ConnectionHandler> handler,
    std::shared_ptr<InterfaceBrokers> brokers) {{
  return std::make_shared<{x}Proxy>(objectId, std::move(handler), std::move(brokers));
}}

std::shared_ptr<vorq::IStub> InterfaceBroker::make{x}Stub(
    void* instancePointer, int objectId, std::shared_ptr<vorq::ConnectionHandler> handler,
""" + wrap("", ["std::shared_ptr<InterfaceBrokers> brokers",
                "std::shared_ptr<I%s> instance" % x], ") {", 4) + f"""
  // make_shared also sets the stub's weak self-reference, which its release step needs.
""" + wrap("return std::make_shared<%sStub>(" % x, ["instancePointer", "objectId", "std::move(handler)",
                                                      "std::move(brokers)", "std::move(instance)"], ");", 2) + f"""
}}

// The by-value stub is the broker's interface.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
""" + wrap("std::shared_ptr<I%s> InterfaceBroker::get%sInstance(" % (x, x),
           ["std::shared_ptr<vorq::IStub> stub"], ") {", 0) + f"""
  const auto {lower_first(x)}Stub = std::dynamic_pointer_cast<{x}Stub>(stub);
  if (!{lower_first(x)}Stub) {{
    return nullptr;
  }}
  return {lower_first(x)}Stub->getInstance();
}}
""")
        return self.banner() + f"""#include "{self.name}brokers.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

{self.include("interfacebrokers.hpp")}
#include "{self.name}proxy.hpp"
#include "{self.name}stub.hpp"

namespace {self.ns} {{

namespace vorq = ::kov::proglibs::vorq;

InterfaceBroker::InterfaceBroker() = default;
InterfaceBroker::~InterfaceBroker() = default;

""" + "\n".join(operations) + f"""
std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers() {{
  auto brokers = std::make_shared<InterfaceBrokers>();
  brokers->broker = std::make_unique<InterfaceBroker>();
  return brokers;
}}

InterfaceBroker& BrokerOf(const std::shared_ptr<InterfaceBrokers>& brokers) {{
  if (!brokers || !brokers->broker) {{
    throw std::invalid_argument("{self.name}: the brokers record or its broker is empty");
  }}
  return *brokers->broker;
}}

}}  // namespace {self.ns}
"""

    def references_source(self):
        parts = []
        for interface in self.m.interfaces:
            x = interface.name.text
            fn = "%s::%sMarshaller::Decode" % (self.ns, x)
            parts.append(f"""// {x}

int {x}Marshaller::SizeOf(std::shared_ptr<I{x}> /*value*/) {{
  return kReferenceSize;
}}

""" + wrap("void %sMarshaller::Encode(" % x, ["std::shared_ptr<vorq::ByteStream> stream",
                                               "std::shared_ptr<I%s> value" % x,
                                               "std::shared_ptr<vorq::ConnectionHandler> handler",
                                               "std::shared_ptr<InterfaceBrokers> brokers"], ") {", 0, one_per_line=True) + f"""
  // Rejected before anything reaches the runtime: an empty reference would have no stub to
  // serve it, and on the client end only a proxy has an object id.
  if (!value) {{
    throw std::invalid_argument("{x}Marshaller::Encode: empty {x} reference");
  }}
  int objectId = 0;
  if (handler->IsServer()) {{
    I{x}* const instance = value.get();
    vorq::StubFactory factory = [value = std::move(value), brokers = std::move(brokers)](
                                    void* instancePointer, int newObjectId,
                                    std::shared_ptr<vorq::ConnectionHandler> stubHandler) {{
""" + wrap("return BrokerOf(brokers).make%sStub(" % x, ["instancePointer", "newObjectId", "std::move(stubHandler)",
                                                         "brokers", "value"], ");", 6) + f"""
    }};
    const auto stub = handler->GetOrCreateStub(static_cast<void*>(instance),
                                               constants::k{x}InterfaceName, std::move(factory));
    objectId = stub->GetObjectId();
  }} else {{
    auto* const proxy = dynamic_cast<vorq::IProxy*>(value.get());
    if (proxy == nullptr) {{
      throw std::invalid_argument(
          "{x}Marshaller::Encode: a client can only send references to remote objects");
    }}
    objectId = proxy->GetObjectId();
  }}
  const auto bytes = littleendian::Int32Bytes(objectId);
  stream->Write(bytes.data(), kReferenceSize);
}}

""" + wrap("std::shared_ptr<I%s> %sMarshaller::Decode(" % (x, x), ["std::shared_ptr<vorq::ByteStream> stream",
                                                                  "std::shared_ptr<vorq::ConnectionHandler> handler",
                                                                  "std::shared_ptr<InterfaceBrokers> brokers"], ") {", 0, one_per_line=True) + f"""
  // Consumed first, so that the stream is positioned behind the reference whatever follows.
  const int objectId = littleendian::Int32FromBytes(stream->Read(kReferenceSize));
  std::shared_ptr<I{x}> result;
  if (handler->IsServer()) {{
    // The server gets its own object back, never a proxy to itself.
    auto stub = handler->GetStub(objectId);
    result = BrokerOf(brokers).get{x}Instance(std::move(stub));
  }} else {{
    vorq::ProxyFactory factory = [brokers](int newObjectId,
                                           std::shared_ptr<vorq::ConnectionHandler> proxyHandler) {{
      return BrokerOf(brokers).make{x}Proxy(newObjectId, std::move(proxyHandler), brokers);
    }};
    result =
        std::dynamic_pointer_cast<I{x}>(handler->GetOrCreateProxy(objectId, std::move(factory)));
  }}
  if (!result) {{
""" + wrap("%s_FATAL(" % self.macro, ['"%s"' % fn, '"Failed to decode %s"' % x], ");", 4) + f"""
  }}
  return result;
}}
""")
        includes = "\n".join(self.include("%smarshaller.hpp" % i.name.text.lower()) for i in
                             self.m.interfaces)
        return self.banner() + f"""#include <memory>
#include <stdexcept>
#include <utility>

#include "constants.hpp"
{includes}
{self.include("interfacebrokers.hpp")}
#include "{self.name}brokers.hpp"
#include "diagnostics.hpp"
#include "littleendian.hpp"

namespace {self.ns} {{

namespace vorq = ::kov::proglibs::vorq;

// Every codec below keeps the by-value parameters of its declaration in the public header: the
// generated code of every module calls them with that signature.
// NOLINTBEGIN(performance-unnecessary-value-param)

namespace {{

// An interface reference is the object id alone, in the runtime's Int form.
constexpr int kReferenceSize = static_cast<int>(littleendian::kInt32Size);

}}  // namespace

""" + "\n".join(parts) + f"""// NOLINTEND(performance-unnecessary-value-param)

}}  // namespace {self.ns}
"""

    def connector_header(self):
        x = self.service.name.text
        return self.banner() + f"""#pragma once

#include <memory>
#include <string>

{self.include("i%s.hpp" % x.lower())}
{self.include("interfacebrokers.hpp")}
#include "vorq/connectionhandler.hpp"
#include "vorq/connector.hpp"
#include "vorq/objects.hpp"

namespace {self.ns} {{

// The module's one connector: it connects clients to the service "{self.m.service_name}" and offers a
// server's implementation as that service. The runtime's Connector does the connecting,
// listening and dispatching; this class adds the module's names, the connect handshake with
// its version check, and the registered implementation.
//
// Must be owned by a shared pointer (the runtime takes references to it through its
// enable_shared_from_this base).
class I{x}Connector : public {VORQ}::Connector {{
 public:
  I{x}Connector();
  // Releases the registered implementation; sends nothing and unregisters nothing.
  ~I{x}Connector() override;
  I{x}Connector(const I{x}Connector&) = delete;
  I{x}Connector& operator=(const I{x}Connector&) = delete;

  std::shared_ptr<I{x}> Connect(std::shared_ptr<InterfaceBrokers> brokers);
  // `selector` goes to the runtime unchanged (which server end to reach). Returns the proxy of
  // the server's registered implementation; empty, after a fatal diagnostic, when the reply
  // named nothing this end can use. A version mismatch is reported and the proxy returned.
""" + wrap("std::shared_ptr<I%s> Connect(" % x, ["std::string selector",
                                                 "std::shared_ptr<InterfaceBrokers> brokers"],
           ");", 2) + f"""

  // Replaces the registered implementation (the previous one is released) and offers it. The
  // new instance stays registered here even if the runtime throws.
  void RegisterServer(std::shared_ptr<I{x}> instance, bool exclusive,
                      std::shared_ptr<InterfaceBrokers> brokers);
  // Tells the runtime first, so that it stops making stubs before the implementation goes.
  void UnregisterServer();

  // What the registration factory serves: the implementation registered last.
  std::shared_ptr<I{x}> RegisteredInstance() const {{ return registeredInstance_; }}

 private:
  // Written by RegisterServer/UnregisterServer and read by the registration factory without a
  // lock: a program registers from one thread at a time, and the runtime calls the factory
  // only while a registration is in force.
  std::shared_ptr<I{x}> registeredInstance_;
}};

// Makes the stub that answers object id 0 on each client connection. It holds a plain pointer
// to the connector, which outlives every registration: the connector's base withdraws the
// service before the connector is gone.
class RegistrationFactory {{
 public:
  RegistrationFactory(I{x}Connector* connector, std::shared_ptr<InterfaceBrokers> brokers);

  std::shared_ptr<{VORQ}::IStub> operator()(
      void* instancePointer, int objectId,
      std::shared_ptr<{VORQ}::ConnectionHandler> handler) const;

 private:
  I{x}Connector* connector_;
  std::shared_ptr<InterfaceBrokers> brokers_;
}};

// The text of 32 uppercase hexadecimal digits that the server hands to the runtime at every
// registration.
extern const char kProtocolChecksum[];

// The module-level connector, made when the library is loaded (before the version texts) and
// destroyed when it is unloaded (after them). Every entry point works on it.
extern const std::shared_ptr<I{x}Connector> moduleConnector;

// The module version as each side knows it, made at library load right after the module
// connector. What the client expects the server to report at connect:
extern const std::string clientVersionText;
// What the server reports in its reply to the connect request.
extern const std::string serverVersionText;

}}  // namespace {self.ns}
"""

    def connector_source(self):
        x = self.service.name.text
        fn = "%s::I%s" % (self.ns, x)
        canonical_lines = "\n".join(("//   " + line).rstrip() for line in
                                    canonical.canonical_form(self.m).splitlines())
        return self.banner() + f"""#include "{self.name}connector.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "constants.hpp"
{self.include("%smarshaller.hpp" % x.lower())}
#include "{self.name}brokers.hpp"
#include "diagnostics.hpp"
#include "messages.hpp"
#include "vorq/errors.hpp"
#include "vorq/marshallers.hpp"

namespace {self.ns} {{

namespace vorq = ::kov::proglibs::vorq;

// The MD5 digest, in uppercase hexadecimal, of this canonical description of the module's
// protocol, each line ended by a line feed (idlc writes it from the description):
//
{canonical_lines}
const char kProtocolChecksum[] = "{canonical.checksum(self.m)}";

// The module-level objects. They are defined here, together and in this order, because objects
// of one translation unit are made in the order of their definitions and destroyed in reverse:
// the connector first, then the client's and the server's version texts.
const std::shared_ptr<I{x}Connector> moduleConnector(new I{x}Connector());
const std::string clientVersionText(constants::kModuleVersion);
const std::string serverVersionText(constants::kModuleVersion);

namespace {{

std::vector<std::string> ModuleNames() {{
  return {{constants::kModuleName}};
}}

}}  // namespace

// Entry points

std::shared_ptr<I{x}> I{x}::Connect() {{
  {self.macro}_TRACE("{fn}::Connect");
  return moduleConnector->Connect(MakeInterfaceBrokers());
}}

""" + wrap("std::shared_ptr<I%s> I%s::ConnectUsingBrokers(" % (x, x),
           ["std::shared_ptr<InterfaceBrokers> brokers"], ") {", 0) + f"""
  {self.macro}_TRACE("{fn}::ConnectUsingBrokers");
  return moduleConnector->Connect(std::move(brokers));
}}

void I{x}::RegisterServer(std::shared_ptr<I{x}> instance) {{
  moduleConnector->RegisterServer(std::move(instance), false, MakeInterfaceBrokers());
}}

""" + wrap("void I%s::RegisterServerUsingBrokers(" % x, ["std::shared_ptr<I%s> instance" % x,
                                                          "std::shared_ptr<InterfaceBrokers> brokers"], ") {", 0) + f"""
  moduleConnector->RegisterServer(std::move(instance), false, std::move(brokers));
}}

void I{x}::UnregisterServer() {{
  {self.macro}_TRACE("{fn}::UnregisterServer");
  moduleConnector->UnregisterServer();
}}

// I{x}Connector

I{x}Connector::I{x}Connector() = default;

I{x}Connector::~I{x}Connector() {{
  // The runtime may be making a stub through the registration factory on one of its threads right
  // now, and that factory reads the registered instance: the service is withdrawn before the
  // instance goes, or the stub would be made from a half-destroyed pointer.
  DetachFromBackends();
}}

""" + wrap("std::shared_ptr<I%s> I%sConnector::Connect(" % (x, x),
           ["std::shared_ptr<InterfaceBrokers> brokers"], ") {", 0) + f"""
  return Connect(std::string(), std::move(brokers));
}}

""" + wrap("std::shared_ptr<I%s> I%sConnector::Connect(" % (x, x),
           ["std::string selector", "std::shared_ptr<InterfaceBrokers> brokers"], ") {", 0) + f"""
  const auto handler = ConnectImpl(constants::kServiceName, std::move(selector), ModuleNames());
  if (!handler) {{
    throw vorq::ConnectionError("{self.name}: the runtime returned no connection");
  }}

  const auto request = handler->Allocate(messages::kConnectRequestSize);
  messages::WriteRequestHeader(request, messages::kConnectObjectId, messages::kConnectModuleId,
                               messages::kConnectMethodId, handler);
  const auto reply = handler->Send(request, true);
  if (!reply) {{
    throw vorq::ConnectionError("{self.name}: no reply to the connect request");
  }}

  auto proxy = {x}Marshaller::Decode(reply, handler, std::move(brokers));
  const std::string serverVersion = vorq::StringMarshaller::Decode(reply, handler);
  handler->Free(reply);

  if (serverVersion != clientVersionText) {{
    const std::string text = "Server version differs from client version (" + serverVersion +
                             " != " + clientVersionText + ")";
    {self.macro}_FATAL("{fn}Connector::Connect", text.c_str());
  }}
  return proxy;
}}

""" + wrap("void I%sConnector::RegisterServer(" % x, ["std::shared_ptr<I%s> instance" % x, "bool exclusive",
                                                       "std::shared_ptr<InterfaceBrokers> brokers"], ") {", 0) + f"""
  // Served to every client that connects, whose calls would then run on a null pointer.
  if (!instance) {{
    throw std::invalid_argument("{self.name}: RegisterServer needs an implementation");
  }}
  registeredInstance_ = std::move(instance);
  SetProtocolChecksum(kProtocolChecksum);
  RegisterServerImpl(constants::kServiceName, exclusive, constants::k{x}InterfaceName,
                     static_cast<void*>(registeredInstance_.get()),
                     RegistrationFactory(this, std::move(brokers)), ModuleNames());
}}

void I{x}Connector::UnregisterServer() {{
  UnregisterServerImpl();
  registeredInstance_.reset();
}}

// RegistrationFactory

RegistrationFactory::RegistrationFactory(I{x}Connector* connector,
                                         std::shared_ptr<InterfaceBrokers> brokers)
    : connector_(connector), brokers_(std::move(brokers)) {{}}

std::shared_ptr<vorq::IStub> RegistrationFactory::operator()(
    void* instancePointer, int objectId, std::shared_ptr<vorq::ConnectionHandler> handler) const {{
  // Both looked up now: a later registration serves its own instance through an older factory.
""" + wrap("return BrokerOf(brokers_).make%sStub(" % x, ["instancePointer", "objectId", "std::move(handler)",
                                                          "brokers_", "connector_->RegisteredInstance()"], ");", 2) + f"""
}}

}}  // namespace {self.ns}
"""


STUB_HELPERS = """namespace {

// The count is a plain 32-bit number that a client's release request moves by any amount it
// likes; two's-complement wrap-around keeps a hostile count from being undefined behaviour.
int WrappingAdd(int count, int delta) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) +
                                   static_cast<std::uint32_t>(delta));
}

int WrappingSubtract(int count, int delta) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) -
                                   static_cast<std::uint32_t>(delta));
}

}  // namespace
"""

LITTLE_ENDIAN = """#pragma once

#include <array>
#include <climits>
#include <cstdint>

// The runtime's Int wire form (4 bytes, two's complement, least significant byte first), for the
// places where the module reads or writes one straight from or into a stream's bytes. Assembled
// byte by byte, so that neither the host's byte order nor the alignment of the bytes matters.

namespace @NS@::littleendian {

inline constexpr unsigned kInt32Size = 4;

inline std::array<std::uint8_t, kInt32Size> Int32Bytes(int value) {
  const auto bits = static_cast<std::uint32_t>(value);
  return {static_cast<std::uint8_t>(bits & 0xFFU), static_cast<std::uint8_t>((bits >> 8U) & 0xFFU),
          static_cast<std::uint8_t>((bits >> 16U) & 0xFFU),
          static_cast<std::uint8_t>((bits >> 24U) & 0xFFU)};
}

// Reads kInt32Size bytes.
inline int Int32FromBytes(const std::uint8_t* bytes) {
  const std::uint32_t bits =
      static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8U) |
      (static_cast<std::uint32_t>(bytes[2]) << 16U) | (static_cast<std::uint32_t>(bytes[3]) << 24U);
  // Converting an out-of-range unsigned value to int is implementation-defined before C++20;
  // this spells out two's complement instead.
  if (bits <= static_cast<std::uint32_t>(INT_MAX)) {
    return static_cast<int>(bits);
  }
  return -static_cast<int>(~bits) - 1;
}

}  // namespace @NS@::littleendian
"""


def sort_include_blocks(text):
    """Each run of #include lines in order, as clang-format keeps them."""
    lines = text.split("\n")
    out, block = [], []
    for line in lines + [None]:
        if line is not None and line.startswith("#include "):
            block.append(line)
            continue
        out.extend(sorted(set(block)))
        block = []
        if line is not None:
            out.append(line)
    return "\n".join(out)


def generate(module, description_name):
    files = Generator(module, description_name).generate()
    return {path: sort_include_blocks(text) for path, text in files.items()}
