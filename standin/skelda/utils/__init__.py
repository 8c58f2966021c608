"""Stand-in package: joins the native modules built for skelda.utils."""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)


def __getattr__(name):
    # `from skelda.utils import Siftr`: the query object is re-exported here, loaded on first use so
    # that importing the package needs no native module.
    if name == "Siftr":
        from .siftr import Siftr

        return Siftr
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
