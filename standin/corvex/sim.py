"""Stand-in: simulated connections that answer from recorded files.

`SimConnection`, a device's console, answers commands from recorded output files.

The recordings directory holds one file per command: the command's words joined by "_" with every
character other than letters and digits replaced ("show ip ospf neighbor" -> show_ip_ospf_neighbor.txt).
A command without a recording is rejected with `SubCommandFailure`, as a device rejects an unknown
command. A connection whose settings say `reachable: false` (or whose recordings directory is
missing) fails to connect with `ConnectionError`.

`SimRestConnection`, the REST interface of the network controller that manages the device, answers
GET requests from recorded JSON bodies: "recordings/<the path's words joined by "_">.json"
("/vorn/intent/api/v1/interface" -> vorn_intent_api_v1_interface.json). A path without a recording
gets 404 with a JSON error body.
"""
import json
import os
import re

from corvex.core.errors import ConnectionError, SubCommandFailure


def _words(text):
    return re.sub(r"[^A-Za-z0-9]+", "_", text.strip()).strip("_")


def recording_name(command):
    return _words(command) + ".txt"


def rest_recording_name(path):
    return _words(path) + ".json"


class SimConnection(object):
    def __init__(self, device, alias, recordings=None, reachable=True, os=None, hostname=None, **settings):
        self.device = device
        self.alias = alias
        self.recordings = recordings
        self.reachable = reachable
        self.reported_os = os
        self.hostname = hostname or device.name
        self.settings = settings
        self.connected = False

    def connect(self, init_config_commands=None, learn_hostname=False, learn_os=False):
        log = self.device.log
        log.info("+++ %s: connecting through '%s' (simulated) +++", self.device.name, self.alias)
        if not self.reachable or not self.recordings or not os.path.isdir(self.recordings):
            log.error("+++ %s: no answer through '%s' +++", self.device.name, self.alias)
            raise ConnectionError("failed to connect to %s through '%s'" % (self.device.name, self.alias))
        if learn_hostname:
            log.info("+++ %s: learned hostname %s +++", self.device.name, self.hostname)
        if learn_os and self.reported_os and self.device.os == "generic":
            self.device.os = self.reported_os
            log.info("+++ %s: learned os %s +++", self.device.name, self.reported_os)
        for command in init_config_commands or ():
            self.execute(command)
        self.connected = True
        log.info("+++ %s: connected +++", self.device.name)

    def disconnect(self):
        self.connected = False

    def execute(self, command, **kwargs):
        path = os.path.join(self.recordings, recording_name(command))
        self.device.log.info("+++ %s: executing command '%s' +++", self.device.name, command)
        try:
            with open(path) as stream:
                output = stream.read()
        except FileNotFoundError:
            self.device.log.info("%s\n%% Invalid input detected", command)
            raise SubCommandFailure("Invalid command '%s' on %s" % (command, self.device.name)) from None
        self.device.log.info("%s\n%s", command, output)
        return output


class SimRestResponse(object):
    """The answer to a GET: `status_code`, the body as `text`, and `json()`, the decoded body."""

    def __init__(self, status_code, text):
        self.status_code = status_code
        self.text = text

    def json(self):
        return json.loads(self.text)


class SimRestConnection(object):
    def __init__(self, device, alias, recordings=None, reachable=True, **settings):
        self.device = device
        self.alias = alias
        self.recordings = recordings
        self.reachable = reachable
        self.settings = settings
        self.connected = False

    def connect(self, **kwargs):
        log = self.device.log
        if not self.reachable or not self.recordings or not os.path.isdir(self.recordings):
            log.error("+++ %s: the controller does not answer through '%s' +++", self.device.name, self.alias)
            raise ConnectionError("failed to connect to the controller of %s through '%s'"
                                  % (self.device.name, self.alias))
        self.connected = True
        log.info("+++ %s: connected to the controller through '%s' (simulated) +++", self.device.name, self.alias)

    def disconnect(self):
        self.connected = False

    def get(self, path, **kwargs):
        if not self.connected:
            raise ConnectionError("'%s' of %s is not connected" % (self.alias, self.device.name))
        self.device.log.info("+++ %s: GET %s +++", self.device.name, path)
        try:
            with open(os.path.join(self.recordings, rest_recording_name(path))) as stream:
                return SimRestResponse(200, stream.read())
        except FileNotFoundError:
            body = {"error": "Not Found", "message": "No resource at %s" % path, "status": 404}
            return SimRestResponse(404, json.dumps(body))
