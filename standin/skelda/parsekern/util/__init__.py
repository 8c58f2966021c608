"""Stand-in package: joins the native modules built for skelda.parsekern.util."""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)


def merge_dict(destination, source):
    """Merges `source` into `destination` recursively (later values win) and returns `destination`."""
    for key, value in source.items():
        if isinstance(value, dict) and isinstance(destination.get(key), dict):
            merge_dict(destination[key], value)
        else:
            destination[key] = value
    return destination
