"""EXAMPLE content library, clean stages (none yet: the package only has to exist)."""
from pkgutil import extend_path; __path__ = extend_path(__path__, __name__)
