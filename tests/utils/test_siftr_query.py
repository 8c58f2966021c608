"""Siftr's textual query: steps cut from text, checked, and run with literal arguments only."""
import pytest

from skelda.utils.siftr import Siftr

DATA = {"interfaces": {"Gi1": {"status": "up", "mtu": 1500}, "Gi2": {"status": "down", "mtu": 9000}}}


@pytest.mark.parametrize(
    "query, steps",
    [
        ("contains('up').count()", ["contains('up')", "count()"]),
        ("contains('up');count()", ["contains('up')", "count()"]),
        ("contains('a.b').count()", ["contains('a.b')", "count()"]),
        ("contains('x'). count()", ["contains('x'). count()"]),
        ("contains('x').1count()", ["contains('x').1count()"]),
        ("contains('x')._count()", ["contains('x')._count()"]),
        ("contains('x').ü()", ["contains('x')", "ü()"]),
        ("contains(';').count()", ["contains('", "')", "count()"]),
        (".count()", ["", "count()"]),  # the first position looks back at the last character
        ("a();;b()", ["a()", "", "b()"]),
        ("", [""]),
        (["count()"], []),
        (("count()",), []),
        (12, ["12"]),
        (None, ["None"]),
    ],
)
def test_splitted_query_list(query, steps):
    assert Siftr._splitted_query_list(query) == steps


def test_splitted_query_list_reads_other_iterables_by_position():
    with pytest.raises(KeyError):
        Siftr._splitted_query_list({"a": 1, "b": 2})
    assert Siftr._splitted_query_list({"a": 1}) == []


@pytest.mark.parametrize(
    "query, valid",
    [
        ("contains('up').count()", True),
        ("contains('up');count()", True),
        ("contains(x)", True),  # arguments are not read by the check
        ("_contains_key_value()", True),
        ("contains('up');", False),
        ("contains('up');;count()", False),
        ("contains('up'); count()", False),
        ("nothing('up')", False),
        ("contains(';')", False),
        ("contains", False),
        ("", False),
        (["contains('up')"], False),
        (("count()",), False),
        (5, False),
        (None, False),
    ],
)
def test_query_validator(query, valid):
    assert Siftr.query_validator(query) is valid


@pytest.mark.parametrize(
    "query, expected",
    [
        ("contains('up').count()", 1),
        ("contains('up');count()", 1),
        ("contains('up')", {"interfaces": {"Gi1": {"status": "up"}}}),
        ("contains('G.*', regex=True).count()", 4),
        ("contains('UP', regex=True, ignore_case=True).count()", 1),
        ("contains_key_value('status', 'down').get_values('interfaces')", ["Gi2"]),
        ("get_values('status')", ["up", "down"]),
        ("get_values('mtu', index=-1)", 9000),
        ("value_operator('mtu', '>', 2000)", {"interfaces": {"Gi2": {"mtu": 9000}}}),
        ("count()", 4),
        ("count(   )", 4),
        ("raw('[interfaces][Gi1][mtu]')", 1500),
        ("not_contains('up', level=2).count()", 2),
    ],
)
def test_str_to_siftr_query(query, expected):
    assert Siftr.str_to_siftr_query(DATA, query) == expected


def test_a_query_without_steps_returns_the_rebuilt_output():
    assert Siftr.str_to_siftr_query(DATA, ["contains('up')"]) == DATA


@pytest.mark.parametrize(
    "query, error, message",
    [
        ("get_values('status').count()", Exception, "==> get_values('status')"),
        ("count().contains('up')", Exception, "==> count()"),
        ("contains(';').count()", AttributeError, "is not a call"),
        ("contains('up');;count()", AttributeError, None),
        ("nothing('up')", AttributeError, None),
        ("contains(up)", ValueError, None),
        ("contains('up)", SyntaxError, None),
        ("count(1)", TypeError, None),
        ("value_operator('mtu', '=>', 1)", Exception, "Operator => is not supported"),
    ],
)
def test_str_to_siftr_query_failures(query, error, message):
    with pytest.raises(error) as err:
        Siftr.str_to_siftr_query(DATA, query)
    if message:
        assert message in str(err.value)
    if error is Exception and "==>" in (message or ""):
        assert str(err.value).startswith("The output of the previous function does not provide the appropriate input")


@pytest.mark.parametrize(
    "query",
    [
        "contains(__import__('os').system('echo hacked'))",
        "contains(open('/etc/passwd').read())",
        "contains(*[1])",
        "contains(value=[x for x in ()])",
        "contains(1 if True else 2)",
        "contains(lambda: 1)",
    ],
)
def test_arguments_are_literals_only(query):
    # Rejected as text that is not a literal (or, cut at ")." into steps, as text that does not parse).
    with pytest.raises((ValueError, SyntaxError)):
        Siftr.str_to_siftr_query(DATA, query)


def test_only_attributes_of_the_query_object_can_be_called():
    for name in ("exec", "eval", "print", "open", "__import__"):
        with pytest.raises(AttributeError):
            Siftr.str_to_siftr_query(DATA, name + "('1')")
        assert Siftr.query_validator(name + "('1')") is False


def test_closing_the_call_early_is_rejected():
    # The arguments text closes the call and goes on: the statement is no longer one call.
    with pytest.raises(AttributeError):
        Siftr.str_to_siftr_query(DATA, "contains('a') or f(1)")


def test_output_that_cannot_be_flattened():
    with pytest.raises(Exception, match="^Issue creating filtering object, as the output is not as expected, ") as err:
        Siftr.str_to_siftr_query([1, 2], "count()")
    assert isinstance(err.value.__context__, TypeError)


@pytest.mark.parametrize(
    "query, step",
    [
        ("contains('up'", "contains('up'"),
        ("contains('up').count(", "count("),
        ("contains(';').count()", "contains('"),
        ("contains('up');;count()", ""),
        ("count", "count"),
        ("", ""),
        (12, "12"),
    ],
)
def test_a_step_that_is_no_call_names_the_query_and_the_form_expected(query, step):
    with pytest.raises(AttributeError) as err:
        Siftr.str_to_siftr_query(DATA, query)
    message = str(err.value)
    assert "NoneType" not in message
    assert repr(query) in message and "step %r" % step in message
    assert "expected a method name and its arguments in parentheses" in message
