"""Schema validation beside the `schema` package on the same parser output and an equivalent schema.

The data is a synthetic show-command parser output: an interface table (status, counters, addresses
under wildcard levels) and a routing table (VRF, address family, prefix, next hops), with optional
keys, alternatives, converters and defaults. Sizes are counted in leaves.
"""
import random

import _common  # noqa: F401  (puts the build and the stand-ins on sys.path)
from _common import in_turns, report

import schema as peer
from skelda.parsekern.util.shapeguard import Any, Default, ListOf, Optional, Or, Schema, Use

COUNTERS = ("in_pkts", "in_octets", "in_errors", "in_discards", "out_pkts", "out_octets", "out_errors",
            "out_discards")


def interface(rng, index):
    """One interface entry of 20 leaves (one fewer when the default mtu is left to the schema)."""
    entry = {
        "oper_status": rng.choice(["up", "down"]),
        "enabled": rng.random() < 0.9,
        "bandwidth": str(10 ** 7),  # a text that the schema converts
        "description": "link %d" % index,
        "counters": {name: rng.randrange(10 ** 9) for name in COUNTERS},
        "ipv4": {"10.%d.%d.1/24" % (index >> 8 & 255, index & 255): {
            "ip": "10.%d.%d.1" % (index >> 8 & 255, index & 255), "prefix_length": rng.choice(["24", 24])}},
        "flags": ["broadcast", "multicast"],
        "encapsulation": {"type": "dot1q", "vlan": index % 4094 + 1},
    }
    if index % 2:
        entry["mtu"] = 9216
    return entry


def route(rng, index):
    """One route entry of 9 leaves."""
    return {
        "route": "172.%d.%d.0/24" % (index >> 8 & 255, index & 255),
        "active": True,
        "metric": rng.randrange(100),
        "source_protocol": rng.choice(["ospf", "bgp", "static"]),
        "next_hop": {"next_hop_list": {
            1: {"index": 1, "next_hop": "10.0.0.%d" % (index % 250 + 1), "outgoing_interface": "Ethernet1/1"},
            2: {"index": 2, "next_hop": "10.0.1.%d" % (index % 250 + 1)}}},
    }


def parser_output(leaves, seed=1):
    """Interfaces and routes in equal shares of leaves."""
    rng = random.Random(seed)
    n_intf = max(1, leaves // 2 // 20)
    n_route = max(1, leaves // 2 // 9)
    vrfs = {}
    for i in range(n_route):
        vrf = vrfs.setdefault("vrf%d" % (i % 4), {"address_family": {"ipv4": {"routes": {}}}})
        vrf["address_family"]["ipv4"]["routes"]["172.%d.%d.0/24" % (i >> 8 & 255, i & 255)] = route(rng, i)
    return {
        "interfaces": {"Ethernet1/%d" % i: interface(rng, i) for i in range(n_intf)},
        "vrf": vrfs,
    }


def count_leaves(node):
    if isinstance(node, dict):
        return sum(count_leaves(v) for v in node.values())
    return 1


def ours():
    """The schema as a parser of this package writes it."""
    return Schema({
        "interfaces": {Any(): {
            "oper_status": str,
            "enabled": bool,
            "mtu": Default(int, 1500),
            "bandwidth": Use(int),
            Optional("description"): str,
            "counters": {Any(): int},
            Optional("ipv4"): {Any(): {"ip": str, "prefix_length": Or(str, int)}},
            Optional("flags"): ListOf(str),
            Optional("encapsulation"): {"type": str, Optional("vlan"): int},
        }},
        "vrf": {Any(): {"address_family": {Any(): {"routes": {Any(): {
            "route": str,
            "active": bool,
            Optional("metric"): int,
            Optional("source_protocol"): str,
            "next_hop": {"next_hop_list": {Any(): {
                "index": int,
                "next_hop": str,
                Optional("outgoing_interface"): str,
            }}},
        }}}}}},
    })


def theirs():
    """The same schema written for the `schema` package."""
    return peer.Schema({
        "interfaces": {str: {
            "oper_status": str,
            "enabled": bool,
            peer.Optional("mtu", default=1500): int,
            "bandwidth": peer.Use(int),
            peer.Optional("description"): str,
            "counters": {str: int},
            peer.Optional("ipv4"): {str: {"ip": str, "prefix_length": peer.Or(str, int)}},
            peer.Optional("flags"): [str],
            peer.Optional("encapsulation"): {"type": str, peer.Optional("vlan"): int},
        }},
        "vrf": {str: {"address_family": {str: {"routes": {str: {
            "route": str,
            "active": bool,
            peer.Optional("metric"): int,
            peer.Optional("source_protocol"): str,
            "next_hop": {"next_hop_list": {int: {
                "index": int,
                "next_hop": str,
                peer.Optional("outgoing_interface"): str,
            }}},
        }}}}}},
    })


def main():
    rows = []
    for leaves in (1_000, 10_000, 100_000):
        data = parser_output(leaves)
        mine, peer_schema = ours(), theirs()
        expected = peer_schema.validate(data)
        assert Schema(mine.schema).validate(data) == expected, "the two schemas disagree"
        repeat = 5 if leaves < 100_000 else 3
        ours_time, peer_time = in_turns(lambda: Schema(mine.schema).validate(data), lambda: peer_schema.validate(data),
                                        repeat=repeat)
        n = count_leaves(data)
        rows.append(("validate %d leaves, %.0f ns/leaf" % (n, ours_time * 1e9 / n), ours_time, "schema", peer_time))
    report("shapeguard: Schema.validate beside schema.Schema.validate", rows)


if __name__ == "__main__":
    main()
