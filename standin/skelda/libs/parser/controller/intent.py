"""EXAMPLE parsers: the network controller's intent API, registered by REST path for every OS.

Each reads its path through the device's REST connection of the given `alias` ("rest" by default):

    GET /vorn/intent/api/v1/interface
    {"version": "1.0", "response": [{"interfaceName": "Gi0/0", "adminStatus": "UP", "operStatus": "UP",
                                     "mtu": 1500, "ipv4Address": "10.0.0.1/24"}, ...]}

An answer outside 2xx raises `ControllerAnswerError`; an empty "response" gives an empty output, which
the parser base reports as `SchemaEmptyParserError`.
"""
from skelda.libs.parser.utils.common import register_parser
from skelda.parsekern._parsekern import ParseKern
from skelda.parsekern.util.shapeguard import Any, Optional


class ControllerAnswerError(Exception):
    """The controller answered a request with an error status."""


class IntentParser(ParseKern):
    """Runs the `rest` context by default; `rest_path` is the path it fetches."""

    rest_path = None

    def __init__(self, device, context="rest", **kwargs):
        super().__init__(device, context=context, **kwargs)

    def records(self, alias="rest"):
        """The records of the controller's answer."""
        response = self.device.connectionmgr.connections[alias].get(self.rest_path)
        if not 200 <= response.status_code < 300:
            raise ControllerAnswerError("GET %s answered %s: %s" % (self.rest_path, response.status_code,
                                                                    response.text))
        return response.json().get("response") or []


class InterfaceIntent(IntentParser):
    rest_path = "/vorn/intent/api/v1/interface"
    schema = {
        "interfaces": {
            Any(): {
                "admin_status": str,
                "oper_status": str,
                "mtu": int,
                Optional("ipv4"): str,
            },
        },
    }

    def rest(self, alias="rest"):
        interfaces = {}
        for record in self.records(alias):
            entry = interfaces.setdefault(record["interfaceName"], {})
            entry["admin_status"] = record["adminStatus"].lower()
            entry["oper_status"] = record["operStatus"].lower()
            entry["mtu"] = int(record["mtu"])
            if record.get("ipv4Address"):
                entry["ipv4"] = record["ipv4Address"]
        return {"interfaces": interfaces} if interfaces else {}


class OspfIntent(IntentParser):
    rest_path = "/vorn/intent/api/v1/interface/ospf"
    schema = {
        "interfaces": {
            Any(): {
                "area": str,
                "cost": int,
                "neighbors": {Any(): {"state": str}},
            },
        },
    }

    def rest(self, alias="rest"):
        interfaces = {}
        for record in self.records(alias):
            neighbors = {n["routerId"]: {"state": n["state"]} for n in record.get("neighbors", [])}
            interfaces[record["interfaceName"]] = {"area": record["area"], "cost": int(record["cost"]),
                                                   "neighbors": neighbors}
        return {"interfaces": interfaces} if interfaces else {}


class IsisIntent(IntentParser):
    rest_path = "/vorn/intent/api/v1/interface/isis"
    schema = {
        "interfaces": {
            Any(): {
                "level": str,
                "metric": int,
                "adjacencies": {Any(): {"state": str}},
            },
        },
    }

    def rest(self, alias="rest"):
        interfaces = {}
        for record in self.records(alias):
            adjacencies = {a["systemId"]: {"state": a["state"].lower()} for a in record.get("adjacencies", [])}
            interfaces[record["interfaceName"]] = {"level": record["level"], "metric": int(record["metric"]),
                                                   "adjacencies": adjacencies}
        return {"interfaces": interfaces} if interfaces else {}


for _parser in (InterfaceIntent, OspfIntent, IsisIntent):
    register_parser(_parser.rest_path, _parser)
