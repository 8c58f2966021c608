"""The schema script's ten rewriting steps written as the `re` module's patterns and replacements, and the
rewrite they make: what the script's own steps are checked against."""
import re

# The patterns and replacements the steps stand for, in the `re` module's syntax.
STEPS = [
    (r"\t", "    "),
    (r" *\#[\S ]+", ""),
    (r"\[[\S ]+\]: {", "Any(): {"),
    (r"((?!\')\S)((?!\')[\S ])+: *{", "Any(): {"),
    (r"\= *\n *{", "= {"),
    (r"(\} *(?!\,))", "},"),
    (r"\n", "\n            "),
    (r" *self\.", "            '"),
    (r" *=", "':"),
    (r"(\: *(?!\{)\S+\,{0,1})", ": Any(),"),
]
COMPILED = [(re.compile(pattern), replacement) for pattern, replacement in STEPS]


def reference(text, steps=range(1, 11)):
    for step in steps:
        pattern, replacement = COMPILED[step - 1]
        text = pattern.sub(replacement, text)  # no replacement holds a backslash or group reference
    return text
