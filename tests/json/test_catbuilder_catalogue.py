"""A whole catalogue: built by `make` from a generator datafile and written in the catalogue file's form."""
import json

import yaml

from _catfix import ORDER, PKG, record, token
from skelda.json import catbuilder as C

RANGE = ("from skelda.abstract import Token, VersionRange\n"
         "__abstract_token = Token(__name__, {'revision': VersionRange(%r, %r)})\n")


def test_whole_ops_catalogue(library, tmp_path, monkeypatch):
    name, path = library({
        "__init__.py": PKG % ORDER,
        "bgp/__init__.py": "",
        "bgp/zelk/__init__.py": token(os="zelk"),
        "bgp/zelk/r2/__init__.py": RANGE % ("2.0", "3.0"),
        "bgp/zelk/r2/bgp.py": 'class Bgp:\n    """BGP \u00e9t\u00e9."""\n',
        "bgp/zelk/r1/__init__.py": RANGE % ("1.0", "2.0"),
        "bgp/zelk/r1/bgp.py": "\nclass Bgp:\n    pass\n",
        "bgp/vexa/__init__.py": token(os="vexa"),
        "bgp/vexa/bgp.py": "class Bgp:\n    pass\n",
    }, top=None)
    monkeypatch.setitem(C.PACKAGE_LOCATIONS, "ops", str(path.parent))
    datafile = tmp_path / "ops_datafile.yaml"
    datafile.write_text(yaml.safe_dump({"root_directories": {"ops": record(name, "github", "https://g/{branch}/")}}))
    maker = C.MakeOps(str(datafile))
    maker.make()
    text = json.dumps(maker.output, cls=C.SkeldaJsonEncoder, sort_keys=True, indent=2, separators=(",", ": "))

    def entry(module, line, doc=None, **tokens):
        return {"class": "Bgp", "doc": doc, "module_name": module, "package": name, "uid": "bgp", "tokens": tokens,
                "url": "https://g/main/%s/%s.py#L%d" % (name, module.replace(".", "/"), line)}

    expected = {
        "bgp": {"folders": {
            "vexa": entry("bgp.vexa.bgp", 1, os="vexa"),
            "zelk": {"tokens": {"os": "zelk"}, "folders": {
                "r1": entry("bgp.zelk.r1.bgp", 2, revision={"max": "2.0", "min": "1.0"}),
                "r2": entry("bgp.zelk.r2.bgp", 1, "BGP \u00e9t\u00e9.", revision={"max": "3.0", "min": "2.0"}),
            }},
        }},
        "token_order": ORDER,
        "tokens": {"os": ["vexa", "zelk"], "revision": [{"max": "2.0", "min": "1.0"}, {"max": "3.0", "min": "2.0"}]},
    }
    assert text == json.dumps(expected, sort_keys=True, indent=2, separators=(",", ": "))
    assert '"doc": "BGP \\u00e9t\\u00e9."' in text and text.endswith("}")
