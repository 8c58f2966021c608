"""Siftr beside jmespath, a plain-Python loop and the same rules in plain Python, on the same questions.

The data is a synthetic routing-table parser output (vrf -> address family -> routes -> prefix ->
route attributes and a next-hop list), of about 10k and 200k leaves. Each question is asked of a
query object built once; building it (flattening the dictionary) is timed on its own line.

The hand-written loop knows the tree's shape and reads only the routes; the rules peer does what the
query object's methods do, over the same flattened leaves, written plainly in Python (each leaf's full
path read, keys and values matched by equality, prefixes kept in sets).
"""
import random

import _common  # noqa: F401  (puts the build and the stand-ins on sys.path)
from _common import best_of, in_turns, report

import jmespath
from skelda.utils.siftr import Siftr

PROTOCOLS = ["ospf", "bgp", "static", "connected"]


def route(rng, prefix, index):
    hops = {}
    for hop in range(1, rng.randint(1, 2) + 1):
        hops[hop] = {
            "index": hop,
            "next_hop": "172.16.%d.%d" % (index % 250, hop),
            "outgoing_interface": "GigabitEthernet0/0/%d" % rng.randrange(48),
            "updated": "0%dw1d" % rng.randrange(9),
        }
    return {
        "route": prefix,
        "active": rng.random() < 0.9,
        "source_protocol": rng.choice(PROTOCOLS),
        "metric": rng.randrange(1000),
        "route_preference": rng.choice([0, 1, 20, 110, 200]),
        "next_hop": {"next_hop_list": hops},
    }


def routing_table(leaves, seed=7):
    rng = random.Random(seed)
    vrfs = {}
    count = index = 0
    while count < leaves:
        vrf = "default" if index % 3 else "vrf%d" % (index % 7)
        prefix = "10.%d.%d.0/24" % (index >> 8 & 255, index & 255)
        entry = route(rng, prefix, index)
        routes = vrfs.setdefault(vrf, {"address_family": {"ipv4": {"routes": {}}}})["address_family"]["ipv4"]["routes"]
        routes[prefix] = entry
        count += 5 + 4 * len(entry["next_hop"]["next_hop_list"])
        index += 1
    return {"vrf": vrfs}


def all_routes(table):
    for vrf in table["vrf"].values():
        for family in vrf["address_family"].values():
            yield from family["routes"].values()


# ---------------------------------------------------------------------------------------------
# The query object's rules in plain Python, over the flattened leaves (the cases these questions use)


def rules_contains(leaves, value, level=None):
    hits = [leaf for leaf in leaves if value in leaf.path + (leaf.value,)]
    if not level:
        return hits
    keys = {}
    for leaf in hits:
        head = leaf.path[:level]
        keys.setdefault(head[-1] if head else leaf.path[-1], len(keys))
    groups = [[] for _ in keys]
    for leaf in leaves:
        first = min((keys[e] for e in leaf.path + (leaf.value,) if e in keys), default=None)
        if first is not None:
            groups[first].append(leaf)
    seen, widened = set(), []
    for group in groups:
        for leaf in group:
            if leaf not in seen:
                seen.add(leaf)
                widened.append(leaf)
    return widened


def rules_contains_key_value(leaves, key, value):
    kept = []
    for leaf in leaves:
        full = leaf.path + (leaf.value,)
        if key in full and value in full:
            keys = [i for i, e in enumerate(full) if e == key]
            if any(i + 1 < len(full) and full[i + 1] == value for i in keys):
                kept.append(leaf)
    return kept


def rules_value_operator(leaves, key, value):
    """value_operator with ">": the number found under the key, leaf by leaf."""
    kept = []
    for leaf in leaves:
        if key in leaf.path:
            at = leaf.path.index(key)
            found = leaf.path[at + 1] if at + 1 < len(leaf.path) else leaf.value
            if float(found) > float(value):
                kept.append(leaf)
    return kept


def rules_get_values(leaves, key, conditions=None, condition_level=0):
    met = {}
    for leaf in leaves:
        parent = leaf.path[:-1]
        if not conditions:
            met[parent] = True
        elif leaf.path[-1] in conditions:
            if leaf.value != conditions[leaf.path[-1]]:
                met[parent] = False
            elif met.get(parent) is not False:
                met[parent] = True
    values, excluded, lengths = [], set(), set()
    for leaf in leaves:
        path = leaf.path
        if key not in path or any(path[:n] in excluded for n in lengths):
            continue
        at = path.index(key)
        if at + 1 == len(path):
            if met.get(path[:condition_level - 1]):
                values.append(leaf.value)
            continue
        excluded.add(path[:at + 2])
        lengths.add(at + 2)
        if met.get(path[:-1]):
            values.append(path[at + 1])
    return values


ROUTES = "values(vrf)[].values(address_family)[].values(routes)[]"
# Each question: (name, siftr chain, jmespath expression, plain loop, the rules in plain Python)
QUESTIONS = [
    (
        "prefixes of ospf routes",
        lambda s: s.contains_key_value("source_protocol", "ospf").get_values("routes"),
        ROUTES + " | [?source_protocol=='ospf'].route",
        lambda t: [r["route"] for r in all_routes(t) if r["source_protocol"] == "ospf"],
        lambda p: rules_get_values(rules_contains_key_value(p, "source_protocol", "ospf"), "routes"),
    ),
    (
        "interfaces of active bgp routes",
        lambda s: s.contains("bgp", level=6).get_values(
            "outgoing_interface", conditions_key_value={"active": True}, condition_level=7),
        ROUTES + " | [?source_protocol=='bgp' && active].values(next_hop.next_hop_list)[].outgoing_interface",
        lambda t: [h["outgoing_interface"] for r in all_routes(t) if r["source_protocol"] == "bgp" and r["active"]
                   for h in r["next_hop"]["next_hop_list"].values()],
        lambda p: rules_get_values(rules_contains(p, "bgp", level=6), "outgoing_interface",
                                   conditions={"active": True}, condition_level=7),
    ),
    (
        "prefixes with metric above 900",
        lambda s: s.value_operator("metric", ">", 900).get_values("routes"),
        ROUTES + " | [?metric > `900`].route",
        lambda t: [r["route"] for r in all_routes(t) if r["metric"] > 900],
        lambda p: rules_get_values(rules_value_operator(p, "metric", 900), "routes"),
    ),
    (
        "metrics of static routes",
        lambda s: s.get_values("metric", conditions_key_value={"source_protocol": "static"}),
        ROUTES + " | [?source_protocol=='static'].metric",
        lambda t: [r["metric"] for r in all_routes(t) if r["source_protocol"] == "static"],
        lambda p: rules_get_values(p, "metric", conditions={"source_protocol": "static"}),
    ),
]


def main():
    for size in (10_000, 200_000):
        table = routing_table(size)
        query = Siftr(table)
        rows = []
        repeat = 5 if size <= 10_000 else 3
        leaves = list(query.paths)
        for name, chain, expression, loop, rules in QUESTIONS:
            compiled = jmespath.compile(expression)
            answer = chain(query)
            assert answer == compiled.search(table) == loop(table) == rules(leaves), name
            # Warm: a query takes a few milliseconds at most, so in cold turns the loop would read the
            # table jmespath had just brought into the caches, and ours its leaves after the rules peer
            # had pushed them out.
            ours, searched, looped, ruled = in_turns(lambda: chain(query), lambda: compiled.search(table),
                                                     lambda: loop(table), lambda: rules(leaves), repeat=repeat,
                                                     warm=True)
            rows.append((name, ours, "jmespath", searched))
            rows.append((name, ours, "python loop", looped))
            rows.append((name, ours, "python rules", ruled))
        build = best_of(lambda: Siftr(table), repeat=repeat)
        rows.append(("building the query object (flattening)", build, "jmespath (none)", 0.0))
        report("Siftr, %d leaves (%d routes)" % (len(query), sum(1 for _ in all_routes(table))), rows)


if __name__ == "__main__":
    main()
