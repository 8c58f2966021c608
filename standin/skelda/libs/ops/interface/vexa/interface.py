"""EXAMPLE ops: interfaces of a vexa device, from 'show interface summary'."""
import skelda.libs.parser.vexa  # noqa: F401 - registers the vexa parsers
from skelda.ops.base.base import Base


def is_up(status):
    return status == "up"


class Interface(Base):
    """info -> interface -> enabled, oper_status, mtu, ipv4 (the same structure on every os)."""

    def learn(self):
        src = "[interfaces][(?P<interface>.*)]"
        dest = "info[(?P<interface>.*)]"
        for src_key, dest_key, action in (("[admin]", "[enabled]", is_up), ("[oper]", "[oper_status]", None),
                                          ("[mtu]", "[mtu]", None), ("[ipv4]", "[ipv4]", None)):
            self.add_leaf(cmd="show interface summary", device=self.device, src=src + src_key, dest=dest + dest_key,
                          action=action)
        self.make(final_call=True)
