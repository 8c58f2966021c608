"""Ops maker: learning a routing ops object from a parser output of 10k and 100k routes.

Four leaves walk the output through three regular-expression segments each (vrf, address family,
route) and copy one field per route into the ops object. The floor is plain Python copying the same
fields along the same paths into nested dictionaries. Time per copied value and the growth from 10k
to 100k routes show whether learning stays linear.
"""
import _common  # noqa: F401  (puts the build and the stand-ins on sys.path)
from _common import best_of, report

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


def main():
    rows, per_value = [], {}
    for routes in (10_000, 100_000):
        ShowRoutes.output = parser_output(routes)
        learned = Routing()
        learned.learn()
        assert learned.info == plain_copy(ShowRoutes.output)
        ours = best_of(lambda: Routing().learn(), repeat=3)
        floor = best_of(lambda: plain_copy(ShowRoutes.output), repeat=3)
        rows.append(("learn %dk routes, %d leaves" % (routes // 1000, len(FIELDS)), ours, "plain Python copy", floor))
        per_value[routes] = (ours / (routes * len(FIELDS)), floor / (routes * len(FIELDS)))
    report("Ops maker: learning routes through regex leaves", rows)
    for routes, (ours, floor) in per_value.items():
        print("%6dk routes: %.3f us per copied value, plain copy %.3f us (the maker takes %.0fx the floor)" % (
            routes // 1000, ours * 1e6, floor * 1e6, ours / floor))
    print("growth 10k -> 100k: maker %.1fx, plain copy %.1fx (10x is linear)" % (
        rows[1][1] / rows[0][1], rows[1][3] / rows[0][3]))


if __name__ == "__main__":
    main()
