from pkgutil import extend_path; __path__ = extend_path(__path__, __name__)
"""EXAMPLE parsers of the network controller's REST interface, for every OS (importing the package
registers them)."""
from skelda.libs.parser.controller import intent  # noqa: F401
