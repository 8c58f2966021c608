"""The schema script's ten rewriting steps against the `re` module's own substitutions of the patterns: tables
of the cases that decide each pattern's backtracking, and random blocks drawn from the characters the
patterns react to."""
import random

import pytest

from _statedocfix import reference
from skelda.ops import statedoc


def rewrite(text):
    for step in range(1, 11):
        text = statedoc._rewrite_step(step, text)
    return text


@pytest.mark.parametrize("step, cases", [
    (2, ["a # c\nb", "x#\ny", "  #  \n", "'#' in quotes", "#\u00a0x", "# x\r y", "   \n  #a"]),
    (3, ["[vrf]: {", "[a]: {x]: {", "[a]: {\n[b]: {", "[]: {", "[[]: {", "[a] : {", "[a]:  {", "x [a b]: { [c]: {"]),
    (4, ["neighbor: {", "a: {", "ab:{", "ab:   {", "'a': {", "ab'cd: {", "x y: { z: {", "[v]:{", "é1: {",
         "\u00a0ab: {", "ab: {\ncd: {"]),
    (5, ["info =\n{", "a =  \n   {", "=\n\n{", "= x\n{"]),
    (6, ["}", "},", "} ,", "}  ,", "}   ", "} }", "}}", "}\n,"]),
    (8, ["self.info", "   self.x", "selfself.", " self", "self .x"]),
    (9, ["a = b", "a==b", "   =", "="]),
    (10, ["'a': int,", "a: str or None", "a: {", "a:  {x", "a:", "a: \n b", "a:b:c", "a:,,"]),
])
def test_each_step_matches_its_pattern(step, cases):
    for case in cases:
        assert statedoc._rewrite_step(step, case) == reference(case, [step]), (step, case)


def test_worked_block():
    block = ("self.info =\n{\n    'vrf': {\n        [vrf]: {  # vrf name\n\t        'mtu': int,\n"
             "            neighbor: {\n                'state': str\n            }\n        }\n    }\n}")
    assert rewrite(block) == reference(block)
    assert rewrite(block).splitlines()[:3] == ["            'info': {", "                'vrf': {",
                                               "                    Any(): {"]


PIECES = [" ", " ", "  ", "\t", "\n", "\n", "#", "[", "]", ":", "{", "}", ",", "=", "'", "self.", "]: {", ": {",
          "a", "b", "x1", "\r", "\u00a0", "é", "\ud800", "int", "str or None", "=\n{", "} ,", ".", "\x1c"]


@pytest.mark.parametrize("seed", range(8))
def test_random_blocks_against_the_patterns(seed):
    rng = random.Random(seed)
    for _ in range(1500):
        text = "".join(rng.choice(PIECES) for _ in range(rng.randrange(0, 30)))
        for step in range(1, 11):
            assert statedoc._rewrite_step(step, text) == reference(text, [step]), (step, text)
        assert rewrite(text) == reference(text), text


def test_step_numbers_and_text_are_checked():
    for step in (0, 11):
        with pytest.raises(ValueError):
            statedoc._rewrite_step(step, "x")
    with pytest.raises(TypeError):
        statedoc._rewrite_step(1, b"x")
