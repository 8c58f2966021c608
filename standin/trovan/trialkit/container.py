"""Stand-in for the framework's test container: a class with a metaclass of its own, plain settable
`uid`, `parameters`, `reporter` and `result`, and a reporter whose record is a dict."""


class ContainerMeta(type):
    """The containers' metaclass (the real one registers sections; this one only has to exist)."""


class Reporter(object):
    """Keeps the record of one container's section; `get_section()` returns it (a dict)."""

    def __init__(self, uid=None):
        self.section = {"uid": uid}

    def get_section(self):
        return self.section


class TestContainer(object, metaclass=ContainerMeta):
    __test__ = False  # not a pytest test class

    def __init__(self, *args, uid=None, parent=None, **kwargs):
        self.uid = uid
        self.parent = parent
        self.parameters = {}
        self.reporter = Reporter(uid)
        self.result = None
