"""EXAMPLE ops: OSPF neighbors of a zelk device, from 'show ospf neighbor' (no vexa version exists)."""
import skelda.libs.parser.zelk  # noqa: F401 - registers the zelk parsers
from skelda.ops.base.base import Base


class Ospf(Base):
    """info -> interfaces -> interface -> neighbors -> neighbor id -> state, address, priority, dead_time."""

    exclude = ["dead_time"]

    def learn(self):
        path = "[interfaces][(?P<interface>.*)][neighbors][(?P<neighbor>.*)]"
        for key in ("state", "address", "priority", "dead_time"):
            self.add_leaf(cmd="show ospf neighbor", device=self.device, src=path + "[%s]" % key,
                          dest="info" + path + "[%s]" % key)
        self.make(final_call=True)
