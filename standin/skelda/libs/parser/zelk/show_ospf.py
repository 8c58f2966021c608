"""EXAMPLE parser: 'show ospf neighbor' on zelk.

    Neighbor ID     Pri   State        Dead Time   Address       Interface
    2.2.2.2         1     FULL/DR      00:00:35    10.0.0.2      Gi0/0
"""
import re

from skelda.libs.parser.utils.common import register_parser
from skelda.libs.parser.utils.rows import matched_rows
from skelda.parsekern._parsekern import ParseKern
from skelda.parsekern.util.shapeguard import Any


class ShowOspfNeighborSchema(ParseKern):
    schema = {
        "interfaces": {
            Any(): {
                "neighbors": {
                    Any(): {
                        "priority": int,
                        "state": str,
                        "dead_time": str,
                        "address": str,
                    },
                },
            },
        },
    }


class ShowOspfNeighbor(ShowOspfNeighborSchema):
    cli_command = "show ospf neighbor"

    ROW = re.compile(r"^(?P<neighbor>\d+\.\d+\.\d+\.\d+)\s+(?P<priority>\d+)\s+(?P<state>\S+)\s+"
                     r"(?P<dead_time>\S+)\s+(?P<address>\S+)\s+(?P<interface>\S+)$")

    def cli(self, output=None):
        parsed = {}
        for group in matched_rows(self, output):
            neighbors = parsed.setdefault("interfaces", {}).setdefault(group["interface"], {}).setdefault("neighbors", {})
            neighbors[group["neighbor"]] = {
                "priority": int(group["priority"]),
                "state": group["state"],
                "dead_time": group["dead_time"],
                "address": group["address"],
            }
        return parsed


register_parser(ShowOspfNeighbor.cli_command, ShowOspfNeighbor, os="zelk")
