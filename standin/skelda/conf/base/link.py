"""Stand-in for the configuration link: the interfaces it joins, registered on its testbed."""
from .base import Base


class Link(Base):
    def __init__(self, name=None, testbed=None, interfaces=(), **kwargs):
        self.interfaces = list(interfaces)
        self.features = set()
        self.obj_state = "active"
        super().__init__(name=name, testbed=testbed, **kwargs)
        if testbed is not None:
            testbed.links.add(self)

    def __repr__(self):
        return "<Link %s>" % (self.name,)
