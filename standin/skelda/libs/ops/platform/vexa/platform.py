"""EXAMPLE ops: platform facts of a vexa device, from 'show system information'."""
import skelda.libs.parser.vexa  # noqa: F401 - registers the vexa parsers
from skelda.ops.base.base import Base


class Platform(Base):
    """os, version, hostname, model, serial (the same structure on every os)."""

    exclude = ["uptime"]

    def learn(self):
        for src_key, dest in (("vendor", "os"), ("software_version", "version"), ("name", "hostname"),
                              ("hardware_model", "model"), ("chassis_serial", "serial")):
            self.add_leaf(cmd="show system information", device=self.device, src="[system][%s]" % src_key, dest=dest)
        self.make(final_call=True)
