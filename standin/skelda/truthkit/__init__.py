"""Stand-in package: joins the native predicate module built for skelda.truthkit."""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

from ._truthkit import Predicate  # noqa: E402,F401  (the base that other modules derive from)
