"""The compatibility check: which changes from an old description to a new one break a peer
built from the old one.

A peer speaks the old protocol: it sends the old method ids with the old arguments and reads
the old results, and it compares the module's version text at connect. Breaking, then:

    C301 the module's name, version or service name changed (connect finds no service, or the
         version check fails)
    C302 the service's interface changed
    C303 an interface was removed
    C304 a method was removed (no method under its id any more)
    C305 a method was renumbered (its name is now under another id)
    C306 a method's arguments changed (their number or a type)
    C307 a method's result changed
    C308 a value type's codec or C++ type changed

Compatible: a method or an interface added, a name of a method (same id) or of an argument
changed, comments, the order of declarations, the namespace, trace tag and diagnostic code.
"""

from . import errors

MODULE_CHANGED = "C301"
SERVICE_CHANGED = "C302"
INTERFACE_REMOVED = "C303"
METHOD_REMOVED = "C304"
METHOD_RENUMBERED = "C305"
ARGUMENTS_CHANGED = "C306"
RESULT_CHANGED = "C307"
CODEC_CHANGED = "C308"


def _spell(type_):
    if type_ is None:
        return "void"
    return type_.name


def _signature(types):
    return "(%s)" % ", ".join(_spell(t) for t in types)


def _value_identity(type_):
    if type_ is not None and type_.kind == "value":
        return (type_.value.cpp_type.text, type_.value.codec.text)
    return None


def compare(old, new):
    """Every breaking change, placed in the new description where the thing still exists there,
    else in the old one."""
    found = []

    def add(node, code, message):
        found.append(node.error(code, message))

    for what, before, after in (("name", old.name, new.name), ("version", old.version,
                                                                 new.version),
                                ("service name", old.service_name, new.service_name)):
        if before != after:
            add(new.tree.name, MODULE_CHANGED, "the module's %s changed from '%s' to '%s'" %
                (what, before, after))
    if old.service_interface.name.text != new.service_interface.name.text:
        add(new.service_node, SERVICE_CHANGED,
            "the service now offers interface '%s', not '%s'" %
            (new.service_interface.name.text, old.service_interface.name.text))

    for old_interface in old.interfaces:
        name = old_interface.name.text
        new_interface = new.interface(name)
        if new_interface is None:
            add(old_interface.name, INTERFACE_REMOVED, "interface '%s' was removed" % name)
            continue
        by_id = {m.id: m for m in new_interface.methods}
        by_name = {m.name.text: m for m in new_interface.methods}
        for old_method in old_interface.methods:
            label = "method '%s' (id %d) of interface '%s'" % (old_method.name.text,
                                                                old_method.id, name)
            new_method = by_id.get(old_method.id)
            if new_method is None:
                moved = by_name.get(old_method.name.text)
                if moved is not None:
                    add(moved.name, METHOD_RENUMBERED, "%s now has id %d" % (label, moved.id))
                else:
                    add(old_method.name, METHOD_REMOVED, "%s was removed" % label)
                continue
            old_types = [a.type for a in old_method.arguments]
            new_types = [a.type for a in new_method.arguments]
            if [_spell(t) for t in old_types] != [_spell(t) for t in new_types]:
                add(new_method.name, ARGUMENTS_CHANGED, "%s takes %s now, not %s" %
                    (label, _signature(new_types), _signature(old_types)))
            if _spell(old_method.result) != _spell(new_method.result):
                add(new_method.result_name, RESULT_CHANGED, "%s returns %s now, not %s" %
                    (label, _spell(new_method.result), _spell(old_method.result)))
            for before, after in zip(old_types + [old_method.result],
                                     new_types + [new_method.result]):
                old_value, new_value = _value_identity(before), _value_identity(after)
                if old_value and new_value and before.name == after.name and \
                        old_value != new_value:
                    add(new_method.name, CODEC_CHANGED,
                        "%s carries value type '%s', now %s with codec %s, not %s with codec %s"
                        % (label, after.name, new_value[0], new_value[1], old_value[0],
                           old_value[1]))
    found.sort(key=lambda e: (e.source.name != new.source.name, e.line, e.column))
    return found


__all__ = ["compare", "errors"]
