"""Siftr beside jmespath (and a plain-Python loop as the floor) on the same questions.

The data is a synthetic routing-table parser output (vrf -> address family -> routes -> prefix ->
route attributes and a next-hop list), of about 10k and 200k leaves. Each question is asked of a
query object built once; building it (flattening the dictionary) is timed on its own line.
"""
import random

import _common  # noqa: F401  (puts the build and the stand-ins on sys.path)
from _common import best_of, report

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


ROUTES = "values(vrf)[].values(address_family)[].values(routes)[]"
# Each question: (name, siftr chain, jmespath expression, plain loop)
QUESTIONS = [
    (
        "prefixes of ospf routes",
        lambda s: s.contains_key_value("source_protocol", "ospf").get_values("routes"),
        ROUTES + " | [?source_protocol=='ospf'].route",
        lambda t: [r["route"] for r in all_routes(t) if r["source_protocol"] == "ospf"],
    ),
    (
        "interfaces of active bgp routes",
        lambda s: s.contains("bgp", level=6).get_values(
            "outgoing_interface", conditions_key_value={"active": True}, condition_level=7),
        ROUTES + " | [?source_protocol=='bgp' && active].values(next_hop.next_hop_list)[].outgoing_interface",
        lambda t: [h["outgoing_interface"] for r in all_routes(t) if r["source_protocol"] == "bgp" and r["active"]
                   for h in r["next_hop"]["next_hop_list"].values()],
    ),
    (
        "prefixes with metric above 900",
        lambda s: s.value_operator("metric", ">", 900).get_values("routes"),
        ROUTES + " | [?metric > `900`].route",
        lambda t: [r["route"] for r in all_routes(t) if r["metric"] > 900],
    ),
    (
        "metrics of static routes",
        lambda s: s.get_values("metric", conditions_key_value={"source_protocol": "static"}),
        ROUTES + " | [?source_protocol=='static'].metric",
        lambda t: [r["metric"] for r in all_routes(t) if r["source_protocol"] == "static"],
    ),
]


def main():
    for size in (10_000, 200_000):
        table = routing_table(size)
        query = Siftr(table)
        rows = []
        repeat = 5 if size <= 10_000 else 3
        for name, chain, expression, loop in QUESTIONS:
            compiled = jmespath.compile(expression)
            answer = chain(query)
            assert answer == compiled.search(table) == loop(table), name
            ours = best_of(lambda: chain(query), repeat=repeat)
            rows.append((name, ours, "jmespath", best_of(lambda: compiled.search(table), repeat=repeat)))
            rows.append((name, ours, "python loop", best_of(lambda: loop(table), repeat=repeat)))
        build = best_of(lambda: Siftr(table), repeat=repeat)
        rows.append(("building the query object (flattening)", build, "jmespath (none)", 0.0))
        report("Siftr, %d leaves (%d routes)" % (len(query), sum(1 for _ in all_routes(table))), rows)


if __name__ == "__main__":
    main()
