"""The canonical form of a module's protocol, and its checksum.

The canonical form names what a peer must agree on and nothing else, one line each, every line
ended by a line feed:

    module <name> <version>
    value <Name> <C++ codec>             for each value type a method uses, in declaration order
    interface <Name>                     for each interface, in declaration order
    method 0 connect() -> (<Name>, string)      the service interface only
    method 1 release(int) -> ()
    method <id> <name>(<type>, ...) -> (<type>)  each method, in declaration order

Types are spelled int, byte, string, or by their name. The checksum is the MD5 digest of that
text in 32 uppercase hexadecimal digits; the server hands it to the runtime at registration.
"""

import hashlib

_PRIMITIVE_SPELLING = {"Int": "int", "Byte": "byte", "String": "string"}


def spell(type_):
    if type_ is None:
        return ""
    if type_.kind == "primitive":
        return _PRIMITIVE_SPELLING[type_.name]
    return type_.name


def used_values(module):
    """The value types the module's methods carry, in the order of their declarations."""
    used = set()
    for interface in module.interfaces:
        for method in interface.methods:
            for type_ in [method.result] + [a.type for a in method.arguments]:
                if type_ is not None and type_.kind == "value":
                    used.add(type_.value.name)
    ordered = []
    for value in _all_values(module):
        if value.name in used and value not in ordered:
            ordered.append(value)
    return ordered


def _all_values(module):
    for imported in module.imports:
        yield from _all_values(imported)
    yield from module.values


def canonical_form(module):
    lines = ["module %s %s" % (module.name, module.version)]
    for value in used_values(module):
        lines.append("value %s %s" % (value.name, value.codec.text))
    for interface in module.interfaces:
        name = interface.name.text
        lines.append("interface %s" % name)
        if interface is module.service_interface:
            lines.append("method 0 connect() -> (%s, string)" % name)
        lines.append("method 1 release(int) -> ()")
        for method in interface.methods:
            arguments = ", ".join(spell(a.type) for a in method.arguments)
            lines.append("method %d %s(%s) -> (%s)" %
                         (method.id, method.name.text, arguments, spell(method.result)))
    return "".join(line + "\n" for line in lines)


def checksum(module):
    return hashlib.md5(canonical_form(module).encode("utf-8")).hexdigest().upper()
