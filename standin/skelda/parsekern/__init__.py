"""Stand-in package: joins the native modules built for skelda.parsekern."""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)


def __getattr__(name):
    # The package re-exports the parser base class; imported on first use, so the package (and the
    # schema engine below it) loads without the native parser base.
    if name == "ParseKern":
        from skelda.parsekern._parsekern import ParseKern

        return ParseKern
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
