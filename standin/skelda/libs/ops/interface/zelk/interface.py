"""EXAMPLE ops: interfaces of a zelk device, from 'show interfaces brief'."""
import skelda.libs.parser.zelk  # noqa: F401 - registers the zelk parsers
from skelda.ops.base.base import Base


def is_up(status):
    return status == "up"


class Interface(Base):
    """info -> interface -> enabled, oper_status, mtu, ipv4."""

    def learn(self):
        src = "[interface][(?P<interface>.*)]"
        dest = "info[(?P<interface>.*)]"
        for src_key, dest_key, action in (("[status]", "[enabled]", is_up), ("[protocol]", "[oper_status]", None),
                                          ("[mtu]", "[mtu]", None), ("[ipv4]", "[ipv4]", None)):
            self.add_leaf(cmd="show interfaces brief", device=self.device, src=src + src_key, dest=dest + dest_key,
                          action=action)
        self.make(final_call=True)
