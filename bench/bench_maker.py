"""Ops maker: learning a routing ops object from a parser output of 10k and 100k routes.

Four leaves walk the output through three regular-expression segments each (vrf, address family,
route) and copy one field per route into the ops object. The floor is plain Python copying the same
fields along the same paths into nested dictionaries; it tags nothing and merges nothing. The fairer
peer is plain Python doing the maker's work: each key matched against its pattern, each value copied
into a level that records the command of each leaf key, and each leaf's result merged into a copy of
what the attribute already holds. Time per copied value and the growth from 10k to 100k routes show
whether learning stays linear.

The maker pauses the cyclic collector while it fills the attribute, so the young collection it leaves
behind runs after the call, and the benchmark's ops object, which holds its maker and so a cycle, is freed
by a later collection, where the peers' results are freed inside their calls. The "kept" figures time each
side's result kept alive with the young collection it leaves counted, and free it outside the timing.
"""
import copy
import gc
import re
import time

import _common  # noqa: F401  (puts the build and the stand-ins on sys.path)
from _common import in_turns, report

from skelda.ops.base.maker import Maker

FIELDS = ("active", "metric", "route_preference", "next_hop")
VRFS = ("default", "mgmt", "blue", "red")


def parser_output(routes):
    out = {"vrf": {}}
    per_vrf = routes // len(VRFS)
    for v, vrf in enumerate(VRFS):
        table = out["vrf"].setdefault(vrf, {"address_family": {"ipv4": {"routes": {}}}})
        routes_of = table["address_family"]["ipv4"]["routes"]
        for i in range(per_vrf):
            prefix = "%d.%d.%d.0/24" % (10 + v, i >> 8 & 255, i & 255)
            routes_of[prefix] = {"route": prefix, "active": True, "metric": i % 100, "route_preference": 110,
                                 "next_hop": {"next_hop_list": {1: {"next_hop": "192.168.%d.1" % (i & 255)}}}}
    return out


class ShowRoutes(object):
    """A parser whose output is ready: the benchmark times the maker, not the parsing."""

    output = None

    def __init__(self, device, command, **kwargs):
        pass

    def parse(self, **kwargs):
        return ShowRoutes.output


class Routing(object):
    def __init__(self):
        self.callables = {}
        self.context_manager = {}
        self.maker = Maker(self)

    def learn(self):
        for field in FIELDS:
            self.maker.add_leaf(
                cmd=ShowRoutes, device=None,
                src="vrf[(?P<vrf>.*)][address_family][(?P<af>.*)][routes][(?P<route>.*)][%s]" % field,
                dest="info[vrf][(?P<vrf>.*)][address_family][(?P<af>.*)][routes][(?P<route>.*)][%s]" % field)
        self.maker.make()


def plain_copy(output):
    info = {"vrf": {}}
    for field in FIELDS:
        for vrf, table in output["vrf"].items():
            for af, family in table["address_family"].items():
                dest = info["vrf"].setdefault(vrf, {"address_family": {}})["address_family"].setdefault(
                    af, {"routes": {}})["routes"]
                for prefix, route in family["routes"].items():
                    dest.setdefault(prefix, {})[field] = route[field]
    return info


class Tagged(dict):
    """A level that records, per leaf key, the command that placed it."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.leaf_dict = {}


def tagged_copy(value, cmd):
    if not isinstance(value, dict):
        return copy.deepcopy(value)
    level = Tagged()
    for key, inner in value.items():
        level[key] = tagged_copy(inner, cmd)
        if not isinstance(inner, dict):
            level.leaf_dict[key] = cmd
    return level


def merge(a, b):
    for key, value in b.items():
        if key not in a:
            a[key] = value
            if key in b.leaf_dict:
                a.leaf_dict[key] = b.leaf_dict[key]
        elif isinstance(a[key], dict) and isinstance(value, dict):
            merge(a[key], value)
        elif a[key] != value:
            a[key] = value
            a.leaf_dict[key] = b.leaf_dict.get(key)
    return a


def plain_tagged_learn(output):
    """What the maker does for these leaves, in plain Python: match, copy with tags, merge."""
    patterns = [re.compile(p) for p in ("(?P<vrf>.*)", "(?P<af>.*)", "(?P<route>.*)")]
    ops = {}
    for field in FIELDS:
        branches = []
        for vrf, table in output["vrf"].items():
            if not patterns[0].match(str(vrf)):
                continue
            for af, family in table["address_family"].items():
                if not patterns[1].match(str(af)):
                    continue
                for prefix, route in family["routes"].items():
                    if patterns[2].match(str(prefix)) and field in route:
                        branches.append((vrf, af, prefix, route[field]))
        built = Tagged()
        for vrf, af, prefix, value in branches:
            level = built.setdefault("vrf", Tagged()).setdefault(vrf, Tagged()).setdefault(
                "address_family", Tagged()).setdefault(af, Tagged()).setdefault("routes", Tagged()).setdefault(
                prefix, Tagged())
            level[field] = tagged_copy(value, ShowRoutes)
            if not isinstance(value, dict):
                level.leaf_dict[field] = ShowRoutes
        ops["info"] = merge(copy.deepcopy(ops["info"]), built) if "info" in ops else built
    return ops["info"]


def learn_routes():
    routing = Routing()
    routing.learn()
    return routing


def best_kept(make, repeat=3):
    """The best time of make() with its result kept and the young collection it leaves counted."""
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        kept = make()
        gc.collect(0)
        best = min(best, time.perf_counter() - start)
        del kept
    gc.collect()
    return best


def main():
    rows, fair_rows, per_value, kept = [], [], {}, {}
    for routes in (10_000, 100_000):
        ShowRoutes.output = parser_output(routes)
        learned = Routing()
        learned.learn()
        assert learned.info == plain_copy(ShowRoutes.output) == plain_tagged_learn(ShowRoutes.output)
        ours, floor, fair = in_turns(lambda: Routing().learn(), lambda: plain_copy(ShowRoutes.output),
                                     lambda: plain_tagged_learn(ShowRoutes.output), repeat=3)
        kept[routes] = (best_kept(learn_routes), best_kept(lambda: plain_copy(ShowRoutes.output)),
                        best_kept(lambda: plain_tagged_learn(ShowRoutes.output)))
        case = "learn %dk routes, %d leaves" % (routes // 1000, len(FIELDS))
        rows.append((case, ours, "plain Python copy", floor))
        fair_rows.append((case, ours, "plain Python, tagged", fair))
        values = routes * len(FIELDS)
        per_value[routes] = (ours / values, floor / values, fair / values)
    report("Ops maker: learning routes through regex leaves", rows + fair_rows)
    for routes, (ours, floor, fair) in per_value.items():
        print("%6dk routes: %.3f us per copied value, plain copy %.3f us (the maker takes %.0fx the floor), "
              "plain Python tagging and merging %.3f us" % (routes // 1000, ours * 1e6, floor * 1e6, ours / floor,
                                                           fair * 1e6))
    for routes, (ours, floor, fair) in kept.items():
        print("%6dk routes, kept: the maker %.1f ms, plain copy %.1f ms (%.0fx the floor), plain Python tagging and "
              "merging %.1f ms (%.1fx)" % (routes // 1000, ours * 1e3, floor * 1e3, ours / floor, fair * 1e3, fair / ours))
    print("growth 10k -> 100k: maker %.1fx, plain copy %.1fx, plain tagged %.1fx (10x is linear)" % (
        rows[1][1] / rows[0][1], rows[1][3] / rows[0][3], fair_rows[1][3] / fair_rows[0][3]))


if __name__ == "__main__":
    main()
