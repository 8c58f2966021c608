"""One vocabulary check of the native sources: `./dev py tools/vocabulary.py [--shared]`.

The toolkit (kit/include/kit/) holds the helpers every module uses, one name per meaning. This script
reads the sources as text and reports:

  copies     a module defining a function under the name of a toolkit function (its own copy, or a
             second meaning for one name)
  internals  an interpreter-private name (`_Py...`, a structure's private field) used outside
             kit/include/kit/cpython.hpp, the one header that is checked against the interpreter's version
             (kit.hpp also poisons the ones it can, so the compiler refuses those; this check finds the
             rest: new `_Py` names, and fields that public macros expand to)
  shared     a function name that several modules define, other than the names listed in SHARED_BY_DESIGN
             with the parameters listed there (a helper two modules need belongs in the kit; two
             meanings need two names)

and exits with status 1 when it finds any. With --shared it lists every name several modules define.
"""
import argparse
import collections
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KIT = os.path.join(ROOT, "kit", "include", "kit")
SOURCES = os.path.join(ROOT, "src", "skelda")
INTERNALS_HEADER = os.path.join(KIT, "cpython.hpp")

# A function definition at namespace level (or a static member function: a helper kept in a struct): a
# return type, the name, its parameters, then the body (a declaration ends in ";" instead). Methods of
# classes are indented and not static; they implement their class's protocol, not a shared helper.
DEFINITION = re.compile(r"^(?:[ \t]+static\s+|(?=\S))(?:(?:inline|static|constexpr|template\s*<[^>]*>|\[\[noreturn\]\])\s+)*"
                        r"[A-Za-z_][\w:<>,\s\*&]*?[\s\*&]([A-Za-z_]\w*)\s*\(([^;{}]*?)\)\s*(?:const\s*)?"
                        r"(?:->\s*[\w:<>]+\s*)?\{", re.M | re.S)
# Names several modules define on purpose, each with the parameters that make it what its reason says
# and the reason: the same name with other parameters is another meaning, reported as shared.
IMPL = r"kit::Args\s*&\s*\w*"  # the implementation of a Python function: the bound arguments
SHARED_BY_DESIGN = {
    # the implementation of a Python method of that name, in each module's own class
    "run": (IMPL, "a command's run(args)"), "parse_args": (IMPL, "a command's parse_args"),
    "init": (IMPL, "a class's __init__"), "getitem": (IMPL, "a mapping's __getitem__"),
    "parse": (IMPL, "a parser's parse"), "call_parser": (IMPL, "_call_parser"), "dump": (IMPL, "a predicate's dump"),
    "test": (IMPL, "a predicate's test"), "isstr": (IMPL, "the module function isstr"),
    "range_init": (IMPL, "a range class's __init__"),
    # each module's own import-time bindings and the objects it binds once
    "bind_outside_names": (r"py::module_\s*&\s*\w*", "a module's imports of outside names"),
    "bound": (r"", "a module's bound objects"),
}
NOT_NAMES = {"if", "for", "while", "switch", "return", "catch", "sizeof", "operator", "defined"}
PRIVATE = re.compile(r"\b(_Py[A-Za-z_]\w*|ma_version_tag|PyASCIIObject|PyCompactUnicodeObject|ob_item|exc_info|"
                     r"tp_dict|tp_mro|PyCodeObject|co_[a-z]+|ht_cached_keys|ma_keys|ma_values)\b")
POISON = re.compile(r"\s*#\s*pragma\s+GCC\s+poison\b")
COMMENT_OR_TEXT = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])\'', re.S)


def blank(match):
    """Keeps line numbers: a comment or a literal becomes as many newlines as it spanned."""
    return "\n" * match.group(0).count("\n")


def code_of(path):
    with open(path, encoding="utf-8") as source:
        return COMMENT_OR_TEXT.sub(blank, source.read())


def files(top, endings=(".cpp", ".hpp")):
    for folder, _, names in os.walk(top):
        for name in sorted(names):
            if name.endswith(endings):
                yield os.path.join(folder, name)


def definitions(code):
    """(name, line, parameters) of each function the code defines."""
    for match in DEFINITION.finditer(code):
        name = match.group(1)
        if name not in NOT_NAMES:
            yield name, code.count("\n", 0, match.start(1)) + 1, match.group(2).strip()


def shared_by_design(name, parameters):
    """Whether a definition is one that SHARED_BY_DESIGN allows: its name and its parameters."""
    allowed = SHARED_BY_DESIGN.get(name)
    return allowed is not None and re.fullmatch(allowed[0], parameters) is not None


def kit_names(kit_paths):
    """The functions the toolkit offers in namespace kit (its `detail` and `cpython` parts aside). The
    parts are found by the comment that closes them, so they are cut before comments are blanked."""
    names = set()
    for path in kit_paths:
        with open(path, encoding="utf-8") as source:
            text = re.sub(r"namespace (detail|cpython) \{.*?\n\}  // namespace \1", "", source.read(), flags=re.S)
        names.update(name for name, _, _ in definitions(COMMENT_OR_TEXT.sub(blank, text)))
    return names


def internals(path, code, out):
    """Reports each interpreter-private name the code of `path` uses; returns how many it found."""
    where = os.path.relpath(path, ROOT)
    count = 0
    for number, text in enumerate(code.split("\n"), 1):
        if POISON.match(text):  # naming the names the compiler refuses is no use of them
            continue
        for found in PRIVATE.findall(text):
            print("internals  %s:%d uses %s outside kit/cpython.hpp" % (where, number, found), file=out)
            count += 1
    return count


def module_of(path):
    """The module a source file builds: its folder below src/skelda, as a dotted name."""
    return os.path.relpath(os.path.dirname(path), SOURCES).replace(os.sep, ".")


def check(shared=False, out=sys.stdout):
    kit_code = {path: code_of(path) for path in files(KIT)}
    kit = kit_names(kit_code.keys())
    problems = 0
    defined = collections.defaultdict(set)
    other_meaning = set()  # exempt names some module defines with other parameters
    for path in files(SOURCES):
        code = code_of(path)
        for name, line, parameters in definitions(code):
            defined[name].add(module_of(path))
            if name in SHARED_BY_DESIGN and not shared_by_design(name, parameters):
                other_meaning.add(name)
            if name in kit:
                print("copies     %s:%d defines %s, a toolkit function" % (os.path.relpath(path, ROOT), line, name),
                      file=out)
                problems += 1
        problems += internals(path, code, out)
    for path, code in kit_code.items():
        if path != INTERNALS_HEADER:
            problems += internals(path, code, out)
    for name in sorted(defined, key=lambda n: (-len(defined[n]), n)):
        exempt = name in SHARED_BY_DESIGN and name not in other_meaning
        if len(defined[name]) > 1 and (shared or not exempt):
            print("shared     %-28s %s" % (name, " ".join(sorted(defined[name]))), file=out)
            problems += not exempt
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--shared", action="store_true", help="list every name that several modules define")
    problems = check(parser.parse_args().shared)
    print("%d problem%s" % (problems, "" if problems == 1 else "s"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
