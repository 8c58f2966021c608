"""Siftr's filters with values and flags from the bytes, called directly and as query text.

The leaves come from a decoded tree, or straight from the bytes (paths of any elements, list
positions anywhere, values of any kind), so that the native filters read shapes that flattening
never makes. The membership and key-value filters are checked against their plain rules below; a
chain run as query text gives what the same calls give."""
import logging
import re
import warnings

from skelda.utils.siftr import Siftr
from trovan.datastructures.listdict import IndexMarker

from .decode import FLOATS, MAX_DEPTH, TEXTS, Decoder
from .siftr import unfit

logging.disable(logging.CRITICAL)  # the filters' warnings and debug lines are not what is checked
warnings.simplefilter("ignore", FutureWarning)  # patterns the regular-expression engine may read otherwise later

# Errors the Python form of the filters raises for such input: the interpreter's own for a bad
# argument, pattern or shape, and the plain Exception the query object raises for bad numbers,
# operators and broken chains.
ERRORS = (RecursionError, TypeError, ValueError, IndexError, KeyError, AttributeError, OverflowError, re.error,
          SyntaxError)

# Text-safe literals: each written with repr() reads back with ast.literal_eval as an equal value.
ELEMENTS = ("a", "b", "up", "x.y", "1", "[1]", "a[b]", "*", "é", "\udcff", ".*", "[ab]", "U.", "(", "a|b", 0, 1, 2, -1,
            1.5, True, None)
PATTERNS = ("a", "x.y", ".*", "[ab]", "up|down", "U.", "(", "[", "1", "\\d", "a{2}")
LEVELS = (None, None, None, 0, 1, 2, 3, -1, -2, 9, 1.5, "1")
OPERATORS = (">", "<", ">=", "<=", "==", "!=", "=>", 1)
INDEXES = (None, 0, -1, 3, "[1:]", "[::2]", "[a]", "0:1:2:3", "[1]")
ESCAPES = (None, None, None, None, [".", "*"], ["["], "x", 3)


def is_error(error):
    """An error the Python form gives too; a UnicodeError in place of another error is not one."""
    if type(error) is Exception:
        return True
    return isinstance(error, ERRORS) and not isinstance(error, UnicodeError)


def outcome(call):
    """What a call gives: ("value", result) or ("error", its type)."""
    try:
        return "value", call()
    except Exception as error:  # noqa: BLE001 -- sorted below
        if not is_error(error):
            raise
        return "error", type(error)


class Leaves(Decoder):
    """Leaves (path, value) read straight from the bytes, and argument values that often name what
    the leaves hold."""

    def element(self):
        kind = self.byte() % 8
        if kind < 4:
            return ELEMENTS[self.byte() % len(ELEMENTS)]
        if kind < 6:
            return IndexMarker(self.byte() % 3)
        if kind == 6:
            return TEXTS[self.byte() % len(TEXTS)]
        return self.key()

    def leaves(self):
        out = []
        for _ in range(self.count() + self.count()):
            path = [self.element() for _ in range(self.count())]
            value = self.element() if self.byte() % 3 else self.value(MAX_DEPTH - 2)
            out.append((tuple(path) if self.byte() % 8 else path, value))
        return out

    def argument(self, leaves, literal=False):
        """A value found on a leaf, or one of the literals; only literals when the call is written as text."""
        if leaves and self.byte() % 2 and not literal:
            path, value = leaves[self.byte() % len(leaves)]
            full_path = tuple(path) + (value,)
            return full_path[self.byte() % len(full_path)]
        kind = self.byte() % 6
        if kind == 0:
            return [ELEMENTS[self.byte() % len(ELEMENTS)] for _ in range(self.count() % 3)]
        if kind == 1:
            return FLOATS[self.byte() % (len(FLOATS) - 1)]  # inf has no literal
        return ELEMENTS[self.byte() % len(ELEMENTS)]

    def pick(self, choices):
        return choices[self.byte() % len(choices)]

    def flag(self):
        return self.byte() % 3 == 0


def step(decoder, leaves, literal):
    """One call on a query object, as (method name, positional arguments, keyword arguments)."""
    kind = decoder.byte() % 9
    arg = lambda: decoder.argument(leaves, literal)  # noqa: E731
    if kind < 2:
        regex = decoder.flag()
        value = decoder.pick(PATTERNS) if regex and decoder.byte() % 2 else arg()
        kwargs = {"regex": regex, "level": decoder.pick(LEVELS), "ignore_case": decoder.flag()}
        escape = decoder.pick(ESCAPES)
        if escape is not None:
            kwargs["escape_special_chars"] = escape
        return ("contains", "not_contains")[kind], (value,), kwargs
    if kind < 4:
        key_regex, value_regex = decoder.flag(), decoder.flag()
        key = decoder.pick(PATTERNS) if key_regex and decoder.byte() % 2 else arg()
        value = decoder.pick(PATTERNS) if value_regex and decoder.byte() % 2 else arg()
        kwargs = {"key_regex": key_regex, "value_regex": value_regex,
                  "ignore_case_key": decoder.flag(), "ignore_case_value": decoder.flag()}
        for name in ("escape_special_chars_key", "escape_special_chars_value"):
            escape = decoder.pick(ESCAPES)
            if escape is not None:
                kwargs[name] = escape
        return ("contains_key_value", "not_contains_key_value")[kind - 2], (key, value), kwargs
    if kind < 6:
        return ("value_operator", "sum_value_operator")[kind - 4], (arg(), decoder.pick(OPERATORS), arg()), {}
    if kind == 6:
        conditions = decoder.pick((None, None, {}, "conditions", []))
        if conditions == "conditions":
            conditions = {}
            for _ in range(1 + decoder.byte() % 2):
                key, value = arg(), arg()
                try:
                    conditions[key] = value
                except TypeError:  # an unhashable key: none is a condition
                    pass
        kwargs = {"index": decoder.pick(INDEXES), "conditions_key_value": conditions,
                  "condition_level": decoder.pick(LEVELS[3:])}
        key = arg() if decoder.byte() % 4 else "[%d]" % (decoder.byte() % 4)
        return "get_values", (key,), kwargs
    if kind == 7:
        return "raw", ("".join("[%s]" % (arg(),) for _ in range(1 + decoder.byte() % 3)),), {}
    return "count", (), {}


def plain_contains(leaves, value, regex, ignore_case):
    """The membership rule, leaf by leaf: an element of the full path equals the value, or (as a
    pattern) matches the whole text of an element that is no list position."""
    kept = []
    for leaf in leaves:
        full_path = leaf.path + (leaf.value,)
        if regex:
            # Compiled only once an element is tested: a path of list positions alone tests none.
            flags = re.IGNORECASE if ignore_case else 0
            hit = any(re.fullmatch(str(value), str(e), flags) for e in full_path if not isinstance(e, IndexMarker))
        else:
            hit = any(e is value or e == value for e in full_path)
        if hit:
            kept.append(leaf)
    return kept


def matched(value, full_path, regex, ignore_case):
    positions = set()
    for element in full_path:
        if regex and not isinstance(element, IndexMarker):
            hit = re.fullmatch(str(value), str(element), re.IGNORECASE if ignore_case else 0)
        else:
            hit = element is value or element == value
        if hit:
            positions.update(i for i, e in enumerate(full_path) if e is element or e == element)
    return positions


def plain_contains_key_value(leaves, key, value, kwargs):
    """The key-value rule, leaf by leaf: an element matching the key directly followed by one matching
    the value (any element equal to a matching one matches too)."""
    kept = []
    for leaf in leaves:
        full_path = leaf.path + (leaf.value,)
        keys = matched(key, full_path, kwargs["key_regex"], kwargs["ignore_case_key"])
        values = matched(value, full_path, kwargs["value_regex"], kwargs["ignore_case_value"]) if keys else ()
        if any(k + 1 in values for k in keys):
            kept.append(leaf)
    return kept


def modelled(name, args, kwargs):
    """Whether the plain rules above decide this call (no widening, escaping or list values)."""
    if name in ("contains", "not_contains"):
        return not kwargs["level"] and "escape_special_chars" not in kwargs and not isinstance(args[0], (list, tuple))
    if name in ("contains_key_value", "not_contains_key_value"):
        return (not any(n.startswith("escape") for n in kwargs)
                and not (isinstance(args[1], (list, tuple)) and not kwargs["value_regex"]))
    return False


def check_against_rules(query, name, args, kwargs, got):
    leaves = list(query)
    if name.endswith("contains"):
        kind, kept = outcome(lambda: plain_contains(leaves, args[0], kwargs["regex"], kwargs["ignore_case"]))
    else:
        kind, kept = outcome(lambda: plain_contains_key_value(leaves, args[0], args[1], kwargs))
    if got[0] == "error" or kind == "error":
        deep = got[1] is RecursionError or kept is RecursionError
        if not deep and got != (kind, kept):  # at least one side is an error: no results compared
            raise AssertionError(f"{name}{args}{kwargs}: {got} where the rule gives {kind} {kept}")
        return
    kept_ids = {id(leaf) for leaf in kept}
    if name.startswith("not_"):
        expected = [id(leaf) for leaf in leaves if id(leaf) not in kept_ids]
    else:
        expected = [id(leaf) for leaf in kept]
    if [id(leaf) for leaf in got[1]] != expected:
        raise AssertionError(f"{name}{args}{kwargs} kept {list(got[1])!r} of {leaves!r}")


def run_chain(output, steps):
    """The calls one after another, as the query text runs them: a step on something that is no
    longer a query object breaks the chain; a query object at the end is rebuilt."""
    current = Siftr(output)
    for name, args, kwargs in steps:
        if not isinstance(current, Siftr):
            raise Exception("broken chain")
        current = getattr(current, name)(*args, **kwargs)
    return current.reconstruct() if isinstance(current, Siftr) else current


def query_text(steps):
    calls = []
    for name, args, kwargs in steps:
        words = [repr(a) for a in args] + ["%s=%r" % item for item in kwargs.items()]
        calls.append("%s(%s)" % (name, ", ".join(words)))
    return ".".join(calls)


# What query text is made of, and every name it can call on a query object (its own and inherited).
QUERY_CHARACTERS = "()'\".;,= _[]-0123456789acdeilnorstuvx\udcff"
CALLABLE_NAMES = tuple(sorted(dir(Siftr)))


def mangled(text, decoder):
    """The text with a few characters dropped, doubled or put in, or a call of another name at its end."""
    for _ in range(1 + decoder.byte() % 3):
        at = decoder.byte() % (len(text) + 1)
        kind = decoder.byte() % 4
        if kind == 0:
            text = text[:at] + text[at + 1:]
        elif kind == 1:
            text = text[:at] + QUERY_CHARACTERS[decoder.byte() % len(QUERY_CHARACTERS)] + text[at:]
        elif kind == 2:
            text = text[:at] + text[at:at + 1 + decoder.byte() % 8] + text[at:]
        else:
            name = CALLABLE_NAMES[decoder.byte() % len(CALLABLE_NAMES)]
            text = text + ".%s(%s)" % (name, text[at:at + decoder.byte() % 12])
    return text


def check_free_text(output, text):
    """Text that the validator refuses never runs as a whole query."""
    if Siftr.query_validator(text) is False:
        try:
            ran = outcome(lambda: Siftr.str_to_siftr_query(output, text))
        except UnicodeEncodeError:
            # The interpreter's parser takes no lone surrogate in the text of a call's arguments.
            if not any("\ud800" <= c <= "\udfff" for c in text):
                raise
            return
        if ran[0] == "value":
            raise AssertionError(f"{text!r} was refused by the validator and ran to {ran[1]!r}")


def same(left, right):
    try:
        return left == right
    except RecursionError:
        return True


def check(data):
    decoder = Leaves(data)
    if decoder.byte() % 2:
        output = decoder.tree()
        if unfit(output):
            return
    else:
        output = decoder.leaves()
    kind, query = outcome(lambda: Siftr(output))
    if kind == "error":
        return
    leaves = [(leaf.path, leaf.value) for leaf in query]
    literal = decoder.byte() % 2 == 0
    steps = [step(decoder, leaves, literal) for _ in range(1 + decoder.byte() % 3)]
    # Each step called directly, the filters held to their rules.
    current = query
    for name, args, kwargs in steps:
        got = outcome(lambda: getattr(current, name)(*args, **kwargs))
        if modelled(name, args, kwargs):
            check_against_rules(current, name, args, kwargs, got)
        if got[0] == "error" or not isinstance(got[1], Siftr):
            break
        current = got[1]
    if decoder.byte() % 4 == 0:
        check_free_text(output, mangled(query_text(steps), decoder))
    # The same chain as text, when every argument is a literal and the text cuts into those steps.
    if literal:
        text = query_text(steps)
        if len(outcome(lambda: Siftr._splitted_query_list(text))[1]) != len(steps):
            outcome(lambda: Siftr.str_to_siftr_query(output, text))
            return
        called = outcome(lambda: run_chain(output, steps))
        written = outcome(lambda: Siftr.str_to_siftr_query(output, text))
        if called[0] != written[0] or (called[0] == "error" and called[1] is not written[1]) or not same(called[1], written[1]):
            raise AssertionError(f"{text!r} gives {written!r}, the calls {called!r}")
