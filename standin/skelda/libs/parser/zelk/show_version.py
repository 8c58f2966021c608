"""EXAMPLE parser: 'show version' on zelk.

    Zelk Network OS, Version 4.2.1
    Hostname: R1
    Model: ZR-3000
    Serial number: ZK1234567
"""
import re

from skelda.libs.parser.utils.common import register_parser
from skelda.parsekern._parsekern import ParseKern
from skelda.parsekern.util.shapeguard import Optional


class ShowVersionSchema(ParseKern):
    schema = {
        "version": {
            "os": str,
            "version": str,
            "hostname": str,
            "model": str,
            Optional("serial"): str,
            Optional("uptime"): str,
        },
    }


class ShowVersion(ShowVersionSchema):
    cli_command = "show version"

    PATTERNS = {
        "version": re.compile(r"^(?P<os>.+?), Version (?P<version>\S+)$"),
        "hostname": re.compile(r"^Hostname: (?P<hostname>\S+)$"),
        "model": re.compile(r"^Model: (?P<model>\S+)$"),
        "serial": re.compile(r"^Serial number: (?P<serial>\S+)$"),
        "uptime": re.compile(r"^Uptime: (?P<uptime>.+)$"),
    }

    def cli(self, output=None):
        out = self.device.execute(self.cli_command) if output is None else output
        version = {}
        for line in out.splitlines():
            for pattern in self.PATTERNS.values():
                match = pattern.match(line.strip())
                if match:
                    version.update(match.groupdict())
        return {"version": version} if version else {}


register_parser(ShowVersion.cli_command, ShowVersion, os="zelk")
