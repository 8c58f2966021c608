"""The profile module's bindings: its names and signatures."""
import inspect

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
