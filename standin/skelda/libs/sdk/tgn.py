"""Stand-in: a simulated traffic generator, a testbed device of type "tgn".

Every operation records its name and keywords, in order, in `calls`; an operation named in `fail`
raises `SkeldaTgnError` with the text given there. The newer operations take keywords only. The
legacy connect (`via`, `alias`, optional `config`) leaves a `TgnConnection` under the alias, whose
operations record into the same list as "connection.<name>" and fail the same way.
"""
import prettytable

from skelda.harness.exceptions import SkeldaTgnError

TABLE_FIELDS = ["Source/Dest Port Pair", "Traffic Item", "Tx Frames", "Rx Frames", "Frames Delta", "Tx Frame Rate",
                "Rx Frame Rate", "Loss %", "Outage (seconds)"]

# Operations that only act on the generator: their result is None.
_ACTIONS = ("load_configuration", "assign_flowgen_ports", "start_all_protocols", "generate_traffic_streams",
            "apply_traffic", "send_arp", "send_ns", "start_traffic", "clear_statistics",
            "create_skelda_statistics_view", "check_traffic_loss", "compare_traffic_profile", "stop_all_protocols",
            "stop_traffic", "remove_configuration")

_CONNECTION_ACTIONS = ("learn_traffic_streams", "start_routing", "initialize_tgn_ArpNdPim", "start_traffic",
                       "get_current_packet_rate", "get_reference_packet_rate", "check_traffic_loss", "stop_traffic")


def _record(device, operation, kwargs):
    device.calls.append((operation, dict(kwargs)))
    if operation in device.fail:
        raise SkeldaTgnError(device.fail[operation] or "%s failed on %s" % (operation, device.name))


def _action(operation):
    def action(self, **kwargs):
        _record(self, operation, kwargs)

    action.__name__ = operation
    return action


class Tgn(object):
    def __init__(self, name, streams=("stream-1", "stream-2"), fail=None, **attributes):
        self.name = name
        self.type = "tgn"
        self.streams = list(streams)
        self.fail = dict(fail or {})
        self.calls = []
        self.connected = False
        for key, value in attributes.items():
            setattr(self, key, value)

    def operations(self):
        """The names of the recorded calls, in order."""
        return [operation for operation, _ in self.calls]

    def connect(self, **kwargs):
        _record(self, "connect", kwargs)
        self.connected = True
        if "alias" in kwargs:
            setattr(self, kwargs["alias"], TgnConnection(self, kwargs["alias"], kwargs.get("config")))

    def is_connected(self):
        return self.connected

    def get_traffic_stream_names(self):
        _record(self, "get_traffic_stream_names", {})
        return list(self.streams)

    def create_traffic_streams_table(self, **kwargs):
        _record(self, "create_traffic_streams_table", kwargs)
        table = prettytable.PrettyTable(TABLE_FIELDS)
        for number, stream in enumerate(self.streams):
            table.add_row(["%s-%d" % (self.name, number), stream, 1000, 1000, 0, 100, 100, 0, 0])
        table.align = "l"
        return table

    for _operation in _ACTIONS:
        locals()[_operation] = _action(_operation)
    del _operation


class TgnConnection(object):
    """The connection a legacy connect leaves under its alias."""

    def __init__(self, device, alias, config=None):
        self.device = device
        self.alias = alias
        self.config = config

    def _call(self, operation, kwargs):
        _record(self.device, "connection." + operation, kwargs)


def _connection_action(operation):
    def action(self, **kwargs):
        self._call(operation, kwargs)

    action.__name__ = operation
    return action


for _operation in _CONNECTION_ACTIONS:
    setattr(TgnConnection, _operation, _connection_action(_operation))
del _operation
