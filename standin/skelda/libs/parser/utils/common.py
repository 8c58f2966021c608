"""Stand-in for the content library's parser lookup.

Parser classes are registered against a show command, optionally for one operating system. A command
template may hold "{name}" fields; a command matching it returns the field values as parser keywords,
so "show ip route vrf {vrf}" finds the parser for "show ip route vrf mgmt" with {'vrf': 'mgmt'}.
The parsers of the controller's REST paths serve every OS and are registered at the first lookup.
"""
import importlib
import re

_REGISTRY = {}  # (os or None, template) -> parser class


def register_parser(command, parser_cls, os=None):
    """Makes `parser_cls` the parser of `command` (for `os` only when given)."""
    _REGISTRY[(os, command)] = parser_cls
    return parser_cls


def unregister_parser(command, os=None):
    _REGISTRY.pop((os, command), None)


def clear_parsers():
    _REGISTRY.clear()


def _template_regex(template):
    parts = re.split(r"\{(\w+)\}", template)
    pattern = "".join(re.escape(p) if i % 2 == 0 else "(?P<%s>.+?)" % p for i, p in enumerate(parts))
    return re.compile(pattern + "$")


def _candidates(os):
    for (reg_os, template), cls in _REGISTRY.items():
        if reg_os is None or reg_os == os:
            yield reg_os, template, cls


def get_parser(command, device, abstract=None):
    """Returns (parser class, parser keywords) for the command text on the device.

    Raises Exception when no parser is registered for the command. `abstract` (the lookup's token
    values, e.g. {'revision': [...]}) is accepted and, in this stand-in, not used.
    """
    importlib.import_module("skelda.libs.parser.controller")
    os = getattr(device, "os", None)
    command = re.sub(" +", " ", command.strip())
    found = sorted(_candidates(os), key=lambda c: c[0] is None)  # os-specific entries first
    for _, template, cls in found:
        if template == command:
            return cls, {}
    for _, template, cls in found:
        match = _template_regex(template).match(command)
        if match:
            return cls, match.groupdict()
    raise Exception("Could not find parser for '{c}'".format(c=command))
