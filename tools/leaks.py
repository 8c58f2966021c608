"""Reference-leak check of the native modules: `./dev leaks [-n ROUNDS] [-w WARMUP] [-k SUBSTRING] [-v]`.

Each entry point below is called a few times to warm up caches, then in three batches of ROUNDS calls.
After each batch (and a full garbage collection) four counters are read:

  blocks   sys.getallocatedblocks(): memory blocks held by Python's object allocator (a leaked reference
           keeps its object's block)
  objects  len(gc.get_objects()): live objects the cycle collector tracks
  traced   tracemalloc's current traced size: bytes allocated through Python's allocators
  heap     glibc's mallinfo2() bytes in use: what C++ `new` and `malloc` hold (none of the above sees them)

An entry point leaks when every batch grows a counter by at least its threshold per call (the minimum
over batches, so a cache filled once does not count). The script prints one line per entry point with
the growth per call and a verdict (with -v, each batch's growth below it), and exits with status 1 when
any entry point leaks; a -k that selects no entry point is refused, as a check of nothing passes nothing.

CPython's own refleak runs count references with sys.gettotalrefcount, which exists only on a debug
interpreter; Debian's debug interpreter is not installed here and the modules would need a build for its
ABI, so the check reads the allocator counters and tracemalloc instead. Native functions and lazy
iterators are tracked by the cycle collector; the "cycles" entry builds cycles through them.
"""
import argparse
import copy
import ctypes
import gc
import json
import logging
import os
import sys
import tracemalloc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for path in (os.path.join(ROOT, "standin"), os.path.join(os.environ.get("SKELDA_BUILD", os.path.join(ROOT, "build")), "lib")):
    if path not in sys.path:
        sys.path.insert(0, path)

RECORDINGS = os.path.join(ROOT, "standin", "examples", "learn", "recordings")

# Growth per call, in each of the batches, from which a counter counts as leaking.
THRESHOLDS = {"blocks": 0.5, "objects": 0.5, "traced": 16.0, "heap": 24.0}


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def _heap_reader():
    """glibc's bytes in use (small and mmapped chunks), or None where mallinfo2 is missing."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return lambda: 0
    mallinfo2.restype = _Mallinfo2

    def heap():
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    return heap


_heap = _heap_reader()


def _counters():
    gc.collect()
    gc.collect()
    return {"blocks": sys.getallocatedblocks(), "objects": len(gc.get_objects()),
            "traced": tracemalloc.get_traced_memory()[0], "heap": _heap()}


def unavailable_counters():
    """Counters that read nothing here: without pymalloc (PYTHONMALLOC=malloc, as under the sanitizers)
    there are no allocator blocks, and a sanitizer's allocator answers mallinfo2 with zeros."""
    return {name for name, value in (("blocks", sys.getallocatedblocks()), ("heap", _heap())) if value == 0}


def measure(call, rounds, warmup, batches=3, each_batch=None):
    """Growth per call of each counter: the smallest over the batches. each_batch, when given, is handed
    every batch's number (from 1) and its own growth per call."""
    for _ in range(warmup):
        call()
    before = _counters()
    growth = {name: float("inf") for name in THRESHOLDS}
    for number in range(1, batches + 1):
        for _ in range(rounds):
            call()
        after = _counters()
        batch = {name: (after[name] - before[name]) / rounds for name in THRESHOLDS}
        if each_batch:
            each_batch(number, batch)
        for name in THRESHOLDS:
            growth[name] = min(growth[name], batch[name])
        before = _counters()  # the counters' own list of gc objects is gone again
    return growth


# ------------------------------------------------------------------------------------------------
# The entry points: each a function of no arguments that runs one main path of a module. Each is made
# by a factory so that its fixtures are built once, outside the measured calls.

ENTRIES = []


def entry(name):
    def register(factory):
        ENTRIES.append((name, factory))
        return factory
    return register


def _scratch_folder():
    """A folder of its own for an entry point's files, removed when the check ends."""
    import atexit
    import shutil
    import tempfile
    folder = tempfile.mkdtemp(prefix="skelda-leaks-")
    atexit.register(shutil.rmtree, folder, True)
    return folder


def expect_error(call, *errors):
    try:
        call()
    except errors:
        return
    raise AssertionError("%r raised nothing" % call)


INTERFACES = {"interfaces": {
    "Gi1": {"status": "up", "mtu": 1500, "vlan": "10", "ipv4": {"10.0.0.1/24": {"ip": "10.0.0.1"}}},
    "Gi2": {"status": "down", "mtu": 9000, "tags": [1, 2, {"x": "y"}]},
    "Gi3": {"status": "up", "mtu": " 12 "},
}}


@entry("maker: Leaf._str_to_list")
def _str_to_list():
    from skelda.ops.base.maker import Leaf

    class Holder(object):
        pass

    leaf = Leaf(parent=Holder(), cmd="show x", device=None, src="info[a]", dest="info[a]", attributes=[], outputs={})
    texts = ["info[vrf][(?P<vrf>.*)][address_family][ipv4 unicast][router_id]", "info vrf", "[a\tb]", "",
             "[(?P<x>(a|b))][0]"]

    def call():
        for text in texts:
            leaf._str_to_list(text)
        expect_error(lambda: leaf._str_to_list(["a"]), TypeError)
    return call


@entry("pathpull: str_to_list, verifier, loading")
def _pathpull():
    from skelda.utils.pathpull import load_attribute, str_to_list, structure_verifier
    texts = ["info[vrf][(?P<vrf>.*)][address_family][ipv4 unicast][router_id]", "[a b c][x]", "", "[(?P<x>(a|b))]"]

    def call():
        for text in texts:
            str_to_list(text)
            structure_verifier(text, {"any": "data"})
        expect_error(lambda: structure_verifier("[a]"), TypeError)
        load_attribute(None, "os.path.join")
        expect_error(lambda: load_attribute(None, "os.no_such_name"), Exception)
    return call


@entry("siftr: filter chains")
def _siftr_chains():
    from skelda.utils.siftr import Siftr

    def call():
        query = Siftr(INTERFACES)
        query.contains("Gi[12]", regex=True).contains("status").get_values("[0]")
        query.contains_key_value("status", "up").reconstruct()
        query.not_contains("mtu").count()
        query.value_operator("mtu", ">=", 1000).reconstruct()
        query.sum_value_operator("mtu", ">", 10)
        query.contains("nothing").get_values("interfaces")
        list(query)
    return call


@entry("siftr: textual query")
def _siftr_query():
    from skelda.utils.siftr import Siftr
    queries = ["contains('up').count()", "contains('Gi1').contains_key_value('status', 'up').reconstruct()",
               "contains('interfaces').get_values('[1]')"]

    def call():
        for text in queries:
            Siftr.query_validator(text)
            Siftr.str_to_siftr_query(INTERFACES, text)
        Siftr.query_validator("nothing('x')")
        expect_error(lambda: Siftr.str_to_siftr_query(INTERFACES, "nothing('x')"), Exception)
    return call


@entry("shapeguard: Schema.validate")
def _schema_validate():
    from skelda.parsekern.util import exceptions as exc
    from skelda.parsekern.util.shapeguard import And, Any, Default, ListOf, Optional, Or, Schema, Use
    schema = Schema({"interfaces": {Any(): {
        "status": Or("up", "down"), "mtu": And(Use(int), int), Optional("vlan"): str,
        Optional("ipv4"): {Any(): {"ip": str}}, Optional("tags"): list, Optional("speed"): Default(int, 10),
        Optional("list"): ListOf({"a": int})}}})
    good = copy.deepcopy(INTERFACES)
    bad_type = {"interfaces": {"Gi1": {"status": "up", "mtu": "x"}}}
    missing = {"interfaces": {"Gi1": {"status": "up"}}}
    unknown = {"interfaces": {"Gi1": {"status": "up", "mtu": 1, "what": 1}}}
    errors = (exc.SchemaError, exc.SchemaTypeError, exc.SchemaMissingKeyError, exc.SchemaUnsupportedKeyError,
              exc.SchemaValueError)

    def call():
        schema.validate(good)
        schema.apply_defaults(good)
        for data in (bad_type, missing, unknown):
            # A Schema object serves one failing validation: it keeps the missing keys it found in its
            # `missed` list, so a failing check gets a fresh object as the parse flow makes one.
            failing = Schema(schema.schema)
            expect_error(lambda: failing.validate(data), *errors)
    return call


@entry("deltamap: DeltaMap.findDiff")
def _deltamap():
    from skelda.ops.base.deltamap import DeltaMap
    before = copy.deepcopy(INTERFACES)
    after = copy.deepcopy(INTERFACES)
    after["interfaces"]["Gi1"]["mtu"] = 9216
    after["interfaces"]["Gi4"] = {"status": "up"}
    del after["interfaces"]["Gi2"]["tags"]

    def call():
        delta = DeltaMap(before, after)
        delta.findDiff()
        str(delta)
        delta.added(), delta.removed(), delta.modified()
        same = DeltaMap(before, copy.deepcopy(before))
        same.findDiff()
    return call


@entry("usagemap: convert and traced reads")
def _usagemap():
    from skelda.parsekern.util.usagemap import UsageMap
    name = "leaks.ShowThing"

    def call():
        UsageMap.tracer[name] = set()
        tree = UsageMap.convert(INTERFACES, name)
        interfaces = tree["interfaces"]
        for key in interfaces.keys():
            entry = interfaces[key]
            entry.get("status"), entry["mtu"], entry.get("absent")
        copy.copy(tree), copy.deepcopy(tree)
        interfaces.pop("Gi3")
        expect_error(lambda: tree["nothing"], KeyError)
        del UsageMap.tracer[name]
    return call


CATALOGUE = {
    "tokens": {"os": ["tarnq"]},
    "token_order": ["os", "platform", "revision"],
    "show version": {"folders": {"tarnq": {
        "tokens": {"os": "tarnq"},
        "folders": {
            "tq": {"tokens": {"os": "tarnq", "platform": "tq"}, "package": "lib", "module_name": "tarnq.tq.show",
                   "class": "ShowTq"},
            "ranged": {"tokens": {"os": "tarnq", "revision": {"min": "2", "max": "4"}}, "package": "lib",
                       "module_name": "tarnq.show", "class": "ShowNew"}},
        "package": "lib", "module_name": "tarnq.show", "class": "Show"}}},
}


@entry("abstract: AbstractTree.from_json and lookups")
def _abstract_tree():
    from skelda.abstract.package import AbstractTree
    tokens = {"os": "tarnq", "platform": "tq", "revision": "3"}

    def call():
        tree = AbstractTree.from_json(CATALOGUE, feature="parser")
        top = tree["show version"]
        top["tarnq"]["tq"].ptr
        [node.ptr for node in tree.iter_lookup(tokens, top="show version")]
        [node.ptr for node in tree.iter_lookup({"os": "other"}, top="show version")]
        expect_error(lambda: tree["absent"], KeyError)
    return call


class _Device(object):
    """A zelk device answering from the example recordings of R1."""

    def __init__(self):
        self.name, self.os, self.connected = "R1", "zelk", True
        self.log = logging.getLogger("leaks.device")

    @property
    def device(self):
        return self

    def execute(self, command, **kwargs):
        name = "_".join(command.split()) + ".txt"
        with open(os.path.join(RECORDINGS, "r1", name)) as stream:
            return stream.read()


@entry("maker: example ops Interface.learn")
def _maker():
    from skelda.libs.ops.interface.zelk.interface import Interface
    device = _Device()

    def call():
        ops = Interface(device)
        ops.learn()
        ops.to_dict()
        ops.maker = None  # the maker holds its parent: no cycle through its native methods survives
    return call


@entry("parsekern: example parser parse()")
def _parse():
    from skelda.libs.parser.zelk.show_interfaces import ShowInterfacesBrief
    device = _Device()
    output = device.execute("show interfaces brief")

    def call():
        ShowInterfacesBrief(device=device).parse()
        ShowInterfacesBrief(device=device).parse(output=output)
    return call


@entry("truthkit: predicate constructors and reports")
def _predicates():
    from skelda.truthkit._truthkit import (AndPredicate, DictEqualPredicate, InPredicate, InRangePredicate,
                                           IsSequenceEqualDiffPredicate, IsSubsetPredicate, IsSupersetPredicate,
                                           ListEqualPredicate, NotPredicate, OrPredicate,
                                           PredicateTestedFalseSignal)

    def call():
        inner = [InPredicate(1, [1, 2]), InRangePredicate(5, range(1, 3)), ListEqualPredicate([1, 2], [2, 1])]
        for predicate in inner + [AndPredicate(*inner), OrPredicate(*inner), NotPredicate(inner[1]),
                                  DictEqualPredicate({"a": 1, "b": [1]}, {"a": 2, "c": 1}),
                                  IsSubsetPredicate([1, 2], [1, 3]), IsSupersetPredicate([1], [1, 2]),
                                  IsSequenceEqualDiffPredicate([1, 2, 3], [1, 3, 4])]:
            predicate()
            predicate.dump()
            str(predicate)
            try:
                predicate.assert_test()
            except PredicateTestedFalseSignal:
                pass
    return call


class _Vrf(object):
    def __init__(self, **kw):
        self.__dict__.update(kw)


@entry("attributes: format and mapping_items")
def _attributes():
    from skelda.conf.base.attributes import AttributesHelper
    vrf = _Vrf(name="blue", description="a vrf", mtu=1500, m={"b": 2, "a": 1, "c": 3})

    def call():
        helper = AttributesHelper(vrf, attributes="description")
        helper.format("vrf context {name}")
        helper.format("vrf context {name}", force=True)
        helper.format("description {description}")
        helper.format("my arg 0x{my_arg:08x}", my_arg=123)
        expect_error(lambda: helper.format("{", force=True), ValueError)
        everything = AttributesHelper(vrf, None)
        [(k, v, h.attributes) for k, v, h in everything.mapping_items("m", sort=True)]
        [(k, v) for k, v, h in AttributesHelper(vrf, {"m": {"a": None}}).mapping_items("m")]
    return call


@entry("catreader: catalogue readers")
def _catreader():
    import types
    import skelda.catreader as reader
    folder = _scratch_folder()
    with open(os.path.join(folder, "ops.json"), "w", encoding="utf-8") as stream:
        json.dump({"doc": "caf\u00e9", "n": [1, 2.5, None, True], "x": {"y": "\U0001F600"}}, stream)
    package = types.ModuleType("skelda.libs.ops")
    package.__path__ = [folder]
    missing = types.ModuleType("skelda.libs.sdk.triggers")
    missing.__path__ = [os.path.join(folder, "absent")]
    saved = {name: sys.modules.get(name) for name in ("skelda.libs.ops", "skelda.libs.sdk.triggers")}
    logging.getLogger("skelda.catreader").setLevel(logging.CRITICAL)

    def call():
        sys.modules["skelda.libs.ops"], sys.modules["skelda.libs.sdk.triggers"] = package, missing
        try:
            reader.get_ops_json()
            reader._catreader("ops")
            reader.get_triggers_json()
        finally:
            for name, module in saved.items():
                if module is None:
                    sys.modules.pop(name, None)
                else:
                    sys.modules[name] = module
    return call


@entry("profile: Profile.compare")
def _profile_compare():
    import skelda.utils.profile as profile
    from skelda.utils.profile import Profile

    class Device(object):
        def __init__(self, name):
            self.name, self.alias = name, name

    class Testbed(object):
        def __init__(self, *devices):
            self.devices = {d.name: d for d in devices}

        def find_devices(self, aliases=None):
            return [d for d in self.devices.values() if d.alias in aliases]

    bed = Testbed(Device("r1"), Device("r2"))
    before = {"ospf": {"r1": {"a": 1, "b": {"c": 2}}, "r2": {"x": 1}}, "bgp": {"r1": {"z": 1}}, "isis": {}}
    after = {"ospf": {"r1": {"a": 1, "b": {"c": 3}}, "r2": {"x": 1}}, "bgp": {"r1": {"z": 1}}, "mpls": {}}
    logging.getLogger("skelda.utils.profile").setLevel(logging.CRITICAL)
    exclude = profile.get_ops_exclude
    profile.get_ops_exclude = lambda feature, device: []

    def call():
        Profile.compare(before, after, testbed=bed)
    call.restore = lambda: setattr(profile, "get_ops_exclude", exclude)
    return call


def _test_helper(folder, name):
    """A plain helper module of the tests (recorded outputs, fixture builders), loaded from its file."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("_leaks_" + name, os.path.join(ROOT, "tests", folder, name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _quiet(*loggers):
    for name in loggers:
        logging.getLogger(name).setLevel(logging.CRITICAL)


class _ShowDevice(object):
    """A device answering show commands from a table of outputs."""

    def __init__(self, name, os_name, outputs):
        self.name, self.os, self.outputs = name, os_name, outputs

    def is_connected(self, alias=None):
        return True

    def execute(self, command, **kwargs):
        return self.outputs[command]


@entry("rowforge: oper_check, oper_fill, oper_fill_tabular")
def _rowforge():
    from skelda.rowforge import _rowforge as rf
    fix = _test_helper("rowforge", "_rowforgefix")
    fix.register_zelk(rf)
    device = _ShowDevice("R1", "zelk", {"show interfaces": fix.SHOW_INTERFACES, "show version": fix.SHOW_VERSION,
                                        "show interfaces brief": fix.SHOW_BRIEF})
    _quiet("skelda.rowforge._rowforge", "skelda.rowforge.core")

    def call():
        passing = rf.oper_check(attrvalpairs=[("intf-name", "Gi2"), ("intf-status", "administratively down"),
                                              ("intf-mtu", (1500, 9000))],
                                device_output=fix.SHOW_INTERFACES, device_os="zelk")
        passing()
        str(passing)
        failing = rf.oper_check(device, "show-intf", [("intf-name", "Gi1"), ("intf-mtu", 1500)], refresh_cache=True)
        failing()
        str(failing)
        rf.oper_fill(device, "show-version", [("hostname", "R1"), ("version", None)], refresh_cache=True)()
        rf.oper_fill(attrvalpairs=[("intf-name", "Gi2")], regex_tag_fill_pattern="intf-(status|mtu|bw)",
                     device_output=fix.SHOW_INTERFACES, device_os="zelk")()
        rf.oper_fill_tabular(device, "show-brief", header_fields=fix.BRIEF_HEADER, skip_header="^-+",
                             table_terminal_pattern=r"^R1#\s*$", refresh_cache=True)
        rf.oper_fill_tabular(device, "show-brief", header_fields=fix.BRIEF_HEADER, index=[1, 0],
                             skip_header="^-+", table_terminal_pattern="^R1#")
        expect_error(lambda: rf.oper_fill_tabular(device_output="x", index=[]), Exception)
    return call


STATEDOC_PAGE = ("<html><body><p>self.not_a_block = 1</p><div class=\"code panel\"><pre class=\"syntaxhighlighter-pre\" "
                 "data-syntaxhighlighter-params=\"brush: py\">self.info =\n{\n    'vrf': {\n        [vrf]: {  # vrf\n"
                 "\t        'mtu': int,\n            neighbor: {\n                'state': str\n            }\n"
                 "        }\n    }\n}</pre></div></body></html>")


# A page whose block would put a call into the written file (refused), beside a leaf typed "str or None"
# that only the token check can judge.
STATEDOC_REFUSED_BLOCK = "self.x = {\n    'a': str or None,\n    print(1): int\n}"


@entry("statedoc: rewrite steps and main, a page refused for what it would write")
def _statedoc():
    from skelda.ops import statedoc
    folder = _scratch_folder()
    pages = os.path.join(folder, "htmls")
    refused = os.path.join(folder, "refused")
    os.mkdir(pages)
    os.mkdir(refused)
    for name in ("vrf.htm", "Template.htm"):
        with open(os.path.join(pages, name), "w") as stream:
            stream.write(STATEDOC_PAGE)
    start, end = STATEDOC_PAGE.index("self.info"), STATEDOC_PAGE.index("</pre>")
    with open(os.path.join(refused, "evil.htm"), "w") as stream:
        stream.write(STATEDOC_PAGE[:start] + STATEDOC_REFUSED_BLOCK + STATEDOC_PAGE[end:])
    block = "self.info =\n{\n    'vrf': {\n        [vrf]: {  # vrf name\n\t        'mtu': int,\n    }\n}"
    saved = statedoc.DESTFILE, sys.argv

    def call():
        for step in range(1, 11):
            statedoc._rewrite_step(step, block)
        expect_error(lambda: statedoc._rewrite_step(11, block), Exception)
        statedoc.DESTFILE, sys.argv = os.path.join(folder, "ops_schema.py"), ["statedoc", "--html_path", pages]
        try:
            statedoc.main()
            sys.argv = ["statedoc", "--html_path", refused]
            expect_error(statedoc.main, ValueError)
        finally:
            statedoc.DESTFILE, sys.argv = saved
    return call


@entry("sprinkler: names, MAC addresses, network steppers")
def _sprinkler():
    from skelda.conf.base.sprinkler import InterfaceName, Ip, Ipv6, IpUtils

    class Device(object):
        name, interfaces = "R1", dict.fromkeys(["loopback0", "loopback1", "Vlan1", "port-channel0"])

    def call():
        InterfaceName.loopback(Device, "loopback")
        InterfaceName.vlan(Device, "vlan", ["10", 11])
        InterfaceName.port_channel(Device, "port-channel")
        for address in ("10.0.0.1", "ff02::1:ff00:1234", 167772161):
            IpUtils.ip_to_mac(address)
        expect_error(lambda: IpUtils.ip_to_mac("not an address"), ValueError)
        for cls, root, mask in ((Ip, "10.0.0.0", "20"), (Ipv6, "2001:db8::fff0", "127")):
            stepper = cls(root, mask)
            stepper.next_ip()
            try:
                while True:
                    stepper.next_network()
            except StopIteration:
                pass
        expect_error(lambda: Ip("1.1.1.1", "32").next_network(), ValueError)
    return call


@entry("testbed: configuration testbed construction")
def _testbed():
    import warnings
    from skelda.conf.base.testbed import Device, Testbed

    def call():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            Testbed("tb", devices=[Device("R1")])
            Testbed("tb")
    return call


@entry("timeout: Timeout and TempResult")
def _timeout():
    from skelda.utils.timeout import TempResult, Timeout

    class Section(object):
        def passed(self, reason=None, **kwargs):
            pass

        failed = errored = skipped = blocked = aborted = passx = passed

    section = Section()

    def call():
        t = Timeout(0, 0, disable_log=True)
        while t.iterate():
            t.sleep()
        result = TempResult(section)
        result.passed("fine")
        result.failed("not fine")
        result.result()
        Timeout(max_time=10, interval=2.5).iterate()
    return call


@entry("basekinds: Range")
def _basekinds():
    from skelda.utils.quenvo_collections.basekinds import Range

    class Concrete(Range):
        __slots__ = ("_range",)

        def __init__(self, *args):
            self._range = range(*args)

        start = property(lambda self: self._range.start)
        stop = property(lambda self: self._range.stop)
        step = property(lambda self: self._range.step)

        def __len__(self):
            return len(self._range)

        def __getitem__(self, index):
            return self._range[index]

    def call():
        a, b = Concrete(1, 9, 2), Concrete(1, 10, 2)
        a == b, a != b, a == range(1, 9, 2), hash(a), a.count(3), a.count(4), 5 in a
        expect_error(Range, TypeError)
    return call


class _Reporter(object):
    """The reporter of a verification container: outcomes kept in memory, ids claimed once."""

    def __init__(self):
        self.ids, self.outcomes = set(), []

    def get_section(self):
        return {"result": None}


class _Verification(object):
    def __init__(self, uid, reporter, fails=False):
        self.uid, self.reporter, self.fails, self.result = uid, reporter, fails, None

    def __enter__(self):
        from trovan.reporter.exceptions import DuplicateIDError
        if self.uid in self.reporter.ids:
            raise DuplicateIDError(self.uid)
        self.reporter.ids.add(self.uid)
        return self

    def __exit__(self, kind, value, trace):
        self.reporter.outcomes.append((self.uid, kind))
        return True

    def __call__(self):
        if self.fails:
            raise ValueError("verification failed")


@entry("verirun: Verifications run in order, run()")
def _verirun():
    from skelda.harness.verirun import Verifications, run

    def call():
        reporter = _Reporter()
        made = Verifications(uid="verify_all")
        made.reporter = reporter
        made.verifiers.extend([_Verification("a", reporter), _Verification("b", reporter, fails=True),
                               _Verification("a", reporter)])
        made()
        str(made)
        run(_Verification("c", reporter))
        run(_Verification("c", reporter))
    return call


CATALOGUE_PARSER = """from skelda.parsekern._parsekern import ParseKern
from skelda.parsekern.util.shapeguard import Optional


class ShowSchema(ParseKern):
    \"\"\"Schema of show x.\"\"\"
    schema = {"x": {Optional("y"): int}}


class ShowX(ShowSchema):
    cli_command = ["show x", "show x vrf {vrf} | include {word}"]
"""


@entry("catbuilder: parser catalogue of a package")
def _catbuilder():
    import pathlib
    from skelda.json import catbuilder as C
    fix = _test_helper("json", "_catfix")
    root = pathlib.Path(_scratch_folder())
    name = "leakscat%d" % os.getpid()
    package = root / name
    (package / "tok").mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "tok" / "__init__.py").write_text(fix.token(os="a"))
    (package / "tok" / "show_x.py").write_text(CATALOGUE_PARSER)
    sys.path.insert(0, str(root))
    _quiet("skelda.json.catbuilder")

    def call():
        maker = fix.made(C.MakeParsers, name, package, style="github", link="https://g/{branch}/")
        json.dumps(maker.output, cls=C.SkeldaJsonEncoder)
    call.restore = lambda: sys.path.remove(str(root))
    return call


class _NullSummary(object):
    """A summary table that keeps nothing."""

    def __init__(self, *args, **kwargs):
        pass

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return lambda *args, **kwargs: None


@entry("stagecore: connect and disconnect")
def _stagecore():
    import skelda.harness._stagecore as stagecore
    fix = _test_helper("harness", "_stagefix")
    r1 = fix.Device("R1", os.devnull, mapping={"cli": "vty", "netconf": "nc"},
                    connections={"b": {"ip": fix.Address("10.0.0.1")}}, interfaces={"10.0.0.1": "Mgmt0"})
    r2 = fix.Device("R2", os.devnull, fail_connect="refused")
    tg = fix.Device("TG", os.devnull, type="tgn")
    for device in (r1, r2, tg):
        device.record_file = os.devnull  # the actions are not kept
    lab = fix.Testbed(r1, r2, tg)
    script = fix.Script(mapping_data={"devices": {"R1": {"netconf_pool_size": 2}, "R2": {}, "TG": {}}})
    saved = stagecore.Summary
    stagecore.Summary = _NullSummary
    _quiet(fix.LOGGER)

    def call():
        fix.run(stagecore.connect, fix.setup_section(script), lab, None, parallel=False)
        fix.run(stagecore.disconnect, fix.cleanup_section(script), lab, None)
    call.restore = lambda: setattr(stagecore, "Summary", saved)
    return call


@entry("stagecore: configure items from the datafile")
def _stagecore_configure():
    import skelda.harness._stagecore as stagecore
    fix = _test_helper("harness", "_stagefix")
    a, b, t = (fix.Device("A", os.devnull), fix.Device("B", os.devnull, os="kestos"),
               fix.Device("T", os.devnull, type="tgn"))
    for device in (a, b, t):
        device.record_file = os.devnull
    servers = {"tftp": fix.Server("10.9.9.9", username="admin", password="secret", path="/cfg")}
    lab = fix.Testbed(a, b, t, servers=servers)
    config = {"devices": {
        "B": {2: {"config": "b2.cfg", "vrf": "mgmt"}, 10: {"config": "b10.cfg", "sleep": 0, "invalid": ["x"]}},
        "A": {1: {"config": "a1.cfg", "verify": {"method": "m.f"}}, 2: {"config": "a2.cfg", "type": "setup"}},
        "T": {9: {"type": "whatever"}},
    }, "sleep": 0}
    script = fix.Script(mapping_data={"devices": {"A": {}, "B": {}, "T": {}}}, config_data=config)
    saved = stagecore.Summary, stagecore.pcall_configure
    stagecore.Summary, stagecore.pcall_configure = _NullSummary, lambda device_dict: None  # nothing is forked
    _quiet(fix.LOGGER)

    def call():
        fix.run(stagecore.configure, fix.setup_section(script), lab, None)
        fix.run(stagecore.configure, fix.cleanup_section(script), lab, None)

    def restore():
        stagecore.Summary, stagecore.pcall_configure = saved
    call.restore = restore
    return call


CLEAN_PACKAGE = {
    "__init__.py": "class _Pkg:\n    order = ['os', 'platform']\n\n\n__abstract_pkg = _Pkg()\n",
    "stages/__init__.py": "",
    "stages/stages.py": "class Public:\n    \"\"\"A public stage.\"\"\"\n\n\nclass _Private:\n    pass\n",
    "stages/zelk/__init__.py": "from skelda.abstract import Token\n__abstract_token = Token(__name__, {'os': 'zelk'})\n",
    "stages/zelk/stages.py": "class Public:\n    pass\n\n\nclass Zelk:\n    pass\n",
}


def _package_on_path(prefix, files):
    """Writes {relative path: source} as a package of a unique name on sys.path; returns the name."""
    root = _scratch_folder()
    name = "%s%d" % (prefix, os.getpid())
    for relative, source in files.items():
        path = os.path.join(root, name, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as stream:
            stream.write(source)
    sys.path.insert(0, root)
    return name


@entry("clean.extend: ExtendClean.extend")
def _clean_extend():
    import skelda.clean.extend as extend
    name = _package_on_path("leaksclean", CLEAN_PACKAGE)

    def call():
        maker = extend.ExtendClean(name)
        maker.extend()
        json.dumps(maker.output)
    return call


class _LearnDevice(object):
    def __init__(self, name):
        self.name, self.os, self.alias = name, "zelk", name + "-alias"
        self.log = logging.getLogger("leaks.learn.device")
        self.api = self

    def get_running_config_dict(self):
        return {"hostname %s" % self.name: {}, "interface Gi0/0": {"mtu 1500": {}}}


class _LearnOps(object):
    def __init__(self, device):
        self.device = device

    def learn(self):
        self.device.log.info("learning")

    def to_dict(self):
        return {"vrf": 1, "Global": {"a": [1, 2]}}


@entry("cli learn: options and one device's retrieval")
def _learn():
    from skelda.cli.commands import learn
    folder = _scratch_folder()
    device = _LearnDevice("R1")
    saved = learn.get_ops, learn.get_ops_exclude

    def get_ops(feature, device):
        if feature != "ospf":
            raise LookupError("no ops for %s" % feature)
        return _LearnOps

    learn.get_ops, learn.get_ops_exclude = get_ops, lambda feature, device: ["age"]
    command = learn.LearnCommand(prog="skelda learn")

    def call():
        command.parse_args(["ospf", "--testbed-file", "tb.yaml", "--devices", "R1", "R2", "--output", folder])
        for feature in ("config", "ospf", "bgp"):
            command._retrieve_ops(device, feature, folder)
    call.restore = lambda: setattr(learn, "get_ops", saved[0]) or setattr(learn, "get_ops_exclude", saved[1])
    return call


class _QaltDevice(object):
    """A device of the controller: a parsed table per REST path, and a REST connection for raw paths."""

    class _Answer(object):
        status_code = 200

        def json(self):
            return {"k": [True, {"x": None}]}

    def __init__(self, name):
        self.name, self.os, self.alias = name, "zelk", name + "-alias"
        self.connectionmgr = self
        self.connections = {"rest": self}

    def parse(self, path, alias=None):
        if path.endswith("/interface"):
            raise LookupError("no parser")
        return {"b": [1], "a": {"z": None}}

    def get(self, path):
        return self._Answer()


@entry("cli qalt: options and one device's fetches")
def _qalt():
    from skelda.cli.commands import qalt
    folder = _scratch_folder()
    device = _QaltDevice("R1")
    command = qalt.QaltCommand(prog="skelda qalt")
    command.vias = {}

    def call():
        command.parse_args(["ospf", "--testbed-file", "tb.yaml", "--devices", "R1", "--output", folder])
        for feature in ("ospf", "interface", "/vorn/intent/api/v1/x"):
            command._retrieve_feature(device, feature, folder)
    return call


@entry("cli template commands: string_in")
def _template_commands():
    from skelda.cli.commands import tplaction, tplreader
    texts = ["", "Add_2.x-y", "a b", "\u00e9", "a/b", "\ud800", "name" * 20]

    def call():
        for module in (tplaction, tplreader):
            for text in texts:
                module.string_in(text, module.ALLOWED_CHARSET)
    return call


DEVELOP_TABLE = {
    "trovan": {"url": "u-t", "repo_name": "trovan", "related_pkgs": ["orv", "orv.log"]},
    "skelda.libs": {"url": "u-l", "repo_name": "libs", "related_pkgs": ["skelda.libs.sdk", "skelda.libs.ops"]},
    "skelda.libs.sdk": {"url": "u-l", "repo_name": "libs"},
    "skelda.libs.ops": {"url": "u-l", "repo_name": "libs"},
    "internal.only": {"repo_name": "io"},
    "x.tool": {"url": None, "repo_name": "x"},
}


@entry("cli develop: package table and selection")
def _develop():
    from skelda.cli.commands import develop
    command = develop.DevelopCommand(prog="trovan develop")
    _quiet("skelda.cli.commands.develop")

    def call():
        command.is_internal_installation(["pip", "orv.quenvo"])
        table = command.rebuild_pkg_data(DEVELOP_TABLE, False)
        command.check_requested_packages_validity(["all", "trovan"], table)
        expect_error(lambda: command.check_requested_packages_validity(["trovan", "nope"], table), Exception)
        command.rebuild_package_list(["trovan", "all", "zzz", "skelda.libs"], table)
        for name in ("skelda.libs.parser.x", "skelda.libs.parser", "trovan"):
            command.is_pkg_part_of_skeldalibs(name)
    return call


class _Clock(object):
    """time.time and time.sleep of a clock that only moves when slept on."""

    def __init__(self):
        self.now = 100.0

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds


@entry("truthkit: timed predicates and prerequisites")
def _timed():
    import time
    from skelda.truthkit._truthkit import Prerequisite, PrerequisiteWhile, TimedPredicate
    clock = _Clock()
    saved = time.time, time.sleep
    time.time, time.sleep = clock.time, clock.sleep
    _quiet("skelda.truthkit._truthkit")

    def call():
        Prerequisite(True, [1, "x"], timeout=10)()
        Prerequisite(0, iterations=3)()
        PrerequisiteWhile(1, "x", iterations=3)()
        expect_error(lambda: Prerequisite(1, timeout=1, iterations=1), Exception)
        timed = TimedPredicate(timeout=4, interval=2)
        timed.timed_iterate(lambda: None, None)
        timed.time_remaining
        expect_error(lambda: timed.timed_iterate(5, False), ValueError)
    call.restore = lambda: setattr(time, "time", saved[0]) or setattr(time, "sleep", saved[1])
    return call


class _Refused(object):
    def __reduce__(self):
        return (os.system, ("echo refused",))


@entry("profile: snapshot files read safely")
def _snapshots():
    import collections
    import datetime
    import decimal
    import dill
    from skelda.conf.base.utils import QDict
    from skelda.utils.profile import unpickle
    folder = _scratch_folder()
    data = {"ospf": {"uut": {
        "set": {1, 2}, "tuple": (1, 2.5, None, True), "bytes": b"x", "od": collections.OrderedDict(a=1),
        "dd": collections.defaultdict(list, b=[1]), "dq": collections.deque([1]),
        "when": datetime.datetime(2026, 12, 17, 15, 0, tzinfo=datetime.timezone.utc),
        "dec": decimal.Decimal("1.10"), "parsed": QDict(a=QDict(b=1))}}}
    good, bad = os.path.join(folder, "golden"), os.path.join(folder, "refused")
    with open(good, "wb") as stream:
        stream.write(dill.dumps(data))
    with open(bad, "wb") as stream:
        stream.write(dill.dumps({"x": _Refused()}))

    def call():
        unpickle(good)
        expect_error(lambda: unpickle(bad), Exception)
    return call


@entry("attributes: sub-attributes of a feature, inherited reads")
def _sub_attributes():
    from skelda.conf.base.attributes import AttributesHelper, AttributesInheriter
    net = _test_helper("conf", "test_attributes_subattributes")

    class Parent(object):
        def __init__(self):
            self.plain, self.own = "parent plain", "parent own"

    def call():
        r1, r2 = net.Device("R1"), net.Device("R2", os="vexa")
        r1.add("Gi1"), r1.add("Gi2"), r2.add("Gi1")
        feature = net.Feature(net.FakeTestbed(r1, r2), [r1, r2])
        feature.area = "0"
        feature.device_attr["R1"].interface_attr["Gi1"].cost = 10
        top = AttributesHelper(feature, attributes="device_attr__*__interface_attr__*__cost")
        for name, dev, dev_attrs in top.mapping_items("device_attr", keys=feature.devices, sort=True):
            for _, intf, intf_attrs in dev_attrs.mapping_items("interface_attr", keys=dev.device.interfaces, sort=True):
                intf_attrs.format("{device_name} {interface_name} cost {cost}", force_device_name=True,
                                  force_interface_name=True)
        dev = feature.device_attr["R1"]
        [i.name for i in dev.interfaces], dev.area, dev.isinherited("area"), repr(dev)
        expect_error(lambda: setattr(dev, "device_name", 1), AttributeError)
        child = AttributesInheriter(parent=Parent())
        child.own = "child own"
        child.own, child.plain, child.isinherited("plain"), dir(child)
        expect_error(lambda: child.missing, AttributeError)
    return call


_TOKEN = "from skelda import abstract\nabstract.declare_token(__name__, %s)\n"
DISCOVERY_LIBRARY = {
    "__init__.py": "from skelda import abstract\nabstract.declare_package(__name__)\n",
    "a.py": "class Show:\n    where = 'generic a'\n",
    "b.py": "",
    "tests/__init__.py": "raise RuntimeError('tests are never imported')\n",
    "plain/helper.py": "",
    "t/__init__.py": _TOKEN % "os='tarnq'",
    "t/a.py": "class Show:\n    where = 'tarnq a'\n",
    "t/u/__init__.py": _TOKEN % "os='tarnq', revision='2'",
    "t/u/a.py": "class Show:\n    where = 'tarnq r2 a'\n",
}


@entry("abstract: discovery walks and lookups of a learnt package")
def _discovery():
    import importlib
    from skelda.abstract import package as P
    name = _package_on_path("leaksdisc", DISCOVERY_LIBRARY)
    module = importlib.import_module(name)
    learnt = getattr(module, "__abstract_pkg")
    learnt.learn()

    def forget():  # every walk goes down the whole tree again
        P._seen_set.difference_update([seen for seen in P._seen_set if seen.startswith(name)])

    def call():
        forget()
        list(P._find_children(module))
        forget()
        walk = P._find_children(module)
        for _, tokens, _ in walk:
            if tokens:
                break
        walk.close()  # stopped inside a token's context
        for tokens in ({"os": "tarnq", "revision": "2"}, {"os": "tarnq"}, {"os": "other"}):
            learnt.lookup(name + ".a", tokens, "Show")
    return call


@entry("profile: traffic profile tables and stream data files")
def _traffic_files():
    import prettytable
    from skelda.utils.profile import pickle_traffic, unpickle_stream_data, unpickle_traffic
    folder = _scratch_folder()
    table = prettytable.PrettyTable()
    table.field_names = ["Source/Dest Port Pair", "Traffic Item", "Tx Frames", "Rx Frames", "Frames Delta",
                         "Tx Frame Rate", "Rx Frame Rate", "Loss %", "Outage (seconds)"]
    table.add_row(["1/1 - 1/2", "ipv4-stream", "1000", "998", "2", "100.0", "99.8", "0.2", "0.02"])
    table.add_row(["1/2 - 1/1", "ipv6 stream", "5", "5", "0", "", "1", "0", "0"])
    streams = os.path.join(folder, "streams.yaml")
    with open(streams, "w") as stream:
        stream.write("traffic_streams:\n  s1: {max_outage: 120, tolerance: 0.1}\n  s2: {max_outage: 1}\n")
    _quiet("skelda.utils.profile")

    def call():
        pickle_traffic(table, location=folder, tgn_profile_name="golden")
        unpickle_traffic(os.path.join(folder, "golden"))
        pickle_traffic({"not": "a table"})
        unpickle_stream_data(streams, False)
    return call


@entry("abstract: AbstractPackage registration, fix_loaded_packages")
def _abstract_package():
    import types
    from skelda.abstract import Token
    from skelda.abstract.package import AbstractPackage
    from skelda.abstract.plugin import fix_loaded_packages
    modules = [types.ModuleType("lib.tarnq.r%d.a.b" % n) for n in range(3)]

    def call():
        package = AbstractPackage("lib.delayed", order=["os", "platform", "revision"], delay=True)
        for n, module in enumerate(modules):
            package.register("a.b", (Token("lib.tarnq", {"os": "tarnq"}),
                                     Token("lib.tarnq.r%d" % n, {"os": "tarnq", "revision": str(n)})), module)
        expect_error(lambda: package.register("a.b", (Token("lib.tarnq", {"os": "tarnq"}),
                                                      Token("lib.tarnq.r0", {"os": "tarnq", "revision": "0"})),
                                              types.ModuleType("lib.other")), KeyError)
        package.matrix["a.b"]["tarnq"][None]["1"].ptr
        record = {"version": 1, "features": {("F", "C", "A"): None, ("F", "D", "E"): None,
                                             "G": {"commands": {"X": ["1"]}}}}
        fix_loaded_packages(record)
    return call


@entry("cycles: through native functions and lazy iterators")
def _cycles():
    from skelda.ops.base.maker import _product_dict
    from skelda.conf.base.attributes import AttributesHelper
    from skelda.truthkit._truthkit import flatten
    from skelda.utils.siftr import Siftr

    class Node(object):
        pass

    def call():
        # Each object holds a native walk or closure that holds the object: only the collector frees them.
        query = Siftr({"a": {"b": 1}})
        query.walk = iter(query)
        next(query.walk)
        node = Node()
        node.m, node.walk = {"k": node}, None
        node.walk = AttributesHelper(node).mapping_items("m")
        next(node.walk)
        leaf = Node()
        leaf.walk = flatten([[leaf], [1]])
        next(leaf.walk)
        leaf.product = _product_dict({"a": [leaf, 2]})
        next(leaf.product)
        gc.collect()
    return call


# ------------------------------------------------------------------------------------------------

class _Parser(argparse.ArgumentParser):
    def error(self, message):
        """A bad argument is one line (the usage is a --help away)."""
        self.exit(2, "%s: error: %s\n" % (self.prog, message))


def _at_least(lowest):
    def whole_number(text):
        try:
            value = int(text)
        except ValueError:
            value = lowest - 1
        if value < lowest:
            raise argparse.ArgumentTypeError("must be a whole number of at least %d, not %r" % (lowest, text))
        return value
    return whole_number


def main(argv=None):
    parser = _Parser(prog="leaks.py", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-n", "--rounds", type=_at_least(1), default=500, help="calls per batch (default 500)")
    parser.add_argument("-w", "--warmup", type=_at_least(0), default=200, help="calls before measuring (default 200)")
    parser.add_argument("-k", "--select", default="", metavar="SUBSTRING",
                        help="only entry points whose name holds this text")
    parser.add_argument("-v", "--verbose", action="store_true", help="also print each batch's growth per call")
    args = parser.parse_args(argv)
    selected = [(name, factory) for name, factory in ENTRIES if args.select in name]
    if not selected:
        parser.error("-k %r selects no entry point; their names begin: %s" % (
            args.select, ", ".join(dict.fromkeys(name.split(":")[0] for name, _ in ENTRIES))))

    tracemalloc.start()
    try:
        return _check_all(selected, args)
    finally:
        tracemalloc.stop()


ROW = "%-46s %9.2f %9.2f %10.1f %10.1f  %s"


def _print_batch(number, growth):
    row = ROW % ("    batch %d" % number, growth["blocks"], growth["objects"], growth["traced"], growth["heap"], "")
    print(row.rstrip(), flush=True)


def _check_all(selected, args):
    leaking = []
    print("%-46s %9s %9s %10s %10s  %s" % ("entry point", "blocks", "objects", "traced B", "heap B", "verdict"))
    for name, factory in selected:
        call = factory()
        try:
            growth = measure(call, args.rounds, args.warmup, each_batch=_print_batch if args.verbose else None)
        finally:
            getattr(call, "restore", lambda: None)()
        grew = [counter for counter, limit in THRESHOLDS.items() if growth[counter] >= limit]
        verdict = "LEAK (%s)" % ", ".join(grew) if grew else "ok"
        if grew:
            leaking.append(name)
        print(ROW % (name, growth["blocks"], growth["objects"], growth["traced"], growth["heap"], verdict), flush=True)
    print("\ngrowth per call, smallest over 3 batches of %d calls; %s" % (
        args.rounds, "leaks: " + ", ".join(leaking) if leaking else "no growth"))
    if unavailable_counters():
        print("not measured here (read as zero): %s" % ", ".join(sorted(unavailable_counters())))
    return 1 if leaking else 0


if __name__ == "__main__":
    sys.exit(main())
