from pkgutil import extend_path; __path__ = extend_path(__path__, __name__)
"""EXAMPLE parsers for the made-up OS 'vexa' (importing the package registers them)."""
from skelda.libs.parser.vexa import show_interface, show_system  # noqa: F401
