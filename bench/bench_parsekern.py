"""Parser base: the cost of a parse of a large parser, and of reading traced output.

Peers: the schema validation alone (what a parse costs at least), a plain-Python selection over the same
flattened output, a plain dict, and a plain-Python recording dictionary doing what UsageMap does.
"""
import _common  # noqa: F401  (puts the package on the path)
from _common import in_turns, paired, report

from skelda.parsekern._parsekern import ParseKern
from skelda.parsekern.util.shapeguard import Any, Optional, Path, Schema
from skelda.parsekern.util.usagemap import UsageMap
from trovan.datastructures.listdict import ListDict

INTERFACES = 2000
OTHER_TREES = 8


def show_interface():
    return {"interface": {
        "Ethernet1/%d" % i: {
            "mtu": 1500, "state": "up", "description": "link %d" % i,
            "counters": {"in_pkts": i * 10, "out_pkts": i * 20, "in_errors": 0},
            "ipv4": {"10.0.%d.%d/24" % (i // 250, i % 250): {"ip": "10.0.0.1", "prefix_length": 24}},
        } for i in range(INTERFACES)}}


class ShowInterface(ParseKern):
    cli_command = "show interface"
    schema = {"interface": {Any(): {
        "mtu": int, "state": str, Optional("description"): str,
        "counters": {"in_pkts": int, "out_pkts": int, Optional("in_errors"): int},
        Optional("ipv4"): {Any(): {"ip": str, "prefix_length": int}},
    }}}

    def cli(self, output=None):
        return output


SELECTED = [["interface", ".*", "counters", "in_pkts"], ["interface", "Ethernet1/1.*", "mtu"]]


def python_selection(selected_keys, output):
    """The selection done in plain Python over the same flattened output and Path comparison."""
    leaves = ListDict(output)
    kept = ListDict()
    for key in selected_keys:
        pattern = Path(key)
        for path, value in leaves:
            if pattern == Path(path):
                kept.append((path, value))
    return kept.reconstruct()


class PyUsageMap(dict):
    """The recording dictionary in plain Python (leaf reads only), as a floor for UsageMap."""

    tracer = {}

    def __getitem__(self, key):
        value = dict.__getitem__(self, key)
        if not isinstance(value, PyUsageMap):
            PyUsageMap.tracer.setdefault(self.dictname, set()).add(self.key_map[key])
        return value

    @staticmethod
    def convert(d, name, parent=()):
        new = PyUsageMap()
        new.key_map, new.dictname = {}, name
        for key, value in d.items():
            path = parent + (key,)
            new.key_map[key] = path
            dict.__setitem__(new, key, PyUsageMap.convert(value, name, path) if isinstance(value, dict) else value)
        return new


def read_all(tree):
    total = 0
    interfaces = tree["interface"]
    for name in list(dict.keys(interfaces)):
        entry = interfaces[name]
        total += entry["mtu"] + entry["counters"]["in_pkts"] + entry["counters"]["out_pkts"]
        total += len(entry["state"]) + len(entry["description"])
    return total


def main():
    output = show_interface()
    parser = ShowInterface(None)
    parse = lambda **kw: parser.parse(output=output, **kw)  # noqa: E731
    validate = lambda: Schema(ShowInterface.schema).validate(output, command=None, warn_unsupported_keys=False)  # noqa: E731
    selected = parser.parse(output=output, selected_keys=SELECTED)
    assert selected == python_selection(SELECTED, parser.parsed_output)

    rows = [
        paired("parse, validated (%d interfaces)" % INTERFACES, parse, "Schema.validate alone", validate, 9),
        paired("parse with selected keys", lambda: parse(selected_keys=SELECTED),
               "parse+Python selection", lambda: python_selection(SELECTED, parse()), 9),
    ]

    def traced_parse():
        ParseKern.key_traceable = True
        try:
            return parse()
        finally:
            ParseKern.key_traceable = False

    rows.append(paired("parse with tracing on", traced_parse, "parse with tracing off", parse, 9))

    # Reads are timed with other trees of the same parser alive and read before, as in a job: the
    # record then holds their equal paths, and the heap their maps.
    others = []
    for _ in range(OTHER_TREES):
        others += [UsageMap.convert(show_interface(), "bench.ShowInterface"),
                   PyUsageMap.convert(show_interface(), "bench.ShowInterface")]
        read_all(others[-2]), read_all(others[-1])
    traced = UsageMap.convert(output, "bench.ShowInterface")
    floor = PyUsageMap.convert(output, "bench.ShowInterface")
    assert read_all(traced) == read_all(output) == read_all(floor)
    reads = in_turns(lambda: read_all(traced), lambda: read_all(output), lambda: read_all(floor), repeat=7)
    rows += [
        paired("UsageMap.convert", lambda: UsageMap.convert(output, "bench.ShowInterface"),
               "plain-Python convert", lambda: PyUsageMap.convert(output, "bench.ShowInterface"), 5),
        ("reading a traced UsageMap", reads[0], "plain dict", reads[1]),
        ("reading a traced UsageMap", reads[0], "plain-Python UsageMap", reads[2]),
    ]
    report("parser base (ratio > 1: skelda faster)", rows)


if __name__ == "__main__":
    main()
