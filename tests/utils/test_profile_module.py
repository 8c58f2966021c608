"""The profile module's bindings: its names, signatures and the choice of the parallel call."""
import importlib
import inspect
import os
import subprocess
import sys
import textwrap

import skelda.utils.profile as profile

ROUTINES = ["load_datafile", "asynchronous_profile", "unpickle", "pickle", "summarize_comparison", "pickle_traffic",
            "unpickle_traffic", "unpickle_stream_data"]


def test_names_and_signatures():
    names = list(vars(profile))
    assert [n for n in names if n in ROUTINES] == ROUTINES
    assert profile.log.name == "skelda.utils.profile"
    assert profile.Profile.__bases__ == (object,) and profile.Profile.__doc__ is None
    assert [n for n in vars(profile.Profile) if not n.startswith("__")] == ["compare", "learn_features"]
    assert all(isinstance(vars(profile.Profile)[n], classmethod) for n in ("compare", "learn_features"))
    assert profile.Profile.learn_features.__qualname__ == "Profile.learn_features"
    assert str(inspect.signature(profile.Profile.compare)) == (
        "(compare1, compare2, pts_data=None, testbed=None, verf_data=None)")
    assert str(inspect.signature(profile.unpickle_stream_data)) == "(file, copy=False, copy_file=None)"
    assert profile.unpickle_stream_data.__doc__.splitlines()[0] == "Unpacks file containing traffic stream data values"
    assert profile.asynchronous_profile.__doc__ == "Use asynchronous execution when profiling features on devices"
    assert profile.load_datafile.__doc__ is None
    for name in ("pcall", "runtime", "banner", "DatafileError", "Diff", "skelda_yamls", "get_ops_exclude", "Summary",
                 "load_class", "get_parser_exclude", "recursive_trim", "PtsdatafileLoader", "SkeldaTgnError", "dill",
                 "jsonpickle", "prettytable", "yaml", "json", "os"):
        assert hasattr(profile, name), name


def test_profile_is_subclassable_and_callable_on_the_class():
    class Mine(profile.Profile):
        pass

    assert Mine.compare({"a": {}}, {"a": {}}, {"k": 1}) == {"not_compared": set(), "a": {"failed": {}, "passed": {}}}


def run_isolated(setup):
    """Imports the profile module in a fresh interpreter after `setup` has arranged the framework."""
    code = textwrap.dedent(setup) + "\nimport skelda.utils.profile as p\nprint(p.pcall.__module__)\n"
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))


def test_parallel_call_from_either_module_name():
    only_new = run_isolated("")
    assert only_new.returncode == 0 and only_new.stdout.strip() == "trovan.async_"
    both = run_isolated("""
        import sys, types
        old = types.ModuleType("trovan.async")
        exec("def pcall(): pass", old.__dict__)
        old.pcall.__module__ = "trovan.async"
        sys.modules["trovan.async"] = old
    """)
    assert both.returncode == 0 and both.stdout.strip() == "trovan.async"
    assert "trovan.async_" not in both.stdout
    without_pcall = run_isolated("""
        import sys, types
        sys.modules["trovan.async"] = types.ModuleType("trovan.async")
    """)
    assert without_pcall.returncode != 0 and "AttributeError" in without_pcall.stderr
    neither = run_isolated("""
        import sys
        sys.modules["trovan.async_"] = None
    """)
    assert neither.returncode != 0
    assert neither.stderr.splitlines()[-1] == "ModuleNotFoundError: import of trovan.async_ halted; None in sys.modules"


def test_async_underscore_not_imported_when_old_name_works():
    result = run_isolated("""
        import sys, types
        old = types.ModuleType("trovan.async")
        old.pcall = print
        sys.modules["trovan.async"] = old
        sys.modules["trovan.async_"] = None
    """)
    assert result.returncode == 0, result.stderr
