"""Package trees written into tmp_path for the catalogue scanners."""
import itertools
import sys
import textwrap

import pytest

_counter = itertools.count()


@pytest.fixture
def library(tmp_path, monkeypatch):
    """Writes {relative path: source} under a unique top package (NAME in sources stands for it), puts
    it on sys.path and returns (name, directory of the package)."""
    created = []

    def make(files, top="__init__.py"):
        name = "catlib%d_%d" % (id(tmp_path) % 100000, next(_counter))
        root = tmp_path / "site"
        files = {top: "", **files} if top else dict(files)
        for relative, source in files.items():
            path = root / name / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(source).replace("NAME", name))
        monkeypatch.syspath_prepend(str(root))
        created.append(name)
        return name, root / name

    yield make
    for name in created:
        for module in [m for m in sys.modules if m == name or m.startswith(name + ".")]:
            del sys.modules[module]
