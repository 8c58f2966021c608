"""DeltaMap beside deepdiff's DeepDiff on the same pair of parser outputs.

Each pair is a synthetic show-command parser output (interfaces with counters, addresses and flags,
nested four to six levels) and a copy of it with a few hundred differences: changed leaves, added
and removed keys.
"""
import copy
import random

import _common  # noqa: F401  (puts the build and the stand-ins on sys.path)
from _common import best_of, report

from deepdiff import DeepDiff
from skelda.ops.base.deltamap import DeltaMap


def interface(rng, index):
    """One interface entry of about 40 leaves."""
    counters = {name: rng.randrange(10 ** 9) for name in (
        "in_pkts", "in_octets", "in_unicast_pkts", "in_broadcast_pkts", "in_multicast_pkts", "in_discards",
        "in_errors", "in_crc_errors", "out_pkts", "out_octets", "out_unicast_pkts", "out_broadcast_pkts",
        "out_multicast_pkts", "out_discards", "out_errors", "last_clear")}
    counters["rate"] = {"load_interval": 300, "in_rate": rng.randrange(10 ** 6), "out_rate": rng.randrange(10 ** 6),
                        "in_rate_pkts": rng.randrange(10 ** 4), "out_rate_pkts": rng.randrange(10 ** 4)}
    return {
        "oper_status": rng.choice(["up", "down"]),
        "enabled": rng.random() < 0.9,
        "mtu": rng.choice([1500, 9216]),
        "mac_address": "00:%02x:%02x:00:00:01" % (index >> 8 & 255, index & 255),
        "description": "link %d" % index,
        "bandwidth": 10 ** 7,
        "counters": counters,
        "ipv4": {"10.%d.%d.1/24" % (index >> 8 & 255, index & 255): {
            "ip": "10.%d.%d.1" % (index >> 8 & 255, index & 255), "prefix_length": "24", "secondary": False}},
        "encapsulation": {"encapsulation": "dot1q", "first_dot1q": str(index % 4094 + 1)},
        "flags": ["broadcast", "multicast"],
        "port_channel": {"port_channel_member": False},
    }


def count_leaves(tree):
    if type(tree) is dict:
        return sum(count_leaves(v) for v in tree.values())
    return 1


def parser_output(leaves, seed=1):
    rng = random.Random(seed)
    out = {"interface": {}}
    index = 0
    while count_leaves(out) < leaves:
        for _ in range(max(1, (leaves - count_leaves(out)) // 40)):
            out["interface"]["GigabitEthernet0/0/%d" % index] = interface(rng, index)
            index += 1
    return out


def leaf_paths(tree, prefix=()):
    for key, value in tree.items():
        if type(value) is dict and value:
            yield from leaf_paths(value, prefix + (key,))
        else:
            yield prefix + (key,)


def changed_copy(tree, differences, seed=2):
    """A copy of `tree` with about `differences` changes: 60% changed leaves, 20% added and 20% removed keys."""
    rng = random.Random(seed)
    after = copy.deepcopy(tree)
    paths = rng.sample(list(leaf_paths(after)), differences)
    for n, path in enumerate(paths):
        parent = after
        for key in path[:-1]:
            parent = parent[key]
        if path[-1] not in parent:
            continue
        if n % 5 == 3:
            parent["added_%d" % n] = n
        elif n % 5 == 4:
            del parent[path[-1]]
        else:
            value = parent[path[-1]]
            parent[path[-1]] = value + 1 if type(value) is int else "changed %d" % n
    return after


def main():
    rows = []
    for leaves, differences in ((10_000, 300), (200_000, 400)):
        before = parser_output(leaves)
        after = changed_copy(before, differences)

        def ours():
            delta = DeltaMap(before, after)
            delta.findDiff()
            return delta

        found = len(ours().diffs)
        peer_runs = 5 if leaves <= 10_000 else 1
        rows.append((f"{count_leaves(before)} leaves, {found} differences", best_of(ours, repeat=5),
                     "deepdiff.DeepDiff", best_of(lambda: DeepDiff(before, after), repeat=peer_runs)))
    report("DeltaMap.findDiff on two parser outputs", rows)


if __name__ == "__main__":
    main()
