"""Stand-in package: joins the native modules built for skelda.conf."""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)


def __getattr__(name):
    # `Skelda` pulls in the topology model; load it only when asked for.
    if name == "Skelda":
        from skelda.conf.skeldainit import Skelda

        return Skelda
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
