"""AbstractPlugin: the job runner's options, loading a revisions file before the job, saving the
record after it, and fix_loaded_packages."""
import argparse
import gc
import logging
import multiprocessing
import os
import stat
import textwrap
import types
from multiprocessing.managers import DictProxy

import pytest
import yaml

from _hostile_yaml import base_60, merge_chain, shared_text
from skelda.abstract import plugin as plugin_module
from skelda.abstract.package import AbstractTree
from skelda.abstract.plugin import AbstractPlugin, abstract_plugin, fix_loaded_packages
from trovan.jobrun import runtime
from trovan.jobrun.plugins.bases import BasePlugin

LOGGER = "skelda.abstract.plugin"
ORDER8 = ["a", "os", "b", "c", "d", "e", "f", "revision"]
LEAF = (None, "tarnq", None, None, None, None, None, "1")  # node id "|tarnq||||||1"
INITIAL = {"version": 1, "default_revision": None, "features": None}


class Pointed:
    """An implementation that recorded leaves point to."""


def record_leaf(command, path, feature="parser"):
    """Loads the implementation of one leaf of a fresh tree, as a lookup does; returns its id."""
    node = AbstractTree(order=list(ORDER8), feature=feature).get_create(command)
    for value in path:
        node = node.get_create(value)
    node.ptr = Pointed
    node.load_ptr()
    return node.id


@pytest.fixture
def job(tmp_path, monkeypatch):
    """The run-time object of a job "nightly" whose file lies in jobs/ and whose run directory is
    runs/; the job runner's options parsed from `job.parse(argv)`."""
    (tmp_path / "jobs").mkdir()
    (tmp_path / "runs").mkdir()
    monkeypatch.setattr(runtime, "job", types.SimpleNamespace(name="nightly", file=str(tmp_path / "jobs" / "nightly.py")),
                        raising=False)
    monkeypatch.setattr(runtime, "directory", str(tmp_path / "runs"), raising=False)

    def parse(*argv):
        parser = argparse.ArgumentParser()
        AbstractPlugin.configure_parser(parser)
        runtime.args = parser.parse_args(list(argv))

    parse()
    return types.SimpleNamespace(parse=parse, jobs=tmp_path / "jobs", runs=tmp_path / "runs", root=tmp_path)


@pytest.fixture
def logged(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def take():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]

    return take


@pytest.fixture
def manager():
    synchro = multiprocessing.Manager()
    yield synchro
    synchro.shutdown()


def saved(directory):
    return (directory / "nightly.abstract").read_text()


# --- module and class ------------------------------------------------------------------------------

def test_the_declaration_names_the_plugin_class():
    assert abstract_plugin == {"plugins": {"AbstractPlugin": {
        "class": AbstractPlugin, "enabled": True, "kwargs": {}, "module": "skelda.abstract.plugin",
        "name": "AbstractPlugin"}}}
    assert list(abstract_plugin["plugins"]["AbstractPlugin"]) == ["class", "enabled", "kwargs", "module", "name"]
    assert AbstractPlugin.__bases__ == (BasePlugin,) and plugin_module.logger.name == LOGGER
    assert isinstance(vars(AbstractPlugin)["configure_parser"], classmethod)
    assert fix_loaded_packages.__annotations__ == {"loaded_packages": DictProxy, "return": dict}


def test_the_plugin_takes_the_job_runtime_from_its_base():
    assert AbstractPlugin().runtime is runtime
    other = object()
    assert AbstractPlugin(runtime=other).runtime is other


def test_a_python_subclass_keeps_the_hooks(job):
    class Quiet(AbstractPlugin):
        def __init__(self):  # never calls the base constructor
            self.runtime = runtime

    plugin = Quiet()
    plugin.pre_job()
    assert plugin.FILENAME == "nightly.abstract"
    plugin.post_job()
    assert saved(job.runs).startswith("default_revision: latest")


# --- configure_parser ------------------------------------------------------------------------------

OPTIONS = [
    ("abstract_packages", "Specify revisions file location", None),
    ("abstract_revision", "Use initial implementation of packages", None),
    ("abstract_save_to_job_folder", "Saves abstract revisions file to job folder for automatic discovery", False),
]


@pytest.mark.parametrize("legacy, forms, absent", [
    (False, ["--abstract-file", "--abstract-revision", "--abstract-save-to-job-folder"], "-abstract_file"),
    (True, ["-abstract_file", "-abstract_revision", "-abstract_save_to_job_folder"], "--abstract-file"),
])
def test_configure_parser_adds_one_form_of_each_option(legacy, forms, absent):
    parser = argparse.ArgumentParser(allow_abbrev=False)
    group = AbstractPlugin.configure_parser(parser=parser, legacy_cli=legacy)
    assert group.title == "Abstract"
    actions = group._group_actions
    assert [a.option_strings for a in actions] == [[form] for form in forms]
    assert [(a.dest, a.help, a.default) for a in actions] == OPTIONS
    assert actions[0].metavar == "" and actions[1].metavar == ["latest", "earliest", "<any>"]
    args = parser.parse_args([forms[0], "x.abstract", forms[1], "2", forms[2]])
    assert vars(args) == {"abstract_packages": "x.abstract", "abstract_revision": "2", "abstract_save_to_job_folder": True}
    with pytest.raises(SystemExit):
        parser.parse_args([absent, "x"])
    parser.format_help()


class RecordingParser:
    """An argument parser that records how it is used."""

    def __init__(self):
        self.calls = []

    def add_argument_group(self, *args, **kwargs):
        self.calls.append(("group", args, kwargs))
        return self

    def add_argument(self, *args, **kwargs):
        self.calls.append(("add", args, kwargs))


def test_configure_parser_gives_exactly_the_settings_of_each_option():
    parser = RecordingParser()
    assert AbstractPlugin.configure_parser(parser, 0) is parser
    assert parser.calls == [
        ("group", ("Abstract",), {}),
        ("add", ("--abstract-file",), dict(dest="abstract_packages", action="store", type=str, metavar="",
                                           help="Specify revisions file location")),
        ("add", ("--abstract-revision",), dict(dest="abstract_revision", metavar=["latest", "earliest", "<any>"],
                                               type=str, help="Use initial implementation of packages")),
        ("add", ("--abstract-save-to-job-folder",), dict(
            dest="abstract_save_to_job_folder", action="store_true",
            help="Saves abstract revisions file to job folder for automatic discovery")),
    ]


# --- pre_job ---------------------------------------------------------------------------------------

def write(path, text):
    path.write_text(textwrap.dedent(text))
    return str(path)


def test_pre_job_without_a_file_only_names_it(job, logged):
    runtime.job.name = 5
    plugin = AbstractPlugin()
    plugin.pre_job()
    assert plugin.FILENAME == "5.abstract"
    assert AbstractTree.loaded_packages == INITIAL and logged() == []


def test_pre_job_loads_the_named_file_before_the_one_beside_the_job(job, logged):
    write(job.jobs / "nightly.abstract", "default_revision: earliest\n")
    named = write(job.root / "named.yaml", """\
        version: 7
        default_revision: latest
        features: null
        extra: [1, 2]
        """)
    job.parse("--abstract-file", named)
    AbstractTree.loaded_packages["features"] = {("f", "c", "|x"): None}
    AbstractPlugin().pre_job()
    assert AbstractTree.loaded_packages == {"version": 7, "default_revision": "latest", "features": None, "extra": [1, 2]}
    assert logged() == []


@pytest.mark.parametrize("argv", [(), ("--abstract-file", "")])
def test_pre_job_finds_the_file_beside_the_job(job, logged, argv):
    job.parse(*argv)
    write(job.jobs / "nightly.abstract", """\
        default_revision: earliest
        features:
          parser:
            commands:
              show version:
              - '|tarnq||||||1'
        """)
    AbstractPlugin().pre_job()
    assert logged() == [("INFO", "Found nightly.abstract alongside job file; Using it")]
    assert AbstractTree.loaded_packages == {"version": 1, "default_revision": "earliest", "features": {
        "parser": {"commands": {"show version": ["|tarnq||||||1"]}}}}


@pytest.mark.parametrize("text, error", [
    ("", TypeError),
    ("- 1\n- 2\n", TypeError),
    ("features: [\n", yaml.YAMLError),
    ("features: !!python/object/apply:os.system ['true']\n", yaml.constructor.ConstructorError),
    ("!!python/tuple [1, 2]\n", yaml.constructor.ConstructorError),
])
def test_pre_job_leaves_the_record_alone_when_the_file_fails(job, text, error):
    job.parse("--abstract-file", write(job.root / "bad.abstract", text))
    with pytest.raises(error):
        AbstractPlugin().pre_job()
    assert AbstractTree.loaded_packages == INITIAL


def nested_features(levels, width=9):
    """A revisions file of a few hundred bytes whose features, nested and dumped as copies on save, hold
    width ** levels node ids."""
    lines = ["version: 1", "features:", "  f0: &f0 {%s}" % ", ".join("c%d: '|a'" % n for n in range(width))]
    lines += ["  f%d: &f%d {%s}" % (level, level, ", ".join("c%d: *f%d" % (n, level - 1) for n in range(width)))
              for level in range(1, levels)]
    return "\n".join(lines) + "\n"


REFUSED = "{}: YAML aliases expand to more than {} nodes (the document holds {}); refusing to expand it"


@pytest.mark.parametrize("text, beside_job, limit, own", [
    (nested_features(7), False, 100190, 19),  # 9 ** 6 copies of f0 on save
    (nested_features(7), True, 100190, 19),
    ("features: &f {parser: *f}\n", False, 100020, 2),  # holds itself: its copy never ends
    ("features: {parser: {commands: {show version: &ids ['|a', *ids]}}}\n", False, 100060, 6),
], ids=["nested-named", "nested-beside-job", "self-features", "self-ids"])
def test_pre_job_refuses_a_file_whose_aliases_multiply_it(job, text, beside_job, limit, own):
    path = job.jobs / "nightly.abstract" if beside_job else job.root / "laughs.abstract"
    write(path, text)
    if not beside_job:
        job.parse("--abstract-file", str(path))
    plugin = AbstractPlugin()
    with pytest.raises(ValueError) as raised:
        plugin.pre_job()
    assert type(raised.value) is ValueError and str(raised.value) == REFUSED.format(path, limit, own)
    assert AbstractTree.loaded_packages == INITIAL
    plugin.post_job()  # the record saved is this job's own, without the refused file
    assert saved(job.runs) == "default_revision: latest\nfeatures: null\nversion: 1\n"


REFUSED_TEXT = "{}: YAML aliases expand to more than {} characters (the document holds {}); refusing to expand it"


@pytest.mark.parametrize("text, refused", [
    (merge_chain(), REFUSED.format("{}", 100210, 21)),  # the loader alone would copy 9 ** 9 pairs
    ("version: 1\n" + shared_text(5, length=1000), REFUSED_TEXT.format("{}", 1010190, 1019)),  # 1 kB saved 59,049 times
], ids=["merge-chain", "shared-text"])
def test_pre_job_refuses_merges_and_long_shared_texts_before_they_are_built(job, text, refused):
    path = job.root / "hostile.abstract"
    write(path, text)
    job.parse("--abstract-file", str(path))
    with pytest.raises(ValueError) as raised:
        AbstractPlugin().pre_job()
    assert str(raised.value) == refused.format(path)
    assert AbstractTree.loaded_packages == INITIAL


def test_pre_job_refuses_a_number_that_costs_more_than_its_text(job):
    path = job.root / "number.abstract"
    write(path, base_60())  # a megabyte: 22 s to build
    job.parse("--abstract-file", str(path))
    with pytest.raises(ValueError) as raised:
        AbstractPlugin().pre_job()
    assert str(raised.value) == (
        "%s: a YAML base-60 integer of 524286 places passes the limit of 2419 places (its place values pass "
        "10 ** 4300, the interpreter's digit limit); refusing to build it" % path)
    assert AbstractTree.loaded_packages == INITIAL


def test_a_file_with_a_few_anchors_loads_and_saves_as_before(job):
    job.parse("--abstract-file", write(job.root / "anchors.abstract", """\
        default_revision: latest
        features:
          parser:
            commands:
              show version: &ids ['|a', '|b']
              show platform: *ids
          ops: &ops {commands: {bgp: ['|c']}}
          conf: *ops
        version: 1
        """))
    run_job()
    commands = AbstractTree.loaded_packages["features"]["parser"]["commands"]
    assert commands["show version"] is commands["show platform"]
    assert saved(job.runs) == textwrap.dedent("""\
        default_revision: latest
        features:
          conf:
            commands:
              bgp: &id001
              - '|c'
          ops:
            commands:
              bgp: *id001
          parser:
            commands:
              show platform: &id002
              - '|a'
              - '|b'
              show version: *id002
        version: 1
        """)


def test_pre_job_with_a_missing_named_file_fails(job):
    job.parse("--abstract-file", str(job.root / "missing.abstract"))
    with pytest.raises(FileNotFoundError):
        AbstractPlugin().pre_job()


def test_pre_job_shares_the_loaded_features_with_the_job_processes(job, manager, monkeypatch):
    monkeypatch.setattr(runtime, "synchro", manager)
    write(job.jobs / "nightly.abstract", "features:\n  parser:\n    commands:\n      show version: ['|a']\n")
    AbstractPlugin().pre_job()
    features = AbstractTree.loaded_packages["features"]
    assert isinstance(features, DictProxy)
    assert features.copy() == {"parser": {"commands": {"show version": ["|a"]}}}


def test_pre_job_keeps_null_features_and_plain_ones_without_a_manager(job, manager, monkeypatch):
    write(job.jobs / "nightly.abstract", "features: {parser: {commands: {}}}\n")
    AbstractPlugin().pre_job()
    assert AbstractTree.loaded_packages["features"] == {"parser": {"commands": {}}}
    monkeypatch.setattr(runtime, "synchro", manager)
    write(job.jobs / "nightly.abstract", "features: null\n")
    AbstractPlugin().pre_job()
    assert AbstractTree.loaded_packages["features"] is None


# --- post_job and the file -------------------------------------------------------------------------

def run_job(*lookups):
    plugin = AbstractPlugin()
    plugin.pre_job()
    for lookup in lookups:
        record_leaf(*lookup)
    plugin.post_job()
    return plugin


def test_a_job_without_lookups_saves_the_initial_record(job, logged):
    run_job()
    assert saved(job.runs) == "default_revision: latest\nfeatures: null\nversion: 1\n"
    assert AbstractTree.loaded_packages == INITIAL
    text = saved(job.runs)
    assert logged() == [("INFO", "Saving Abstract Tree..."), ("DEBUG", text), ("INFO", "Abstract Tree saved")]
    assert not (job.jobs / "nightly.abstract").exists()


def test_one_parser_lookup_gives_the_seven_lines(job):
    AbstractTree.loaded_packages["features"] = {}
    run_job(("show version", LEAF))
    assert saved(job.runs) == textwrap.dedent("""\
        default_revision: latest
        features:
          parser:
            commands:
              show version:
              - '|tarnq||||||1'
        version: 1
        """)


def test_flat_entries_nest_by_feature_and_command_in_recording_order(job):
    AbstractTree.loaded_packages["features"] = {}
    run_job(("C", ("A",), "F"), ("C", ("B",), "F"), ("D", ("E",), "F"), ("C", ("A",), "F"))
    assert yaml.safe_load(saved(job.runs))["features"] == {"F": {"commands": {"C": ["A|||||||", "B|||||||"],
                                                                            "D": ["E|||||||"]}}}
    assert saved(job.runs).index("C:") < saved(job.runs).index("D:")


def test_an_empty_manager_dictionary_saves_empty_features(job, manager, monkeypatch):
    monkeypatch.setattr(runtime, "synchro", manager)
    AbstractTree()
    run_job()
    assert saved(job.runs) == "default_revision: latest\nfeatures: {}\nversion: 1\n"


@pytest.mark.parametrize("option, loaded, written", [
    (["--abstract-revision", "earliest"], "latest", "earliest"),
    ([], "earliest", "earliest"),
    ([], "null", "latest"),
    (["--abstract-revision", ""], "earliest", "earliest"),
    (["--abstract-revision", ""], "null", "latest"),
    (["--abstract-revision", "2"], "null", "'2'"),
])
def test_the_saved_revision(job, option, loaded, written):
    job.parse(*option)
    write(job.jobs / "nightly.abstract", "default_revision: %s\n" % loaded)
    run_job()
    assert saved(job.runs).splitlines()[0] == "default_revision: %s" % written
    assert AbstractTree.loaded_packages["default_revision"] == yaml.safe_load(loaded)


def test_loaded_version_and_extra_keys_are_written_back(job):
    write(job.jobs / "nightly.abstract", "version: 7\nextra: {b: 1, a: [x]}\nfeatures: null\n")
    run_job()
    assert saved(job.runs) == "default_revision: latest\nextra:\n  a:\n  - x\n  b: 1\nfeatures: null\nversion: 7\n"


def test_non_ascii_text_is_escaped(job):
    AbstractTree.loaded_packages["features"] = {}
    run_job(("show r\u00e9sum\u00e9", LEAF))
    assert saved(job.runs).isascii() and "show r\\xE9sum\\xE9" in saved(job.runs)


def test_reruns_saving_beside_the_job_do_not_repeat_ids(job, logged):
    job.parse("--abstract-save-to-job-folder")
    for _ in range(3):
        AbstractTree.loaded_packages.update(INITIAL)
        AbstractTree.loaded_packages["features"] = {}
        run_job(("show version", LEAF), ("show version", ("x",)))
    assert yaml.safe_load(saved(job.jobs))["features"] == {
        "parser": {"commands": {"show version": ["|tarnq||||||1", "x|||||||"]}}}
    assert saved(job.jobs) == saved(job.runs)
    messages = logged()[-5:]
    assert messages == [("INFO", "Found nightly.abstract alongside job file; Using it"),
                        ("INFO", "Saving Abstract Tree..."), ("DEBUG", saved(job.runs)),
                        ("INFO", "Saving Abstract Tree to job folder..."), ("INFO", "Abstract Tree saved")]


def test_a_missing_run_directory_stops_before_the_job_folder(job, logged):
    job.parse("--abstract-save-to-job-folder")
    job.runs.rmdir()
    plugin = AbstractPlugin()
    plugin.pre_job()
    with pytest.raises(FileNotFoundError):
        plugin.post_job()
    assert logged() == [("INFO", "Saving Abstract Tree...")]
    assert not (job.jobs / "nightly.abstract").exists()


def test_an_interrupted_save_leaves_the_previous_record(job, logged):
    write(job.runs / "nightly.abstract", "previous: record\n")

    class Interrupting(logging.Handler):
        def emit(self, record):
            if record.levelno == logging.DEBUG:  # the text is logged once the file is open
                raise KeyboardInterrupt

    handler = Interrupting()
    logging.getLogger(LOGGER).addHandler(handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            run_job()
    finally:
        logging.getLogger(LOGGER).removeHandler(handler)
    assert saved(job.runs) == "previous: record\n" and os.listdir(job.runs) == ["nightly.abstract"]


def test_a_record_beside_the_job_behind_a_link_is_saved_where_it_lies(job):
    job.parse("--abstract-save-to-job-folder")
    shared = job.root / "shared"
    shared.mkdir()
    write(shared / "nightly.abstract", "features: null\n")
    os.chmod(shared / "nightly.abstract", 0o640)
    os.symlink("../shared/nightly.abstract", job.jobs / "nightly.abstract")
    run_job()
    assert os.readlink(job.jobs / "nightly.abstract") == "../shared/nightly.abstract"
    assert saved(shared) == saved(job.runs) == "default_revision: latest\nfeatures: null\nversion: 1\n"
    assert stat.S_IMODE(os.stat(shared / "nightly.abstract").st_mode) == 0o640 and os.listdir(shared) == ["nightly.abstract"]


def test_post_job_needs_the_name_that_pre_job_sets(job):
    with pytest.raises(AttributeError):
        AbstractPlugin().post_job()
    with pytest.raises(TypeError):
        AbstractPlugin().post_job(1)


def test_a_manager_that_is_gone_leaves_a_warning_only(job, logged, monkeypatch):
    synchro = multiprocessing.Manager()
    monkeypatch.setattr(runtime, "synchro", synchro)
    plugin = AbstractPlugin()
    plugin.pre_job()
    record_leaf("show version", LEAF)
    synchro.shutdown()
    assert plugin.post_job() is None
    [(level, message)] = logged()
    assert level == "WARNING" and message.startswith("Failed to save Abstract Tree: [Errno 32]")
    assert not (job.runs / "nightly.abstract").exists()


def _child_lookup(command):
    record_leaf(command, ("child",))


def test_leaves_of_forked_processes_are_saved(job, manager, monkeypatch):
    monkeypatch.setattr(runtime, "synchro", manager)
    write(job.jobs / "nightly.abstract", "features:\n  parser:\n    commands:\n      show a: ['child|||||||']\n")
    plugin = AbstractPlugin()
    plugin.pre_job()
    children = [multiprocessing.get_context("fork").Process(target=_child_lookup, args=(command,))
                for command in ("show a", "show b")]
    for child in children:
        child.start()
    for child in children:
        child.join()
    assert [child.exitcode for child in children] == [0, 0]
    record_leaf("show c", LEAF)
    plugin.post_job()
    assert yaml.safe_load(saved(job.runs))["features"] == {"parser": {"commands": {
        "show a": ["child|||||||"], "show b": ["child|||||||"], "show c": ["|tarnq||||||1"]}}}


# --- fix_loaded_packages ---------------------------------------------------------------------------

class CountingProxy(DictProxy):
    requests = []

    def _callmethod(self, methodname, args=(), kwds={}):
        CountingProxy.requests.append(methodname)
        return super()._callmethod(methodname, args, kwds)


def test_a_manager_dictionary_is_read_with_one_request(manager):
    features = manager.dict({("F", "C", "A"): None, ("F", "D", "E"): None, "G": {"commands": {"X": ["1"]}}})
    features.__class__ = CountingProxy
    CountingProxy.requests.clear()
    fixed = fix_loaded_packages(loaded_packages={"version": 1, "features": features})
    assert CountingProxy.requests == ["items"]
    assert fixed == {"version": 1, "features": {"F": {"commands": {"C": ["A"], "D": ["E"]}},
                                                "G": {"commands": {"X": ["1"]}}}}


def test_fix_loaded_packages_copies_into_new_plain_mappings():
    loaded = {"F": {"commands": {"C": ["A"]}, "note": "kept"}}
    record = {"version": 1, "features": loaded, (1, 2): "pair", "list": [1]}
    loaded[("F", "C", "A")] = None
    loaded[("F", "C", "B")] = None
    fixed = fix_loaded_packages(record)
    assert fixed == {"version": 1, "features": {"F": {"commands": {"C": ["A", "B"]}, "note": "kept"}},
                     (1, 2): "pair", "list": [1]}
    assert loaded["F"] == {"commands": {"C": ["A"]}, "note": "kept"}


def test_a_nested_entry_after_flat_ones_keeps_their_leaves():
    fixed = fix_loaded_packages({("F", "C", "B"): None, ("F", "D", "E"): None, "F": {"commands": {"C": ["A"]}}})
    assert fixed == {"F": {"commands": {"C": ["A", "B"], "D": ["E"]}}}


def test_leaves_after_a_feature_entry_is_replaced_go_into_the_new_entry():
    loaded = {("F", "C", "B"): None, "F": {"commands": {"C": ["A"]}}, ("F", "C", "Z"): None, ("F", "D", "E"): None}
    assert fix_loaded_packages(loaded) == {"F": {"commands": {"C": ["A", "B", "Z"], "D": ["E"]}}}
    with pytest.raises(AttributeError, match="'str' object has no attribute 'setdefault'"):
        fix_loaded_packages({("F", "C", "A"): None, "F": "text", ("F", "D", "E"): None})


@pytest.mark.parametrize("loaded, message", [
    ({"F": "text", ("F", "C", "A"): None}, "'str' object has no attribute 'setdefault'"),
    ({"F": {"commands": ["C"]}, ("F", "C", "A"): None}, "'list' object has no attribute 'setdefault'"),
    ({"F": {"commands": {"C": "A"}}, ("F", "C", "A"): None}, "'str' object has no attribute 'append'"),
])
def test_a_loaded_entry_of_the_wrong_kind_fails(loaded, message):
    with pytest.raises(AttributeError, match=message):
        fix_loaded_packages(loaded)


@pytest.mark.parametrize("enabled", [True, False])
def test_the_collector_state_is_left_as_it_was(enabled):
    seen = []

    class Watching(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            seen.append(gc.isenabled())
            return str.__eq__(self, other)

    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        fixed = fix_loaded_packages({("F", "C", Watching("A")): None, ("F", "C", "B"): None})
        # Paused while the conversion runs, Python code it calls included.
        assert seen == [False] and gc.isenabled() is enabled
        assert fixed == {"F": {"commands": {"C": ["A", "B"]}}}
        with pytest.raises(AttributeError):
            fix_loaded_packages({"F": "text", ("F", "C", "A"): None})
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()


def test_a_mapping_that_holds_itself_is_a_recursion_error():
    loop = {}
    loop["features"] = loop
    with pytest.raises(RecursionError):
        fix_loaded_packages(loop)


def test_a_key_that_changes_the_walked_dictionary_fails_as_iteration_does():
    loaded = {}

    class Growing(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            loaded["late"] = None
            return str.__eq__(self, other)

    loaded[("F", "C", Growing("A"))] = None
    loaded[("F", "C", "B")] = None
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        fix_loaded_packages(loaded)


class SameAsAny(str):
    """A loaded id that says it equals every id."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return True


def test_a_loaded_id_of_its_own_kind_is_asked_whether_it_equals_the_leaf():
    loaded = {"F": {"commands": {"C": ["A", SameAsAny("X")], "D": ["A"]}},
              ("F", "C", "B"): None, ("F", "D", "B"): None, ("F", "D", "A"): None}
    assert fix_loaded_packages(loaded) == {"F": {"commands": {"C": ["A", "X"], "D": ["A", "B"]}}}


def test_saving_leaves_the_loaded_lists_of_the_record_alone(job):
    write(job.jobs / "nightly.abstract", "features:\n  parser:\n    commands:\n      show version: ['x|||||||']\n")
    plugin = run_job(("show version", LEAF))
    loaded = AbstractTree.loaded_packages["features"]["parser"]["commands"]["show version"]
    assert loaded == ["x|||||||"]
    plugin.post_job()
    assert yaml.safe_load(saved(job.runs))["features"]["parser"]["commands"]["show version"] == [
        "x|||||||", "|tarnq||||||1"]
