"""AttributesHelper's formatting and mapping_items on decoded format texts, arguments and mappings."""
import re
import warnings

from skelda.conf.base.attributes import AttributesHelper

from .decode import TEXTS, Decoder

# Format texts are made of these pieces: braces alone and doubled, fields by number, by name (set,
# unset, an argument) and automatic, conversions valid and not, widths and fills, attribute and index steps.
PIECES = ("{", "}", "{{", "}}", "{}", "{0}", "{1}", "{name}", "{mtu}", "{unset}", "{width}", "{m}", "{force}",
          "!r", "!s", "!a", "!x", "!", ":", ">10", "08x", "{width}", "[0]", "[a]", "[-1]", ".real", ".upper",
          "._x", "a", " ", "0", "x", "\u00e9", "\udcff", "[", "]", ".", "d", "^", "\u00b2", "{:{}}", "{0:{1}}")
SELECTIONS = (None, "name", "description", "m", "m__a", "name__x", {"m": {"a": None, "*": "x"}})
ADDRESS = re.compile(r"0x[0-9a-f]+")
TRANSFORMS = (None, str, str.upper, {"blue": "x"}, len, int)


class Vrf:
    def __init__(self, **kw):
        self.__dict__.update(kw)

    def __repr__(self):
        return "Vrf"


class PlainFormatter(AttributesHelper.Formatter):
    """A formatter class of its own, so formatting takes string.Formatter's Python path."""


class PlainHelper(AttributesHelper):
    Formatter = PlainFormatter


def format_text(decoder):
    return "".join(PIECES[decoder.byte() % len(PIECES)] for _ in range(decoder.byte() % 7))


def moderate(value):
    """The value, with a large integer made small: a field's value can become the width of another
    field, and a width of many gigabytes fails in the allocator, not in the formatting."""
    if isinstance(value, int) and not isinstance(value, bool) and abs(value) > 4096:
        return value % 4096
    return value


def keywords(decoder):
    kwargs = {}
    for _ in range(decoder.byte() % 4):
        kind = decoder.byte() % 6
        if kind == 0:
            kwargs["width"] = decoder.scalar()
        elif kind == 1:
            kwargs["name"] = decoder.value()
        elif kind == 2:
            kwargs["force"] = decoder.byte() % 2 == 0
        elif kind == 3:
            kwargs["transform"] = TRANSFORMS[decoder.byte() % len(TRANSFORMS)]
        elif kind == 4:
            kwargs["default"] = decoder.scalar()
        else:
            kwargs[TEXTS[decoder.byte() % len(TEXTS)]] = decoder.scalar()
    return {key: moderate(value) for key, value in kwargs.items()}


def outcome(call):
    """What a call gives, comparable across two calls: a result or an error's class and text, with
    object addresses blanked (a field such as "{description.upper}" shows a new bound method each time)."""
    try:
        result = "result", call()
    except RecursionError:
        return "recursion", None
    except Exception as error:  # compared below: the same class and text either way
        result = type(error), str(error)
    return result[0], ADDRESS.sub("0x", repr(result[1]))


def check_format(decoder, obj, selection):
    """The native formatter gives what string.Formatter gives with the same field lookup."""
    native, plain = AttributesHelper(obj, selection), PlainHelper(obj, selection)
    args = [moderate(decoder.scalar()) for _ in range(decoder.byte() % 3)]
    kwargs = keywords(decoder)
    kind = decoder.byte() % 3
    if kind == 0:
        text = format_text(decoder)
        calls = [lambda h: h.format(text, *args, **kwargs)]
    elif kind == 1:
        texts = [format_text(decoder) for _ in range(decoder.byte() % 3)]
        calls = [lambda h: h.format_list(texts, *args, **kwargs)]
    else:
        texts = {format_text(decoder): format_text(decoder) for _ in range(decoder.byte() % 3)}
        calls = [lambda h: h.format_dict(texts, *args, **kwargs)]
    for call in calls:
        got, expected = outcome(lambda: call(native)), outcome(lambda: call(plain))
        if "recursion" in (got[0], expected[0]):
            continue
        if got != expected:
            raise AssertionError(f"formatting with {args!r}, {kwargs!r}: {got!r}, not {expected!r}")


def check_mapping_items(decoder, obj):
    """A wildcard helper walks every key of the mapping (or of the keys asked for) with its value."""
    helper = AttributesHelper(obj)
    mapping = obj.m
    keys = [decoder.key() for _ in range(decoder.byte() % 3)] if decoder.byte() % 2 else None
    sort = (False, True)[decoder.byte() % 2]
    try:
        triples = list(helper.mapping_items("m", keys=keys, sort=sort))
    except (TypeError, RecursionError):
        return
    wanted = set(mapping) if keys is None else {key for key in keys if key in mapping}
    got = {key for key, _, _ in triples}
    if got != wanted or len(triples) != len(wanted):
        raise AssertionError(f"mapping_items over {mapping!r} (keys {keys!r}) gave {triples!r}")
    for key, value, sub in triples:
        if value is not mapping[key] or sub.attributes is not None:
            raise AssertionError(f"mapping_items gave {value!r} for {key!r} from {mapping!r}")


def check(data):
    decoder = Decoder(data)
    mapping = decoder.dict(1)
    obj = Vrf(name="blue", description="a vrf", mtu=1500, m=mapping, unset=None)
    selection = SELECTIONS[decoder.byte() % len(SELECTIONS)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        check_format(decoder, obj, selection)
    check_mapping_items(decoder, obj)
