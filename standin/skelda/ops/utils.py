"""Stand-in: finding the content library's ops class of a feature for a device.

The ops package `skelda.libs.ops` is an abstraction package: feature folders hold one folder per
operating system (a token directory) with the module `<feature>.py`, whose class is the feature name
in CamelCase (`static_routing` -> `StaticRouting`). The class is chosen for the device's `os` by the
abstraction package's lookup.
"""
import skelda.libs.ops as ops_package


def _class_name(feature):
    return "".join(part.title() for part in str(feature).split("_"))


def _abstraction():
    pkg = getattr(ops_package, "__abstract_pkg", None)
    if pkg is None:
        from skelda.abstract.package import AbstractPackage

        pkg = AbstractPackage(ops_package, delay=True)
        setattr(ops_package, "__abstract_pkg", pkg)
    pkg.learn()
    return pkg


def get_ops(feature, device):
    """The ops class of `feature` for the device; LookupError when the library has none for its os."""
    pkg = _abstraction()
    relpath = "{p}.{f}.{f}".format(p=ops_package.__name__, f=feature)
    if relpath not in pkg:
        raise LookupError("No ops feature '%s' in %s" % (feature, ops_package.__name__))
    tokens = {"os": getattr(device, "os", None)}
    if getattr(device, "platform", None):
        tokens["platform"] = device.platform
    return pkg.lookup(relpath, tokens, _class_name(feature))


def get_ops_exclude(feature, device):
    """The keys of the feature's learned structure that comparisons leave out."""
    return list(getattr(get_ops(feature, device), "exclude", []))
