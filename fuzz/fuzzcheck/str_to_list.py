"""Leaf._str_to_list against the plain, step-by-step splitting of a leaf path."""
import collections
import re

from skelda.ops.base.maker import Leaf

# The characters a leaf's path text is made of, with the ones that trip each step of its splitting.
PATH_CHARACTERS = "ab_1 []()?P<>.*~\t\né\udcff"


def path_text(data):
    return "".join(PATH_CHARACTERS[b % len(PATH_CHARACTERS)] for b in data)


def split_path(string):
    """A leaf path split into segments, one plain step at a time."""
    # Parenthesised stretches are blanked first, so that the brackets and blanks inside stay whole.
    text, hidden = string, []
    for stretch in re.findall(r"\(.*?\)", string):
        pos = text.find(stretch)
        if pos >= 0:
            hidden.append((pos, stretch))
            text = text[:pos] + " " * len(stretch) + text[pos + len(stretch):]
    # Bracketed words with blanks between them are joined by "~" while the text is split.
    spaced_of = {}
    for match in re.findall(r"[\w]+\s+[\w]+.*?]", text):
        spaced = match.replace("]", "")
        joined = spaced.replace(" ", "~")
        spaced_of[joined] = spaced
        text = text.replace(spaced, joined)
    text = text.replace("[", " ").replace("]", " ")
    for pos, stretch in hidden:
        text = text[:pos] + stretch + text[pos + len(stretch):]
    return collections.deque(spaced_of.get(word, word) for word in text.split())


def check(data):
    """Leaf._str_to_list agrees with the plain form of the splitting."""
    text = path_text(data)
    segments = Leaf._str_to_list(None, text)
    expected = split_path(text)
    if segments != expected:
        raise AssertionError(f"{text!r} split into {segments!r}, not {expected!r}")
