"""The module's import-time tables, read from the installed distributions of the content library.

The tables are built once per process, so each layout of distributions is imported in a subprocess
whose working set holds only the given sys.path entries."""
import json
import os
import subprocess
import sys

import pytest

from skelda.json import catbuilder as C

SCRIPT = """
import json, sys
import pkg_resources
pkg_resources.working_set = pkg_resources.WorkingSet(sys.argv[1:])
try:
    import skelda.json.catbuilder as C
except Exception as error:
    print(json.dumps({"error": type(error).__name__, "args": list(error.args)}))
else:
    print(json.dumps({"locations": C.PACKAGE_LOCATIONS, "datafiles": C.DATAFILES, "versions": C.JSON_VERSIONS}))
"""


def distribution(entry, project):
    info = entry / ("%s-1.0.dist-info" % project)
    info.mkdir(parents=True)
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: %s\nVersion: 1.0\n" % project)
    return str(entry)


def import_with(*entries):
    done = subprocess.run([sys.executable, "-c", SCRIPT, *entries], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep + os.pathsep.join(sys.path)), check=True)
    return json.loads(done.stdout)


def test_locations_of_the_first_distributions_and_the_files_derived_from_them(tmp_path):
    parser = distribution(tmp_path / "x" / "src", "skelda.libs.parser")
    shadowed = distribution(tmp_path / "later", "skelda.libs.parser")
    rest = [distribution(tmp_path / p, "skelda.libs." + p) for p in ("sdk", "ops", "clean")]
    tables = import_with(parser, shadowed, *rest)
    sdk, ops, clean = rest
    assert tables["locations"] == {"parsers": parser, "apis": sdk, "ops": ops, "models": sdk, "trigger": sdk,
                                   "verification": sdk, "clean": clean}
    assert list(tables["locations"]) == ["parsers", "apis", "ops", "models", "trigger", "verification", "clean"]
    files = tables["datafiles"]
    assert list(files) == ["parsers", "apis", "ops", "models", "triggers", "verifications", "clean"]
    assert files["parsers"] == {parser + "/../sdk_generator/github/parser_datafile.yaml":
                                parser + "/../sdk_generator/outputs/github_parser.json"}
    assert files["verifications"] == {sdk + "/../../sdk-pkg/sdk_generator/github/verification_datafile.yaml":
                                      sdk + "/../../sdk-pkg/sdk_generator/output/github_verifications.json"}
    assert files["clean"] == {clean + "/../../clean-pkg/sdk_generator/github/clean_datafile.yaml":
                              clean + "/../../clean-pkg/sdk_generator/output/github_clean.json"}
    assert tables["versions"] == dict.fromkeys(tables["locations"], "v1.0")


def test_a_missing_distribution_fails_the_import(tmp_path):
    present = [distribution(tmp_path / p, "skelda.libs." + p) for p in ("parser", "sdk", "ops")]
    assert import_with(*present) == {"error": "IndexError", "args": ["list index out of range"]}


def test_the_stand_in_distributions():
    locations = set(C.PACKAGE_LOCATIONS.values())
    assert len(locations) == 1 and os.path.isdir(os.path.join(locations.pop(), "skelda", "libs", "clean"))
    assert C.log.name == "skelda.json.catbuilder" and C.pcall.__module__ == "trovan.async_"


def test_datafile_of_the_example_library():
    path = C.datafile("trigger", "trigger_datafile.yaml")
    assert os.path.isfile(path)
    for mode, name in [("trigger", "nothing.yaml"), ("other", "trigger_datafile.yaml"), ("trigger", "../x.yaml")]:
        with pytest.raises((ValueError, FileNotFoundError)):
            C.datafile(mode, name)
