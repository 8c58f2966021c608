"""AttributesHelper.format, format_list and format_dict: lines from selected attributes only."""
import string
import warnings

import pytest

from skelda.conf.base.attributes import AttributesHelper, UnsupportedAttributeWarning


class Vrf(object):
    def __init__(self, **kw):
        self.__dict__.update(kw)


@pytest.fixture
def vrf():
    return Vrf(name="blue", description="a vrf", mtu=1500)


@pytest.fixture
def helper(vrf):
    return AttributesHelper(vrf, attributes="description")


def test_documented_examples(vrf, helper):
    assert helper.format("vrf context {name}") == ""
    assert helper.format("vrf context {name}", force=True) == "vrf context blue"
    assert helper.format("description {description}") == "description a vrf"
    assert helper.format("my arg {my_arg}", my_arg=123) == "my arg 123"
    assert helper.format("my arg 0x{my_arg:08x}", my_arg=123) == "my arg 0x0000007b"
    vrf.description = None
    assert helper.format("description {description}") == ""


@pytest.mark.parametrize("text, kwargs, expected", [
    ("{name} {mtu}", {"force": True}, "blue 1500"),
    ("{name} {mtu}", {"force": True, "force_name": False}, ""),
    ("{mtu} {description}", {"force": True, "force_description": False}, "1500 a vrf"),
    ("{unset}", {"force": True, "default": None}, "None"),
    ("{unset}", {"force": True, "default": None, "transform": {None: None}}, ""),
    ("{unset}", {"force_unset": True, "default_unset": 7}, "7"),
    ("{description!r:>10}", {}, "   'a vrf'"),
    ("{description.upper}", {}, None),
    ("{description[0]}", {}, "a"),
    ("{force}", {"force": "explicit"}, "explicit"),
    ("{description}", {"description": "given"}, "given"),
    ("{description}", {"transform": str.upper}, "A VRF"),
    ("{description}", {"transform_description": {"a vrf": "mapped"}, "transform": str.upper}, "mapped"),
    ("{0} {}", {}, ValueError),
    ("{} {description}", {}, "<pos> a vrf"),
    ("{description:{width}}", {"width": 7}, "a vrf  "),
])
def test_fields_options_and_the_standard_syntax(helper, text, kwargs, expected):
    args = ("<pos>",) if "{}" in text else ()
    if expected is ValueError:
        with pytest.raises(ValueError, match="cannot switch"):
            helper.format(text, "x", **kwargs)
        return
    got = helper.format(text, *args, **kwargs)
    if expected is None:
        assert got.startswith("<built-in method upper")
    else:
        assert got == expected


def test_explicit_keywords_are_not_transformed(helper):
    assert helper.format("{x}", x=5, transform=str) == "5"


@pytest.mark.parametrize("transform, message", [
    ({"other": 1}, "description = 'a vrf': 'a vrf'"),
    (int, "description = 'a vrf': invalid literal for int() with base 10: 'a vrf'"),
    (lambda v: v + 1, "description = 'a vrf': can only concatenate str (not \"int\") to str"),
])
def test_rejected_values_warn_and_give_up_the_line(helper, transform, message):
    with pytest.warns(UnsupportedAttributeWarning) as caught:
        assert helper.format("description {description}", transform=transform) == ""
    assert [str(w.message) for w in caught] == [message]


def test_other_transform_errors_propagate(helper):
    def broken(value):
        raise RuntimeError("transform")

    with pytest.raises(RuntimeError, match="transform"):
        helper.format("{description}", transform=broken)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert helper.format("{description}", transform=lambda v: None) == ""


def test_index_fields_without_values_raise(helper):
    with pytest.raises(IndexError):
        helper.format("{0}")


def test_each_field_occurrence_is_looked_up(vrf):
    reads = []

    class Counting(Vrf):
        def __getattribute__(self, name):
            reads.append(name)
            return object.__getattribute__(self, name)

    AttributesHelper(Counting(name="x")).format("{name} {name}")
    assert reads.count("name") == 2


def test_lists_and_dictionaries_give_up_as_a_whole(helper):
    assert helper.format_list(["a {description}", "b {description}"]) == ["a a vrf", "b a vrf"]
    assert helper.format_list(["a {description}", "b {name}"]) == []
    assert helper.format_list(iter(["{description}"])) == ["a vrf"]
    assert helper.format_dict({"k {description}": "v {description}", "x": "y"}) == {"k a vrf": "v a vrf", "x": "y"}
    assert helper.format_dict({"k {name}": "v"}) == {}
    assert helper.format_dict({"same": "1", "sam{}".format("e"): "2"}) == {"same": "2"}
    with pytest.raises(AttributeError):
        helper.format_dict(["not a mapping"])


def test_formatter_class_and_its_exception(helper):
    formatter = AttributesHelper.Formatter(helper)
    assert isinstance(formatter, string.Formatter) and formatter.attributes is helper
    assert AttributesHelper.Formatter.__qualname__ == "AttributesHelper.Formatter"
    not_allowed = AttributesHelper.Formatter.ValueNotAllowed
    assert issubclass(not_allowed, Exception) and not_allowed.__qualname__ == "AttributesHelper.Formatter.ValueNotAllowed"
    with pytest.raises(not_allowed) as raised:
        formatter.format("{name}")
    assert raised.value.args == ("name",)
    assert formatter.get_value(1, ("a", "b"), {}) == "b"
    assert formatter.get_value("description", (), {}) == "a vrf"


def test_a_subclass_may_bring_its_own_formatter(vrf):
    class Upper(AttributesHelper.Formatter):
        def format_field(self, value, format_spec):
            return str(value).upper()

    class Helper(AttributesHelper):
        Formatter = Upper

    assert Helper(vrf).format("{name}") == "BLUE"
    assert Helper(vrf, "description").format_list(["{name}"]) == []


class Generic(AttributesHelper.Formatter):
    """Takes the standard formatter's own path (an overridden step disables the native one)."""

    def format_field(self, value, format_spec):
        return super().format_field(value, format_spec)


class GenericHelper(AttributesHelper):
    Formatter = Generic


@pytest.mark.parametrize("text, args, kwargs", [
    ("{name}-{description}", (), {"force": True}),
    ("{0}{1}{0}", ("a", "b"), {}),
    ("{}{}", ("a", "b"), {}),
    ("{}{0}", ("a",), {}),
    ("{0}{}", ("a",), {}),
    ("{name!r:>{width}}|{mtu:,}", (), {"force": True, "width": 9}),
    ("{name!s}{name!a}{name!x}", (), {"force": True}),
    ("{name.upper.__name__}{name[0]}", (), {"force": True}),
    ("{{literal}} {description}", (), {}),
    ("{description:{w}{w}}", (), {"w": 3}),
    ("{description:{x:{y}}}", (), {"x": 1, "y": 2}),
    ("{name}", (), {}),
    ("{0[1]}", ([1, 2],), {}),
    ("{missing.attr}", (), {"force": True}),
    ("{description", (), {}),
    ("}", (), {}),
    ("{:d}", ("x",), {}),
    ("{0.real}{mtu:x}", (3,), {"force_mtu": True}),
])
def test_native_formatting_matches_the_standard_formatter(vrf, text, args, kwargs):
    def outcome(helper_class):
        try:
            return helper_class(vrf, "description").format(text, *args, **kwargs)
        except Exception as error:  # the same error, type and text
            return type(error), str(error)

    assert outcome(AttributesHelper) == outcome(GenericHelper)


def test_a_helper_subclass_supplies_the_values(vrf):
    class Upper(AttributesHelper):
        def value_generator(self, name, **options):
            yield str(getattr(self.obj, name)).upper()

    assert Upper(vrf, "description").format("{name} {description}") == "BLUE A VRF"
