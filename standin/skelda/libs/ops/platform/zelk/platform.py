"""EXAMPLE ops: platform facts of a zelk device, from 'show version'."""
import skelda.libs.parser.zelk  # noqa: F401 - registers the zelk parsers
from skelda.ops.base.base import Base


class Platform(Base):
    """os, version, hostname, model, serial."""

    exclude = ["uptime"]

    def learn(self):
        for src_key, dest in (("os", "os"), ("version", "version"), ("hostname", "hostname"), ("model", "model"),
                              ("serial", "serial"), ("uptime", "uptime")):
            self.add_leaf(cmd="show version", device=self.device, src="[version][%s]" % src_key, dest=dest)
        self.make(final_call=True)
