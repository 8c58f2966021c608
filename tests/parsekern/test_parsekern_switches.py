"""The key-usage tracing switches and the legacy Tcl parser decorator of the parser base module."""
import logging
import os
import tkinter

import pytest

from skelda.parsekern import _parsekern
from skelda.parsekern._parsekern import (ParseKern, classproperty, enable_key_usage_trace, log_key_usage_trace,
                                         tclparser)
from skelda.parsekern.util.usagemap import UsageMap
from trovan.log.utils import banner

LOGGER = "skelda.parsekern._parsekern"

# ---------------------------------------------------------------------------------------------
# Key-usage tracing switches


def test_tracer_is_the_one_record_from_every_class_and_object(empty_record):
    class Sub(ParseKern):
        pass

    assert ParseKern.tracer is UsageMap.tracer
    assert Sub.tracer is UsageMap.tracer and Sub(None).tracer is UsageMap.tracer
    Sub.tracer["x.Y"] = {("a",)}
    assert ParseKern.tracer["x.Y"] == {("a",)}


def test_classproperty_binds_its_getter_to_the_class():
    class Holder:
        @classproperty
        @classmethod
        def who(cls):
            return cls

    class Child(Holder):
        pass

    assert isinstance(classproperty(None), property)
    assert Holder.who is Holder and Child.who is Child and Child().who is Child


def test_enable_switches_tracing_on_for_every_parser(empty_record):
    class Parser(ParseKern):
        key_traceable = False

        def cli(self, **kwargs):
            return {"a": 1}

    assert enable_key_usage_trace(None) is None
    enable_key_usage_trace(section=object())
    assert ParseKern.key_traceable is True and "key_traceable" in vars(ParseKern)
    assert type(Parser(None).parse()) is UsageMap


def test_log_writes_the_banner_then_the_record(empty_record, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        log_key_usage_trace(None)
        empty_record["lib.Show"] = {("a", "b")}
        log_key_usage_trace(section="any")
    messages = [(r.name, r.levelno, r.getMessage()) for r in caplog.records]
    framed = banner("Parsekern Key Usage")
    assert messages == [(LOGGER, logging.INFO, framed), (LOGGER, logging.INFO, "{}"),
                        (LOGGER, logging.INFO, framed), (LOGGER, logging.INFO, "{'lib.Show': {('a', 'b')}}")]
    assert empty_record == {"lib.Show": {("a", "b")}}


def test_switches_take_exactly_one_argument():
    for function in (enable_key_usage_trace, log_key_usage_trace):
        with pytest.raises(TypeError):
            function()
        with pytest.raises(TypeError):
            function(1, 2)


# ---------------------------------------------------------------------------------------------
# Legacy Tcl parser decorator


class Bridge:
    """A fresh Tcl interpreter in the bridge's shape, remembering what was evaluated."""

    def __init__(self):
        self.interp = tkinter.Tcl()
        self.evaluated = []

    def eval(self, text):
        self.evaluated.append(text)
        return self.interp.eval(text)

    def auto_path(self):
        return list(self.interp.splitlist(self.interp.eval("set ::auto_path")))


@pytest.fixture
def bridge(monkeypatch):
    """A new Tcl bridge and a process that has set up no Tcl parser yet."""
    fresh = Bridge()
    monkeypatch.setattr(_parsekern, "tcl", fresh, raising=False)
    monkeypatch.delattr(tclparser, "ran", raising=False)
    monkeypatch.delenv("QMR_SHARED", raising=False)
    monkeypatch.delenv("RIGBASE", raising=False)
    yield fresh
    if hasattr(tclparser, "ran"):
        del tclparser.ran


def tcl_package(directory, name="demo"):
    """A Tcl package `name` 1.0 in `directory`, whose proc answers "hello"."""
    directory.mkdir(parents=True, exist_ok=True)
    with open(directory / "pkgIndex.tcl", "a") as index:
        index.write("package ifneeded %s 1.0 [list source [file join $dir %s.tcl]]\n" % (name, name))
    (directory / ("%s.tcl" % name)).write_text(
        "namespace eval %s { proc hello {} { return hello } }\npackage provide %s 1.0\n" % (name, name))
    return directory


def parser_function():
    return "parsed"


def test_the_decorator_sets_up_the_library_and_returns_the_function(bridge, tmp_path, monkeypatch):
    library = tcl_package(tmp_path / "shared")
    monkeypatch.setenv("QMR_SHARED", str(library))
    decorator = tclparser("package require demo")
    assert decorator.__qualname__ == "tclparser.<locals>.evaluation"
    assert decorator(parser_function) is parser_function and parser_function() == "parsed"
    assert bridge.auto_path()[-1] == str(library)
    assert bridge.interp.eval("demo::hello") == "hello"
    assert tclparser.ran


def test_each_package_command_is_evaluated_once_and_the_directory_added_once(bridge, tmp_path, monkeypatch):
    library = tcl_package(tmp_path / "shared")
    tcl_package(library, "other")
    monkeypatch.setenv("QMR_SHARED", str(library))
    tclparser("package require demo")(parser_function)
    tclparser(pkgrequire="package require other")(function=parser_function)
    bridge.evaluated.clear()
    tclparser("package require demo")(parser_function)
    tclparser("package require other")(parser_function)
    assert bridge.evaluated == []
    assert bridge.auto_path().count(str(library)) == 1
    assert bridge.interp.eval("other::hello") == "hello"


def test_a_directory_already_on_the_path_still_gets_its_package(bridge, tmp_path, monkeypatch):
    library = tcl_package(tmp_path / "shared")
    bridge.interp.eval("lappend ::auto_path {%s}" % library)
    monkeypatch.setenv("QMR_SHARED", str(library))
    tclparser("package require demo")(parser_function)
    assert bridge.auto_path().count(str(library)) == 1
    assert bridge.interp.eval("demo::hello") == "hello"


def test_the_path_test_compares_whole_elements(bridge, tmp_path, monkeypatch):
    longer = str(tmp_path / "shared-longer")
    bridge.interp.eval("lappend ::auto_path {%s}" % longer)
    monkeypatch.setenv("QMR_SHARED", str(tmp_path / "shared"))
    tclparser("set loaded 1")(parser_function)
    assert bridge.auto_path()[-2:] == [longer, str(tmp_path / "shared")]


@pytest.mark.parametrize("name", ["with blank", "br[ack]et", "dollar$x", "br{ace", "clo}se", 'quo"te', "back\\slash",
                                  "semi;colon", "new\nline", "tab\tbed", "{whole}", "ünï", "#hash"])
def test_the_directory_stays_one_tcl_word(bridge, tmp_path, monkeypatch, name):
    library = tcl_package(tmp_path / name)
    monkeypatch.setenv("QMR_SHARED", str(library))
    tclparser("package require demo")(parser_function)
    assert bridge.auto_path()[-1] == str(library)
    assert bridge.interp.eval("demo::hello") == "hello"


def test_a_qmr_shared_directory_is_used_without_any_test(bridge, tmp_path, monkeypatch):
    monkeypatch.setenv("QMR_SHARED", str(tmp_path / "not there"))
    monkeypatch.setenv("RIGBASE", "/ignored")
    tclparser("set done 1")(parser_function)
    assert bridge.auto_path()[-1] == str(tmp_path / "not there")


def test_rigbase_holds_the_library_below_it(bridge, tmp_path, monkeypatch):
    tcl_package(tmp_path / "qMR-shared")
    monkeypatch.setenv("RIGBASE", str(tmp_path))
    tclparser("package require demo")(parser_function)
    assert bridge.auto_path()[-1] == os.path.join(str(tmp_path), "qMR-shared")


def test_missing_environment_fails_and_a_later_application_retries(bridge, tmp_path, monkeypatch):
    with pytest.raises(KeyError) as error:
        tclparser("package require demo")(parser_function)
    assert error.value.args == ("'RIGBASE' and 'QMR_SHARED'" + " " * 31 + "are not defined under user environ",)
    monkeypatch.setenv("RIGBASE", str(tmp_path))
    with pytest.raises(ValueError) as error:
        tclparser("package require demo")(parser_function)
    assert str(error.value) == "%s is not an accessible path" % os.path.join(str(tmp_path), "qMR-shared")
    assert bridge.evaluated == [] and not hasattr(tclparser, "ran")  # no record of a set-up that failed

    tcl_package(tmp_path / "qMR-shared")
    tclparser("package require demo")(parser_function)
    assert bridge.interp.eval("demo::hello") == "hello"


def test_a_setting_with_undecodable_bytes_is_reported_as_python_text(bridge, tmp_path, monkeypatch):
    base = os.path.join(str(tmp_path), "rig\udcff")  # as os.environ gives an undecodable byte
    monkeypatch.setitem(os.environ, "RIGBASE", base)
    with pytest.raises(ValueError) as error:
        tclparser("package require demo")(parser_function)
    assert str(error.value) == "%s is not an accessible path" % os.path.join(base, "qMR-shared")


def test_a_failed_package_command_is_retried_later(bridge, tmp_path, monkeypatch):
    library = tmp_path / "shared"
    library.mkdir()
    monkeypatch.setenv("QMR_SHARED", str(library))
    with pytest.raises(tkinter.TclError):
        tclparser("package require demo")(parser_function)
    assert not hasattr(tclparser, "ran")
    tcl_package(library)
    bridge.interp.eval("package forget demo")
    tclparser("package require demo")(parser_function)
    assert bridge.interp.eval("demo::hello") == "hello"
    assert bridge.auto_path().count(str(library)) == 1


def test_without_the_tcl_bridge_the_set_up_fails_with_a_name_error(bridge, tmp_path, monkeypatch):
    monkeypatch.delattr(_parsekern, "tcl")
    monkeypatch.setenv("QMR_SHARED", str(tmp_path))
    with pytest.raises(NameError, match="tcl"):
        tclparser("package require demo")(parser_function)


def test_the_module_loads_without_the_tcl_bridge():
    import subprocess
    import sys

    code = ("import sys; sys.modules['trovan.tcl'] = None\n"
            "import skelda.parsekern._parsekern as m\n"
            "print(hasattr(m, 'tcl'), m.ParseKern.__name__)")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    assert out.stdout.split() == ["False", "ParseKern"]


def test_decorator_arguments():
    with pytest.raises(TypeError):
        tclparser()
    with pytest.raises(TypeError):
        tclparser("a")()
    assert callable(tclparser("a"))
