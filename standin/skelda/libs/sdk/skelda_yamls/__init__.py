"""EXAMPLE content library: the YAML datafiles shipped with the sdk package.

`datafile(mode, name)` gives the path of the datafile `name` of the triggers ("trigger") or of the
verifications ("verification"); an unknown mode or name raises, as a missing file would later.
`pts_datafile` is the default profile datafile: which ops class learns a feature, on which devices.
"""
import os

_HERE = os.path.dirname(os.path.abspath(__file__))
_MODES = ("trigger", "verification")

pts_datafile = os.path.join(_HERE, "pts_datafile.yaml")


def datafile(mode, name):
    if mode not in _MODES:
        raise ValueError("Unknown datafile mode %r, expected one of %s" % (mode, ", ".join(_MODES)))
    path = os.path.join(_HERE, mode, name)
    if os.path.basename(name) != name or not os.path.isfile(path):
        raise FileNotFoundError("No %s datafile named %r in %s" % (mode, name, os.path.join(_HERE, mode)))
    return path
