"""EXAMPLE parser: 'show system information' on vexa.

    System name       : R2
    Vendor            : Vexa
    Software version  : 9.1R3
    Hardware model    : VX-480
    Chassis serial    : VX99887766
"""
import re

from skelda.libs.parser.utils.common import register_parser
from skelda.libs.parser.utils.rows import matched_rows
from skelda.parsekern._parsekern import ParseKern
from skelda.parsekern.util.shapeguard import Optional


class ShowSystemInformationSchema(ParseKern):
    schema = {
        "system": {
            "name": str,
            "vendor": str,
            "software_version": str,
            "hardware_model": str,
            Optional("chassis_serial"): str,
        },
    }


class ShowSystemInformation(ShowSystemInformationSchema):
    cli_command = "show system information"

    ROW = re.compile(r"^(?P<key>[A-Za-z][A-Za-z ]*?)\s*:\s*(?P<value>\S.*)$")
    KEYS = {"System name": "name", "Vendor": "vendor", "Software version": "software_version",
            "Hardware model": "hardware_model", "Chassis serial": "chassis_serial"}

    def cli(self, output=None):
        system = {}
        for row in matched_rows(self, output):
            if row["key"] in self.KEYS:
                system[self.KEYS[row["key"]]] = row["value"].strip()
        return {"system": system} if system else {}


register_parser(ShowSystemInformation.cli_command, ShowSystemInformation, os="vexa")
