"""Stand-in: helpers of the harness routines."""
import importlib

DEFAULT_SOURCE_PACKAGE = "skelda.libs.ops"


def load_class(data, device):
    """The class a profile datafile entry names for the device.

    The entry's `source` holds `class`, a dotted path below `pkg` (default the content library's ops
    package): "ospf.ospf.Ospf". Below the ops package the class is the one the abstraction lookup
    picks for the device's operating system.
    """
    source = data["source"]
    package = source.get("pkg", DEFAULT_SOURCE_PACKAGE)
    path = source["class"]
    if package == DEFAULT_SOURCE_PACKAGE:
        from skelda.ops.utils import get_ops

        return get_ops(path.split(".")[0], device)
    module_name, _, class_name = ("%s.%s" % (package, path)).rpartition(".")
    return getattr(importlib.import_module(module_name), class_name)


def recursive_trim(data, keys=()):
    """A copy of JSON-like data without the mapping entries named in `keys`, at any depth."""
    if isinstance(data, dict):
        return {k: recursive_trim(v, keys) for k, v in data.items() if k not in keys}
    if isinstance(data, list):
        return [recursive_trim(v, keys) for v in data]
    return data
