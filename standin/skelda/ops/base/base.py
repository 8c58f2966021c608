"""Stand-in: the base class of the content library's ops classes.

An ops object holds a `Maker`; its `learn` declares leaves (command, source path in the parser output,
destination path on the object) and calls `make`. `to_dict` gives the attributes the maker filled.
"""
import dill

from skelda.ops.base.maker import Maker

# Live state that a stored learned object leaves behind: the device and its connection, the maker.
_LIVE_STATE = ("device", "maker")


class Base(object):
    """Operational state of one feature on one device."""

    # Keys left out when two learned snapshots of the feature are compared.
    exclude = []

    def __init__(self, device, attributes=None, commands=None, raw_data=False):
        self.device = device
        self.context_manager = {}
        self.callables = {}
        self.maker = Maker(parent=self, attributes=attributes, commands=commands, raw_data=raw_data)

    def add_leaf(self, **kwargs):
        self.maker.add_leaf(**kwargs)

    def make(self, final_call=False, **kwargs):
        self.maker.make(final_call=final_call, **kwargs)

    def to_dict(self):
        names = dict.fromkeys(self.maker._keys)
        return {name: getattr(self, name) for name in names if hasattr(self, name)}

    def pickle(self, obj):
        """The learned state of `obj` as bytes, without its device and maker."""
        stored = object.__new__(type(obj))
        stored.__dict__.update((k, v) for k, v in vars(obj).items() if k not in _LIVE_STATE)
        return dill.dumps(stored)

    def unpickle(self, data):
        return dill.loads(data)
