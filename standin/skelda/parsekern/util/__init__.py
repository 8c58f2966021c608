"""Stand-in package: joins the native modules built for skelda.parsekern.util."""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)


def merge_dict(destination, source, ignore_update=False):
    """Merges `source` into `destination` recursively (later values win) and returns `destination`.

    With `ignore_update` true, a value already in `destination` is kept and only new keys are added.
    """
    for key, value in source.items():
        if isinstance(value, dict) and isinstance(destination.get(key), dict):
            merge_dict(destination[key], value, ignore_update=ignore_update)
        elif not (ignore_update and key in destination):
            destination[key] = value
    return destination
