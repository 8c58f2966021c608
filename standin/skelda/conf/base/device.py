"""Stand-in for the configuration device: a named device holding its interfaces (name -> interface)."""
from .base import Base


class Device(Base):
    def __init__(self, name=None, testbed=None, os=None, **kwargs):
        self.os = os
        self.interfaces = {}
        self.features = set()
        self.obj_state = "active"
        super().__init__(name=name, testbed=testbed, **kwargs)
        if testbed is not None:
            testbed.add_device(self)

    def __repr__(self):
        return "<Device %s>" % (self.name,)
