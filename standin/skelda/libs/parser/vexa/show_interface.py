"""EXAMPLE parser: 'show interface summary' on vexa.

    Name        Admin  Oper  MTU    IPv4
    eth1        up     up    9000   10.0.0.2/24
"""
import re

from skelda.libs.parser.utils.common import register_parser
from skelda.libs.parser.utils.rows import matched_rows
from skelda.parsekern._parsekern import ParseKern
from skelda.parsekern.util.shapeguard import Any, Optional


class ShowInterfaceSummarySchema(ParseKern):
    schema = {
        "interfaces": {
            Any(): {
                "admin": str,
                "oper": str,
                "mtu": int,
                Optional("ipv4"): str,
            },
        },
    }


class ShowInterfaceSummary(ShowInterfaceSummarySchema):
    cli_command = "show interface summary"

    ROW = re.compile(r"^(?P<name>\S+)\s+(?P<admin>up|down)\s+(?P<oper>up|down)\s+(?P<mtu>\d+)\s+(?P<ipv4>\S+)$")

    def cli(self, output=None):
        parsed = {}
        for group in matched_rows(self, output):
            entry = {"admin": group["admin"], "oper": group["oper"], "mtu": int(group["mtu"])}
            if group["ipv4"] != "-":
                entry["ipv4"] = group["ipv4"]
            parsed.setdefault("interfaces", {})[group["name"]] = entry
        return parsed


register_parser(ShowInterfaceSummary.cli_command, ShowInterfaceSummary, os="vexa")
