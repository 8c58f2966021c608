"""Stand-in: helpers of the harness routines."""
import importlib

DEFAULT_SOURCE_PACKAGE = "skelda.libs.ops"


def load_class(data, device):
    """The class a profile datafile entry names for the device.

    The entry's `source` holds `class`, a dotted path below `pkg` (default the content library's ops
    package): "ospf.ospf.Ospf". Below the ops package the class is the one the abstraction lookup
    picks for the device's operating system.
    """
    source = _entry_part(data, "source", "the profile datafile entry")
    package = source.get("pkg", DEFAULT_SOURCE_PACKAGE)
    path = _entry_part(source, "class", "the entry's 'source'")
    if package == DEFAULT_SOURCE_PACKAGE:
        from skelda.ops.utils import get_ops

        return get_ops(path.split(".")[0], device)
    module_name, _, class_name = ("%s.%s" % (package, path)).rpartition(".")
    return getattr(importlib.import_module(module_name), class_name)


def _entry_part(mapping, key, what):
    """mapping[key]; a missing key is a KeyError that shows the form an ops feature's entry takes."""
    try:
        return mapping[key]
    except KeyError:
        raise KeyError("%s %r has no %r: an ops feature's entry is {'source': {'class': 'interface.interface.Interface'}}"
                       " (its dotted path below the ops package)" % (what, mapping, key)) from None


def recursive_trim(data, keys=()):
    """A copy of JSON-like data without the mapping entries named in `keys`, at any depth."""
    if isinstance(data, dict):
        return {k: recursive_trim(v, keys) for k, v in data.items() if k not in keys}
    if isinstance(data, list):
        return [recursive_trim(v, keys) for v in data]
    return data


def connect_device(device, pool_size=None, netconf_pool_size=None, summary_information=None):
    """Connects every connection the device's `mapping` names (alias key -> connection; default cli).

    Records in `summary_information["connected"]` one (alias, via, pool size) entry per connection;
    the netconf alias takes `netconf_pool_size`, the others `pool_size`. A failed connect raises.
    """
    mapping = getattr(device, "mapping", None) or {"cli": "cli"}
    connected = []
    for alias, via in mapping.items():
        size = netconf_pool_size if alias == "netconf" else pool_size
        options = {"alias": alias, "via": via}
        if size is not None:
            options["pool_size"] = size
        device.connect(**options)
        connected.append((alias, via, size))
    if summary_information is not None:
        summary_information["connected"] = connected
