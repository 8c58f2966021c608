from pkgutil import extend_path; __path__ = extend_path(__path__, __name__)
"""EXAMPLE parsers for the made-up OS 'zelk' (importing the package registers them)."""
from skelda.libs.parser.zelk import show_interfaces, show_ospf, show_version  # noqa: F401
