"""The schema engine: the Schema object, key priority and validation."""
import logging

import pytest

from skelda.parsekern.util import exceptions as exc
from skelda.parsekern.util import shapeguard as sg
from skelda.parsekern.util.shapeguard import And, Any, Default, Fallback, Optional, Path, Required, Schema, Use


# ---------------------------------------------------------------------------------------------
# The module and the Schema object


def test_module_binds_its_names_in_order():
    import re
    import trovan.datastructures

    assert sg.re is re and sg.logging is logging
    assert sg.ListDict is trovan.datastructures.ListDict
    assert sg.log is logging.getLogger("skelda.parsekern.util.shapeguard")
    for name in ("SchemaValueError", "SchemaClassError", "SchemaTypeError", "SchemaMissingKeyError",
                 "SchemaUnsupportedKeyError", "SchemaError", "SchemaFallbackError", "SchemaFallbackLoopError",
                 "SchemaEmptyParserError", "SchemaFallbackCall"):
        assert getattr(sg, name) is getattr(exc, name)
    classes = ["Schema", "Optional", "Required", "Any", "And", "Or", "Default", "Fallback", "Use", "ListOf",
               "Path"]
    assert [n for n in vars(sg) if n in classes] == classes


@pytest.mark.parametrize("module, name", [
    ("skelda.parsekern.util.exceptions", "SchemaFallbackCall"), ("trovan.datastructures", "ListDict"),
])
def test_a_name_that_cannot_be_imported_fails_the_import(module, name):
    import subprocess
    import sys

    code = ("import sys, %s as m; del m.%s\n"
            "try:\n    import skelda.parsekern.util.shapeguard\n"
            "except ImportError as e:\n    print(type(e).__name__, e, e.__cause__)\n") % (module, name)
    env_path = [p for p in sys.path if p]
    out = subprocess.run([sys.executable, "-c", "import sys; sys.path[:0] = %r\n" % env_path + code],
                         capture_output=True, text=True)
    import importlib
    location = importlib.import_module(module).__file__  # the statement's text names the module's file
    assert out.stdout.strip() == "ImportError cannot import name '%s' from '%s' (%s) None" % (name, module, location), \
        out.stderr


@pytest.mark.parametrize("cls, bases", [
    ("Optional", ("Schema",)), ("Required", ("Schema",)), ("Any", ("Optional",)), ("And", ("Schema",)),
    ("Or", ("Schema",)), ("Default", ("Optional",)), ("Fallback", ("Optional",)), ("Use", ("Schema",)),
    ("ListOf", ("Schema",)),
])
def test_class_hierarchy(cls, bases):
    klass = getattr(sg, cls)
    assert tuple(b.__name__ for b in klass.__bases__) == bases
    assert klass.__module__ == "skelda.parsekern.util.shapeguard"


@pytest.mark.parametrize("cls, opening", [
    ("Optional", "Optional Class (Schema)"), ("Required", "Required Class (Schema)"),
    ("Any", "Any Class (Optional, Schema)"), ("And", "And Class (Schema)"), ("Or", "Or Class (Schema)"),
    ("Default", "Default Class (Optional, Schema)"), ("Fallback", "Fallback Class (Optional, Schema)"),
    ("Use", None), ("ListOf", None),
])
def test_documentation_opens_with_class_and_bases(cls, opening):
    doc = getattr(sg, cls).__doc__
    assert doc is None if opening is None else doc.startswith(opening)


def test_schema_and_path_documentation():
    assert "validates whether the data meets them" in Schema.__doc__
    assert "Any" in Path.__doc__ and Path.__bases__ == (tuple,)


def test_constructor_attributes_in_order():
    s = Schema(int)
    assert list(vars(s)) == ["schema", "schemaType", "missed", "description", "default", "path"]
    assert s.schema is int and s.schemaType is type and s.missed == [] and s.description is None
    assert s.default == "n/a" and s.path == []


def test_constructor_copies_the_path_and_ignores_extra_keywords():
    path = ["x", 1]
    s = Schema({"a": str}, path, "about a", 5, anything=1)
    assert s.path == ["x", 1] and s.path is not path
    path.append("later")
    assert s.path == ["x", 1]
    assert s.description == "about a" and s.default == 5 and not hasattr(s, "anything")
    assert Schema(str, path=[]).path == []
    with pytest.raises(AttributeError):
        Schema(str, ("a",))  # a path must offer copy()
    with pytest.raises(TypeError):
        Schema()
    with pytest.raises(TypeError):
        Schema(1, 2, 3, 4, 5)


@pytest.mark.parametrize("obj, text", [
    (Optional("name"), "Optional  (str) name"),
    (Any(), "Any  (str) *"),
    (Schema(int), "Schema  (type) <class 'int'>"),
    (Schema({"a": 1}, ["x", 1]), "Schema x.1 (dict) {'a': 1}"),
    (Use(int), "Use  (type) <class 'int'>"),
])
def test_text_form_and_representation(obj, text):
    assert str(obj) == text and repr(obj) == text


def test_markers_compare_and_hash_by_identity():
    a, b = Optional("x"), Optional("x")
    assert a != b and hash(a) != hash(b)
    assert len({a: 1, b: 2}) == 2


@pytest.mark.parametrize("key, rank", [
    ("text", 1), (5, 1), (Required("a"), 1), (Use(str), 1), (Optional("a"), 2), (Default(int, 1), 2),
    (Fallback(int, "a"), 2), (Any(), 3),
])
def test_priority(key, rank):
    assert Schema.priority(key) == rank


def test_priority_sorts_mandatory_optional_then_wildcards():
    any_, opt = Any(), Optional("a")
    assert sorted(["b", any_, opt, "c"], key=Schema.priority) == ["b", "c", opt, any_]


def test_any_takes_keywords_only():
    a = Any(description="d", path=["p"])
    assert a.schema == "*" and a.description == "d" and a.path == ["p"]
    with pytest.raises(TypeError, match="multiple values for argument 'schema'"):
        Any(schema=1)
    with pytest.raises(TypeError):
        Any(1)


# ---------------------------------------------------------------------------------------------
# Validation: kinds of schema


@pytest.mark.parametrize("schema, data", [
    (str, "x"), (int, 5), (int, True), (float, 1.5), (list, [1]), (dict, {}), (tuple, ()), (set, set()),
    (bool, False), (5, 5), ("a", "a"), (None, None), ([str], [str]),
])
def test_values_that_pass_come_back_unchanged(schema, data):
    assert Schema(schema).validate(data, False) is data


def test_type_mismatch_raises_type_error_with_command_keyword():
    with pytest.raises(exc.SchemaTypeError) as info:
        Schema(float, ["p"]).validate(1, False, command="show x")
    assert info.value.args == (["p"], float, 1) and info.value.command == "show x"


def test_literal_mismatch_raises_value_error():
    with pytest.raises(exc.SchemaValueError) as info:
        Schema([str]).validate(["a"], False, "cmd")
    assert info.value.args == ([], [str], ["a"], "cmd")


def test_converters():
    assert Schema(lambda v: v * 2).validate(4, False) == 8
    assert Schema({"a": int}).validate({"a": True}) == {"a": True}
    assert Schema({"a": bytes}).validate({"a": [65]}) == {"a": b"A"}
    assert Schema(chr).validate(65, False) == "A"
    with pytest.raises(exc.SchemaClassError) as info:
        Schema(bytes, ["k"]).validate("text", False)
    error = info.value
    assert isinstance(error.__cause__, TypeError) and error.args[:3] == (["k"], bytes, "text")
    assert error.args[3] is error.__cause__


def test_converter_interrupt_passes_through():
    def interrupted(_):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Schema({"a": interrupted}).validate({"a": 1})


def test_any_schema_returns_anything_unchanged():
    data = object()
    assert Schema(Any()).validate(data, False) is data
    assert Schema({"a": Any()}).validate({"a": None}) == {"a": None}


@pytest.mark.parametrize("data, top", [({}, True), (0, True), ("", True), (None, True)])
def test_empty_data_at_the_top(data, top):
    with pytest.raises(exc.SchemaEmptyParserError) as info:
        Schema({"a": Default(int, 1)}).validate(data, top, "cmd")
    assert info.value.args == (data, "cmd")


def test_empty_data_below_the_top():
    assert Schema(int).validate(0, False) == 0
    empty = {}
    result = Schema({Optional("a"): int}).validate(empty, False)
    assert result == {} and result is not empty
    assert Schema({"a": Default(int, 1)}).validate({}, 1) == {"a": 1}  # a truthy top other than True
    with pytest.raises(exc.SchemaMissingKeyError) as info:
        Schema({"a": int, "b": str}, ["p"]).validate({}, False)
    assert sorted(info.value.keys) == ["a", "b"] and info.value.path == [["p"], ["p"]]


# ---------------------------------------------------------------------------------------------
# Validation: dictionaries


def test_result_is_a_new_dictionary_in_data_order_with_converted_values():
    data = {"b": "2", "a": 1}
    result = Schema({"a": int, "b": Use(int)}).validate(data)
    assert result == {"b": 2, "a": 1} and list(result) == ["b", "a"] and result is not data
    assert data == {"b": "2", "a": 1}


def test_optional_and_any_keys():
    schema = {"name": str, Optional("mtu"): int, Any(): str}
    assert Schema(schema).validate({"name": "x"}) == {"name": "x"}
    assert Schema(schema).validate({"name": "x", "mtu": 1, "other": "y"}) == {"name": "x", "mtu": 1, "other": "y"}
    with pytest.raises(exc.SchemaTypeError):
        Schema(schema).validate({"name": "x", "mtu": "no"})  # a literal match is never tried elsewhere


def test_any_key_comes_after_optional_keys():
    schema = {Any(): int, Optional(str): Use(lambda v: "opt:" + v)}
    assert Schema(schema).validate({"k": "v"}) == {"k": "opt:v"}


def test_key_schemas_convert_keys_and_count_as_mandatory():
    schema = {Use(str.lower): int}
    assert Schema(schema).validate({"ABC": 1}) == {"abc": 1}
    with pytest.raises(exc.SchemaMissingKeyError):
        Schema({Use(str.lower): int, "x": int}).validate({"x": 1})


def test_type_keys():
    assert Schema({str: int}).validate({"a": 1, "b": 2}) == {"a": 1, "b": 2}
    with pytest.raises(exc.SchemaUnsupportedKeyError) as info:
        Schema({str: int}).validate({"a": 1, 5: 2})
    assert info.value.args == ([], {5}, "")


def test_unknown_keys_raise_or_warn(caplog):
    with pytest.raises(exc.SchemaUnsupportedKeyError) as info:
        Schema({"a": {"b": int}}).validate({"a": {"b": 1, "c": 2}}, command="cmd")
    assert info.value.args == (["a"], {"c"}, "cmd")
    with caplog.at_level(logging.WARNING, logger="skelda.parsekern.util.shapeguard"):
        result = Schema({"a": {"b": int}}).validate({"a": {"b": 1, "c": 2}}, warn_unsupported_keys=True)
    assert result == {"a": {"b": 1}}
    assert caplog.messages == ["Unknown keys {'c'} in path ['a']. Please verify the parser schema."]


def test_missing_keys_of_the_whole_tree_in_one_error():
    schema = {"a": {"b": str, "c": int}, "d": str}
    with pytest.raises(exc.SchemaMissingKeyError) as info:
        Schema(schema).validate({"a": {"b": "x"}}, command="cmd")
    assert info.value.path == [[], ["a"]] and info.value.keys == ["d", "c"] and info.value.args[2] == "cmd"


def test_missing_key_report_shares_the_own_path_and_keeps_what_children_reported():
    s = Schema({"a": {"b": str, "c": int}, "d": str, "e": str})
    with pytest.raises(exc.SchemaMissingKeyError) as info:
        s.validate({"a": {"b": "x"}})
    paths = info.value.path
    assert paths[0] is s.path and paths[1] is s.path and paths[2] == ["a"]
    assert s.missed == [["a"]] and s.missed[0] is paths[2]
    with pytest.raises(exc.SchemaMissingKeyError) as again:  # the same object again: no stale keys
        s.validate({"a": {"b": "x", "c": 1}, "d": "y"})
    assert again.value.keys == ["e"]


def test_missing_key_paths_keep_keys_named_like_the_missing_key():
    # A dictionary under a key that has the missing key's name is still reported at its full path.
    schema = {"b": {"b": {"b": int}}, "x": {Any(): {"x": int}}}
    with pytest.raises(exc.SchemaMissingKeyError) as info:
        Schema(schema).validate({"b": {"b": {}}, "x": {"x": {}}})
    assert list(zip(info.value.path, info.value.keys)) == [(["b", "b"], "b"), (["x", "x"], "x")]


def _validates_need(data):
    return Schema({"need": int}, ["a"]).validate(data, False)


@pytest.mark.parametrize("value", [Use(_validates_need), And(dict, Use(_validates_need))])
def test_missing_keys_raised_by_a_converter_join_the_report(value):
    with pytest.raises(exc.SchemaMissingKeyError) as info:
        Schema({"a": value, "b": int}).validate({"a": {}}, command="cmd")
    assert (info.value.path, info.value.keys, info.value.command) == ([[], ["a"]], ["b", "need"], "cmd")


def test_missing_keys_raised_by_a_key_converter_are_recorded_and_the_next_key_tried():
    def missing(key):
        raise exc.SchemaMissingKeyError([["q"]], ["z"], "")

    with pytest.raises(exc.SchemaMissingKeyError) as info:
        Schema({Optional(Use(missing)): str, Any(): str}).validate({"k": "v"})
    assert (info.value.path, info.value.keys) == ([["q"]], ["z"])


def test_missing_keys_are_raised_before_unknown_keys():
    with pytest.raises(exc.SchemaMissingKeyError):
        Schema({"a": int}).validate({"b": 1})


def test_unknown_key_below_ends_validation_despite_missing_keys():
    schema = {"a": {"x": int}, "b": {"y": int}}
    with pytest.raises(exc.SchemaUnsupportedKeyError):
        Schema(schema).validate({"a": {}, "b": {"y": 1, "z": 2}})


def test_value_errors_end_every_enclosing_level():
    with pytest.raises(exc.SchemaValueError) as info:
        Schema({"a": {"b": {"c": 1}}, "z": int}).validate({"a": {"b": {"c": 2}}})
    assert info.value.args[0] == ["a", "b", "c"]


def test_pattern_matched_key_tries_later_schema_keys_after_missing_keys():
    schema = {Optional(str): {"need": int}, Any(): dict}
    with pytest.raises(exc.SchemaMissingKeyError) as info:
        Schema(schema).validate({"k": {"other": 1}})
    assert info.value.keys == ["need"] and info.value.path == [["k"]]


def test_dict_subclass_data_and_schemas():
    from collections import OrderedDict

    result = Schema(OrderedDict([("a", int)])).validate(OrderedDict([("a", 1)]))
    assert result == {"a": 1} and type(result) is dict
    with pytest.raises(exc.SchemaTypeError):
        Schema({"a": int}).validate([("a", 1)])


def test_required_marker_key_is_mandatory():
    schema = {Required("a"): int}
    assert Schema(schema).validate({"a": 1}) == {"a": 1}
    with pytest.raises(exc.SchemaMissingKeyError) as info:
        Schema(schema).validate({"b": 1}, False)
    assert info.value.keys == [str(list(schema)[0])]


def test_shared_marker_values_do_not_carry_missing_keys_between_validations():
    inner = Optional({"need": int})
    schema = {"a": inner}
    with pytest.raises(exc.SchemaMissingKeyError):
        Schema(schema).validate({"a": {}})
    assert Schema(schema).validate({"a": {"need": 1}}) == {"a": {"need": 1}}


def test_schema_subclass_written_in_python_is_delegated_to():
    class Upper(Schema):
        def validate(self, data, top=False, command="", **kwargs):
            return data.upper()

    assert Schema({"a": Upper(str)}).validate({"a": "x"}) == {"a": "X"}


def test_deep_recursion_is_an_error_not_a_crash():
    schema = {}
    schema["a"] = schema
    data = {}
    data["a"] = data
    with pytest.raises(RecursionError):
        Schema(schema).validate(data)
