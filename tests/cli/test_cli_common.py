"""What the command-line commands share (src/skelda/cli/common/command.hpp) and the framework's parallel call
(src/skelda/framework.hpp), through _cliprobe, and the modules that bind that call; the progress bar of the
two learning commands (src/skelda/cli/common/device_learning.hpp), through the commands."""
import importlib
import os
import signal
import stat
import subprocess
import sys
import threading
import types

import pytest

import _cliprobe as kp
from _tree import TESTBED, package_env
import trovan.async_
from trovan.cli.base import Command


class Probe(Command):
    name = "probe"

    def __init__(self):
        super().__init__(prog="probe")
        self.parser.add_argument("words", nargs="*")


def test_parse_known_args_keeps_unknown_words_for_the_host(monkeypatch):
    monkeypatch.setattr(sys, "argv", ["prog", "probe", "a", "--odd", "-v"])
    command = Probe()
    args = kp.parse_known_args(command, ["a", "--odd", "-v"])
    assert (args.words, args.verbose) == (["a"], 1)
    assert sys.argv == ["prog", "--odd"]
    kp.parse_known_args(command, [])  # the general options are added once per parser
    assert sys.argv == ["prog"]


@pytest.mark.parametrize("pairs, expected", [
    ([], {}),
    (["r1:ssh", "r2:cli", "r1:telnet"], {"r1": "telnet", "r2": "cli"}),
    ([":"], {"": ""}),
])
def test_read_vias(pairs, expected):
    assert kp.read_vias(pairs, {}) == expected


@pytest.mark.parametrize("bad, text", [
    ("r3", "not enough values to unpack (expected 2, got 1)"),
    ("r3:a:b", "too many values to unpack (expected 2)"),
])
def test_read_vias_stops_at_a_bad_pair_keeping_the_earlier_ones(bad, text):
    vias = {}
    with pytest.raises(ValueError) as caught:
        kp.read_vias(["r1:ssh", bad, "r2:cli"], vias)
    assert str(caught.value) == text
    assert vias == {"r1": "ssh"}


@pytest.mark.parametrize("value, part", [
    ("R1", "R1"),
    ("core/1", "core_1"),
    ("/etc/x", "_etc_x"),
    ("a.b", "a.b"),
    (7, "7"),
    ("\udc80/x", "\udc80_x"),  # a lone surrogate stays text
])
def test_testbed_field_part(value, part):
    assert kp.file_name_refusal(value) is None
    assert kp.testbed_field_part(value) == part


@pytest.mark.parametrize("value, why", [
    ("..", "it holds '..'"),
    ("../x", "it holds '..'"),
    ("a/../b", "it holds '..'"),
    ("x..", "it holds '..'"),
    ("\udc80..", "it holds '..'"),
    ("R\x00", "it holds a NUL character"),
    ("\x00..", "it holds '..'"),  # the older rule's text comes first
    ("R\ud800", "the file system's encoding cannot write it"),  # no undecodable byte stands for it
])
def test_names_no_file_can_have_are_refused(value, why):
    refusal = kp.file_name_refusal(value)
    assert refusal == "Refusing the name %r for output files: %s" % (value, why)
    with pytest.raises(ValueError) as caught:
        kp.testbed_field_part(value)
    assert str(caught.value) == refusal


@pytest.mark.parametrize("value, why", [
    ("R1", None),
    ("core/1", None),
    ("caf\u00e9", None),
    ("R\udcff", "it holds a lone surrogate, which UTF-8 text cannot hold"),  # the file system would take it
    ("\udc80", "it holds a lone surrogate, which UTF-8 text cannot hold"),
    ("R\ud800", "the file system's encoding cannot write it"),  # the file name rule comes first
    ("\udcff..", "it holds '..'"),
    ("R\x00", "it holds a NUL character"),
])
def test_device_field_refusal_adds_lone_surrogates_to_the_file_name_rule(value, why):
    refusal = kp.device_field_refusal(value)
    assert refusal == (None if why is None else "Refusing the name %r for output files: %s" % (value, why))


class Disguised(str):
    """Text whose own methods deny what it holds: it holds nothing, and replacing leaves it as it is."""

    def __contains__(self, item):
        return False

    def replace(self, *args):
        return self


# A field is checked, and names its file, by its own characters, whatever its class's methods answer.
@pytest.mark.parametrize("value, why, part", [
    (Disguised("../x"), "it holds '..'", None),
    (Disguised("a/b"), None, "a_b"),
])
def test_a_field_is_checked_as_the_text_that_names_the_file(value, why, part):
    for refusal in (kp.file_name_refusal(value), kp.device_field_refusal(value)):
        assert refusal == (None if why is None else "Refusing the name %r for output files: %s" % (str(value), why))
    if part is not None:
        assert kp.testbed_field_part(value) == part and type(kp.testbed_field_part(value)) is str


def test_file_name_limit_of_the_directory(tmp_path):
    assert kp.file_name_limit(str(tmp_path)) == os.pathconf(tmp_path, "PC_NAME_MAX")
    assert kp.file_name_limit(tmp_path) == kp.file_name_limit(os.fsencode(str(tmp_path)))
    assert kp.file_name_limit(str(tmp_path / "not made yet")) == 255


@pytest.mark.parametrize("name, limit, length", [
    ("a" * 255, 255, None),
    ("a" * 256, 255, 256),
    ("\u00e9" * 128, 255, 256),  # two bytes a character
    ("\udcff" * 255, 255, None),  # an undecodable byte is one byte again
    ("ab", 1, 2),
])
def test_file_name_length_refusal_counts_bytes_of_the_file_system_encoding(name, limit, length):
    refusal = kp.file_name_length_refusal(name, limit)
    if length is None:
        assert refusal is None
    else:
        assert refusal == "Refusing the output file name %r: it is %d bytes long, the file system takes at most %d" % (
            name, length, limit)


def test_file_name_length_refusal_of_a_name_that_cannot_be_encoded():
    assert kp.file_name_length_refusal("R\ud800", 255) == (
        "Refusing the name 'R\\ud800' for output files: the file system's encoding cannot write it")


def test_json_text_layout_and_errors():
    assert kp.json_text({"b": [1, {}], "a": None}) == '{\n  "a": null,\n  "b": [\n    1,\n    {}\n  ]\n}'
    with pytest.raises(TypeError):
        kp.json_text({"a": object()})


def test_write_whole_file_replaces_the_file_with_the_umask(tmp_path):
    path = str(tmp_path / "out.txt")
    kp.write_whole_file(path, "a longer first text")
    old = os.umask(0o077)
    try:
        kp.write_whole_file(str(tmp_path / "new.txt"), "x")
    finally:
        os.umask(old)
    kp.write_whole_file(path, "short")
    assert open(path).read() == "short"
    assert stat.S_IMODE(os.stat(tmp_path / "new.txt").st_mode) == 0o600
    with pytest.raises(FileNotFoundError):
        kp.write_whole_file(str(tmp_path / "gone" / "x.txt"), "x")


def test_parallel_call_falls_back_to_the_newer_module():
    assert kp.parallel_call() is trovan.async_.pcall


def in_a_new_process(code):
    """What `code` prints (else its error output) in a fresh interpreter that imports what the tests do."""
    proc = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                          capture_output=True, text=True, timeout=60)
    return proc.stdout.strip() or proc.stderr


def parallel_call_in_a_new_process(setup):
    """What the parallel call gives (its name) or raises (class and text, and the cause when there is one)
    in a fresh interpreter after `setup` has arranged the framework's modules."""
    return in_a_new_process("import sys, types; %s\n"
                            "import _cliprobe\n"
                            "try:\n    print(_cliprobe.parallel_call().__name__)\n"
                            "except Exception as e:\n    print('%%s: %%s' %% (type(e).__name__, e))\n"
                            "    if e.__cause__ is not None: print('caused by', repr(e.__cause__))\n" % setup)


OLDER = "sys.modules['trovan.async'] = "
NEWER = "sys.modules['trovan.async_'] = "


@pytest.mark.parametrize("setup, outcome", [
    # the older module is tried first, and when it works the newer one is not imported at all
    (OLDER + "types.SimpleNamespace(pcall=len)", "len"),
    (OLDER + "types.SimpleNamespace(pcall=len); " + NEWER + "None", "len"),
    # an older module without the call is the caller's failure, raised as the lookup raised it
    (OLDER + "types.SimpleNamespace()", "AttributeError: 'types.SimpleNamespace' object has no attribute 'pcall'"),
    # the newer module is imported from as the statement does
    (OLDER + "None; " + NEWER + "types.ModuleType('trovan.async_')",
     "ImportError: cannot import name 'pcall' from 'trovan.async_' (unknown location)"),
    (NEWER + "None", "ModuleNotFoundError: import of trovan.async_ halted; None in sys.modules"),
])
def test_parallel_call_takes_the_older_module_else_the_newer(setup, outcome):
    assert parallel_call_in_a_new_process(setup) == outcome


@pytest.mark.parametrize("name", ["skelda.cli.commands.qalt", "skelda.cli.commands.learn", "skelda.harness._stagecore",
                                  "skelda.utils.profile", "skelda.ops.base.maker"])
def test_modules_bind_the_frameworks_parallel_call(name):
    assert importlib.import_module(name).pcall is trovan.async_.pcall


def test_device_learning_helpers_read_only_the_names_they_bound():
    # A module that never bound them, even holding a name of its own under one, gets a clear error; once
    # bound, the helpers read the header's own names through the module.
    outcome = in_a_new_process(
        "import collections, itertools, _cliprobe, trovan.async_\n"
        "_cliprobe.OrderedDict = dict\n"
        "try:\n    _cliprobe.device_record('connected', True)\n"
        "except RuntimeError as e:\n    print(e)\n"
        "_cliprobe.bind_device_learning_names()\n"
        "record = _cliprobe.device_record('connected', True)\n"
        "print(type(record).__name__, dict(record))\n"
        "print(_cliprobe.OrderedDict is collections.OrderedDict, _cliprobe.product is itertools.product,\n"
        "      _cliprobe.pcall is trovan.async_.pcall)\n")
    assert outcome.splitlines() == [
        "the module reads 'OrderedDict' before binding the device learning names (bind_device_learning_names)",
        "OrderedDict {'connected': True}",
        "True True True",
    ]


@pytest.mark.parametrize("name", ["skelda.cli.commands.learn", "skelda.cli.commands.qalt"])
def test_device_learning_modules_bind_the_names_the_helpers_read(name):
    import collections
    import itertools
    module = importlib.import_module(name)
    assert (module.OrderedDict, module.product, module.pcall) == (
        collections.OrderedDict, itertools.product, trovan.async_.pcall)


# Points of the progress bar's construction, as where Ctrl-C lands -> what the bar holds by then.
BAR_POINTS = {
    "tqdm.std:TMonitor": "made, nothing set yet (its monitor thread is being started)",
    "tqdm.std:_supports_unicode": "being set up, 'disable' not set yet",
    "tqdm.std:EMA": "'disable' set, its place not yet",
    "tqdm.std:tqdm.refresh": "drawing itself a first time, its clock not set yet",
}


@pytest.mark.parametrize("point", BAR_POINTS)
@pytest.mark.parametrize("command, feature, files_left", [("learn", "platform", ["connection_R1.txt"]),
                                                         ("qalt", "ospf", [])])
def test_ctrl_c_while_the_progress_bar_is_built_ends_the_run_quietly(tmp_path, command, feature, files_left, point):
    # Nothing left half made complains at exit; the interrupt ends the run before any feature is learned.
    out = tmp_path / "out"
    code = "import sys, _driver, trovan.cli\n_driver.interrupt_at(%r)\nsys.exit(trovan.cli.main(sys.argv[1:]))" % point
    proc = subprocess.run([sys.executable, "-c", code, command, feature, "--testbed-file", TESTBED, "--devices", "R1",
                           "--single-process", "--output", str(out)],
                          env=package_env(os.path.dirname(os.path.abspath(__file__))), capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 130, proc.stderr
    assert proc.stderr.count("Exception ignored") == 0, proc.stderr
    assert "Summary" not in proc.stdout
    assert sorted(os.listdir(out)) == files_left


class QuietDevice:
    def __init__(self, name):
        self.name, self.os, self.alias = name, "zelk", name + "-alias"

    def connect(self, **kwargs):
        pass


def learn_one_feature(name, tmp_path):
    """Runs the command `name` (learn or qalt) on one device and one feature, its retrieval a stand-in."""
    module = importlib.import_module("skelda.cli.commands." + name)
    testbed = types.SimpleNamespace(devices={"R1": QuietDevice("R1")})
    if name == "learn":
        command = module.LearnCommand(prog="skelda learn")
        command.vias, command._retrieve_ops = {}, lambda device, feature, directory: ("o", "c", None, device.name)
        command._learn_ops(["ospf"], ["R1"], str(tmp_path), testbed, True, False, False)
    else:
        command = module.QaltCommand(prog="skelda qalt")
        command.vias, command._retrieve_feature = {}, lambda device, feature, directory: ("f", None, None, device.name)
        command._learn_feature(["ospf"], ["R1"], str(tmp_path), testbed, True)


def interrupted_bar(seen, error=None):
    """A progress bar whose construction takes a Ctrl-C, then ends as given: whole, or raising `error`."""
    def bar(items):
        signal.raise_signal(signal.SIGINT)
        seen.append("bar built")
        if error is not None:
            raise error
        return items
    return bar


@pytest.mark.parametrize("name", ["learn", "qalt"])
def test_a_ctrl_c_while_the_bar_is_built_reaches_the_handler_once_the_bar_is_whole(monkeypatch, tmp_path, name):
    seen = []
    monkeypatch.setattr(importlib.import_module("skelda.cli.commands." + name), "tqdm", interrupted_bar(seen))

    def handler(signum, frame):
        seen.append("Ctrl-C")

    previous = signal.signal(signal.SIGINT, handler)
    try:
        learn_one_feature(name, tmp_path)
        assert signal.getsignal(signal.SIGINT) is handler
    finally:
        signal.signal(signal.SIGINT, previous)
    assert seen == ["bar built", "Ctrl-C"]


@pytest.mark.parametrize("name", ["learn", "qalt"])
def test_a_ctrl_c_while_the_bar_fails_is_raised_in_the_handling_of_its_error(monkeypatch, tmp_path, name):
    seen = []
    monkeypatch.setattr(importlib.import_module("skelda.cli.commands." + name), "tqdm",
                        interrupted_bar(seen, ValueError("no bar")))
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt) as caught:
            learn_one_feature(name, tmp_path)
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    finally:
        signal.signal(signal.SIGINT, previous)
    assert seen == ["bar built"]
    assert isinstance(caught.value.__context__, ValueError)


@pytest.mark.parametrize("name", ["learn", "qalt"])
def test_outside_the_main_thread_the_bar_is_built_as_it_is(monkeypatch, tmp_path, name):
    # Only the main thread may set a signal's handler: another thread builds the bar without holding
    # Ctrl-C back, and leaves the handler alone.
    built, failures = [], []
    monkeypatch.setattr(importlib.import_module("skelda.cli.commands." + name), "tqdm",
                        lambda items: built.append(signal.getsignal(signal.SIGINT)) or items)
    handler = signal.getsignal(signal.SIGINT)

    def run():
        try:
            learn_one_feature(name, tmp_path)
        except BaseException as error:  # noqa: BLE001 - reported by the test
            failures.append(error)

    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    assert failures == [] and built == [handler]


class Terminated(Exception):
    pass


@pytest.mark.parametrize("name", ["learn", "qalt"])
@pytest.mark.parametrize("ctrl_c", [False, True])
def test_another_signals_error_while_the_handler_is_put_back_leaves_it_put_back(monkeypatch, tmp_path, name, ctrl_c):
    # signal.signal runs the handlers of pending signals before it sets one: a SIGTERM whose handler
    # raises lands as the bar's hold puts the caller's SIGINT handler back.
    seen = []
    monkeypatch.setattr(importlib.import_module("skelda.cli.commands." + name), "tqdm",
                        interrupted_bar(seen) if ctrl_c else (lambda items: items))
    setting, pending = signal.signal, [signal.SIGTERM]

    def signal_with_sigterm_pending(signum, handler):
        if signum == signal.SIGINT and handler is signal.default_int_handler and pending:
            os.kill(os.getpid(), pending.pop())
        return setting(signum, handler)

    def terminate(signum, frame):
        raise Terminated

    previous = setting(signal.SIGINT, signal.default_int_handler)
    previous_term = setting(signal.SIGTERM, terminate)
    monkeypatch.setattr(signal, "signal", signal_with_sigterm_pending)
    try:
        with pytest.raises(KeyboardInterrupt if ctrl_c else Terminated) as caught:
            learn_one_feature(name, tmp_path)
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    finally:
        setting(signal.SIGINT, previous)
        setting(signal.SIGTERM, previous_term)
    assert not ctrl_c or isinstance(caught.value.__context__, Terminated)
