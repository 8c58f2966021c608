"""yaml_to_json over YAML catalogues of 1.4 and 5 MB beside the framework's loader alone on the same files,
and over the 1.4 MB one with one ordinary line more that the two YAML parsers would read otherwise in
another place (a tab in a quoted text, a "!" before one of ",[]{}"); and the kit's YAML load (a maker's
datafile) beside `yaml.load(f, yaml.SafeLoader)`, whose loader it composes and constructs on.

yaml_to_json checks each file before the framework's loader reads it (composed on the C parser when PyYAML
has it, measured through aliases, merge keys and what its numbers cost to build), then wraps every
top-level value and writes the JSON text; the peer is the loader's `safe_load` of the same files and
nothing else, so the ratio is what the check and the conversion add to reading the files. Each catalogue
is entries of the shape a content library's datafiles hold: nested token levels, documentation text,
links, lists of numbers, flags and dates, with a few anchored defaults merged into every entry.
"""
import os
import tempfile

import _common  # noqa: F401  (puts the build and the stand-ins on sys.path)
from _common import in_turns, report

import yaml

from skelda.catreader import yaml_to_json
from skelda.json.catbuilder import MakeOps
from trovan.utils.yaml.loader import Loader

HEADER = ("defaults: &defaults {timeout: 30, retries: 2, verify: true}\n"
          "platforms: &platforms [zelk, vexa, orla]\n")


def entry(i):
    return {
        "module_name": "skelda.libs.parser.zelk.show_thing_%d" % i,
        "class": "ShowThing%d" % i,
        "doc": "Parser for 'show thing %d'\nwith a second line of text" % i,
        "url": "https://git.example.invalid/libs/browse/parser/zelk/show_thing_%d.py#L%d" % (i, i % 400),
        "tokens": {"os": {"zelk": {"platform": {"zk%d" % (i % 9): {"revision": [1, 2, i % 7]}}}}},
        "schema": {"counters": [i, i * 3, 2.5, True, None], "since": "2024-0%d-1%d" % (1 + i % 9, i % 10)},
    }


def catalogue_text(entries):
    body = yaml.safe_dump({"show thing %d" % i: entry(i) for i in range(entries)}, sort_keys=False)
    merged = "".join("extra %d: {<<: *defaults, os: *platforms, n: %d}\n" % (i, i) for i in range(entries // 20))
    return HEADER + merged + body


# One ordinary line that the two YAML parsers could read otherwise were it elsewhere in a file: a tab
# inside a quoted text, a markdown image and an exclamation before a comma in documentation text.
ODD_LINES = {
    "a tab in a quoted text": 'tabbed: "column one\tcolumn two"\n',
    "a markdown image": "picture: see ![topology](img/topology.png) for the wiring\n",
    "'Done!, next'": "status: 'Done!, next'\n",
}


def main():
    folder = tempfile.mkdtemp(prefix="bench_yaml_to_json")
    cases = [("%d entries" % entries, catalogue_text(entries)) for entries in (2_900, 10_000)]
    cases += [(what, catalogue_text(2_900) + line) for what, line in ODD_LINES.items()]
    rows = []
    loader = Loader(enable_extensions=True)
    for number, (what, text) in enumerate(cases):
        path = os.path.join(folder, "catalogue_%d.yaml" % number)
        with open(path, "w") as stream:
            stream.write(text)
        size = os.path.getsize(path) / 1e6
        assert yaml_to_json(path)  # the check passes, the conversion is whole
        ours, theirs = in_turns(lambda: yaml_to_json(path), lambda: loader.safe_load(path), repeat=3)
        rows.append(("yaml_to_json, %.1f MB, %s" % (size, what), ours, "framework loader alone", theirs))
    report("yaml_to_json beside the framework's loader alone (a ratio of 0.8 is 1.25x its time)", rows)
    path = os.path.join(folder, "catalogue_0.yaml")
    ours, theirs = in_turns(lambda: MakeOps(path), lambda: safe_load_file(path), repeat=3)
    report("the kit's YAML load (a maker's datafile) beside the safe loader it is checked on",
           [("MakeOps(datafile), %.1f MB" % (os.path.getsize(path) / 1e6), ours, "yaml.load(f, SafeLoader)", theirs)])


def safe_load_file(path):
    with open(path) as stream:
        return yaml.load(stream, yaml.SafeLoader)


if __name__ == "__main__":
    main()
