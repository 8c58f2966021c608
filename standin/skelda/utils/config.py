"""Stand-in: `Config`, a device's running configuration as a tree of lines.

Each line indented under another becomes its child: `Config(text).tree()` gives nested dicts, kept
as the object's one attribute `config`, so comparing two objects by their attributes compares the
trees. The raw text is kept in a slot, out of that comparison.
"""


class Config(object):
    __slots__ = ("raw", "__dict__")

    def __init__(self, raw):
        self.raw = raw
        self.config = {}

    def tree(self):
        root = {}
        stack = [(-1, root)]
        for line in self.raw.splitlines():
            if not line.strip() or line.strip() == "!":
                continue
            indent = len(line) - len(line.lstrip())
            while stack[-1][0] >= indent:
                stack.pop()
            node = stack[-1][1].setdefault(line.strip(), {})
            stack.append((indent, node))
        self.config = root
        return root
