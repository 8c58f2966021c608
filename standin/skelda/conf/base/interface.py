"""Stand-in for the configuration interface: an interface belongs to one device, under its name."""
from .base import Base


class BaseInterface(Base):
    def __init__(self, name=None, device=None, **kwargs):
        self.device = device
        self.features = set()
        self.obj_state = "active"
        super().__init__(name=name, testbed=getattr(device, "testbed", None), **kwargs)
        if device is not None:
            device.interfaces[name] = self

    def __repr__(self):
        return "<Interface %s>" % (self.name,)
