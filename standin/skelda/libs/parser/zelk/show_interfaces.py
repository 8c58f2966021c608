"""EXAMPLE parser: 'show interfaces brief' on zelk.

    Interface      Status  Protocol  Address        MTU
    Gi0/0          up      up        10.0.0.1/24    1500
"""
import re

from skelda.libs.parser.utils.common import register_parser
from skelda.libs.parser.utils.rows import matched_rows
from skelda.parsekern._parsekern import ParseKern
from skelda.parsekern.util.shapeguard import Any, Optional


class ShowInterfacesBriefSchema(ParseKern):
    schema = {
        "interface": {
            Any(): {
                "status": str,
                "protocol": str,
                Optional("ipv4"): str,
                "mtu": int,
            },
        },
    }


class ShowInterfacesBrief(ShowInterfacesBriefSchema):
    cli_command = "show interfaces brief"

    ROW = re.compile(r"^(?P<name>\S+)\s+(?P<status>up|down)\s+(?P<protocol>up|down)\s+(?P<address>\S+)\s+(?P<mtu>\d+)$")

    def cli(self, output=None):
        parsed = {}
        for group in matched_rows(self, output):
            entry = parsed.setdefault("interface", {}).setdefault(group["name"], {})
            entry["status"] = group["status"]
            entry["protocol"] = group["protocol"]
            if group["address"] != "unassigned":
                entry["ipv4"] = group["address"]
            entry["mtu"] = int(group["mtu"])
        return parsed


register_parser(ShowInterfacesBrief.cli_command, ShowInterfacesBrief, os="zelk")
