"""Stand-in package: joins the native modules built for skelda.clean."""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
