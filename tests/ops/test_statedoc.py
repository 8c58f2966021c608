"""The ops schema script over hand-made model pages read by the real Beautiful Soup with lxml: golden
output byte for byte, the folder's entries and names, and what a failure leaves behind."""
import importlib.metadata
import os
import subprocess
import sys

import pytest

from skelda.ops import statedoc

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("SKELDA_BUILD", os.path.join(ROOT, "build"))

VRF_BLOCK = ("self.info =\n{\n    'vrf': {\n        [vrf]: {  # vrf name\n\t        'mtu': int,\n"
             "            neighbor: {\n                'state': str\n            }\n        }\n    }\n}")

VRF_OUTPUT = """\
from skelda.parsekern.util.shapeguard import Any

class Ops_structure:

    ops_schema = {
        'vrf': {
            'info': {
                'vrf': {
                    Any(): {
                        'mtu': Any(),
                        Any(): {
                            'state': Any(),
                        },
                    },
                },
            },
        },
    }"""

EMPTY_OUTPUT = "from skelda.parsekern.util.shapeguard import Any\n\nclass Ops_structure:\n\n    ops_schema = {\n    }"


def page(*blocks, other="<p>self.not_a_block = 1</p>"):
    """A saved wiki page: each block in the code highlighter's element, other markup around them."""
    body = "".join('<div class="code panel"><div class="codeContent"><pre class="syntaxhighlighter-pre" '
                   'data-syntaxhighlighter-params="brush: py">%s</pre></div></div>' % escape(block) for block in blocks)
    return "<html><head><title>Ops</title></head><body>%s%s</body></html>" % (other, body)


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


@pytest.fixture
def run(tmp_path, monkeypatch):
    """Runs main on a folder of pages (name -> html) from a working folder; returns the output text."""
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)

    def run_main(pages, folder_name="htmls"):
        folder = tmp_path / folder_name
        folder.mkdir(exist_ok=True)
        for name, html in pages.items():
            (folder / name).write_text(html)
        monkeypatch.setattr(sys, "argv", ["statedoc", "--html_path", str(folder)])
        assert statedoc.main() is None
        return (work / "ops_schema.py").read_text(), os.listdir(folder)

    return run_main


def test_module_surface():
    assert statedoc.IGNORE == ("AAA.htm", "Template.htm") and statedoc.DESTFILE == "ops_schema.py"
    assert statedoc.__doc__.startswith("Generate ops_schema.py according to Skelda Models in wiki.\n")
    assert "Make sure the name of html file is the same as ops name." in statedoc.__doc__
    assert "--html_path PATH_TO_HTML_FOLDER" in statedoc.__doc__


def test_worked_page(run):
    output, _ = run({"Vrf.htm": page(VRF_BLOCK, "show ip route")})
    assert output == VRF_OUTPUT


def test_empty_folder_and_ignored_pages(run):
    assert run({})[0] == EMPTY_OUTPUT
    assert run({"AAA.htm": page(VRF_BLOCK), "Template.htm": page(VRF_BLOCK)})[0] == EMPTY_OUTPUT


def test_entries_follow_the_folder_listing(run):
    blocks = {
        "Bgp.old.htm": page("self.a = 1"),
        "aaa.htm": page(),
        "noext": page("  \nself.b = {\n}\n"),
        ".hidden": page("x = 1", "self.c: str or None"),
        "Arp.txt": page("self.d = {'x': int}"),
    }
    output, listing = run(blocks)
    entries = {
        "Bgp.old.htm": "        'bgp': {\n            'a': Any(),\n        },",
        "aaa.htm": "        'aaa': {\n        },",
        # White space before "self" stays; the block's last line break leaves a line of twelve spaces.
        "noext": "        'noext': {\n  \n            'b': {\n            },\n            \n        },",
        ".hidden": "        '': {\n            'c: Any(), or None\n        },",
        "Arp.txt": "        'arp': {\n            'd': {'x': Any(),\n        },",
    }
    body = "\n\n".join(entries[name] for name in listing)
    expected = "from skelda.parsekern.util.shapeguard import Any\n\nclass Ops_structure:\n\n    ops_schema = {\n" + body + \
        "\n    }"
    assert output == expected


def test_duplicate_keys_are_written_twice(run):
    output, _ = run({"Acl.htm": page("self.x = 1"), "acl.html": page("self.y = 2")})
    assert output.count("        'acl': {\n") == 2


def test_settings_are_read_when_main_runs(run, monkeypatch, tmp_path):
    monkeypatch.setattr(statedoc, "IGNORE", ("Vrf.htm",))
    monkeypatch.setattr(statedoc, "DESTFILE", "other.py")
    (tmp_path / "work" / "ops_schema.py").write_text("previous")
    folder = tmp_path / "pages"
    folder.mkdir()
    (folder / "Vrf.htm").write_text(page(VRF_BLOCK))
    (folder / "Template.htm").write_text(page())
    monkeypatch.setattr(sys, "argv", ["statedoc", "--html_path", str(folder)])
    statedoc.main()
    assert (tmp_path / "work" / "other.py").read_text() == EMPTY_OUTPUT.replace("{\n    }", "{\n        'template': {\n        },\n    }")
    assert (tmp_path / "work" / "ops_schema.py").read_text() == "previous"


def test_a_failing_page_leaves_the_previous_output(run, tmp_path, monkeypatch):
    (tmp_path / "work" / "ops_schema.py").write_text("previous")
    folder = tmp_path / "broken"
    (folder / "sub").mkdir(parents=True)
    (folder / "Vrf.htm").write_text(page(VRF_BLOCK))
    monkeypatch.setattr(sys, "argv", ["statedoc", "--html_path", str(folder)])
    with pytest.raises(IsADirectoryError):
        statedoc.main()
    monkeypatch.setattr(sys, "argv", ["statedoc", "--html_path", str(tmp_path / "missing")])
    with pytest.raises(FileNotFoundError):
        statedoc.main()
    assert (tmp_path / "work" / "ops_schema.py").read_text() == "previous"


@pytest.mark.parametrize("argv", [[], ["--html_path"], ["--html_path", "x", "stray"], ["--other", "x"]])
def test_command_line_errors(monkeypatch, argv, capsys, tmp_path):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "argv", ["statedoc"] + argv)
    with pytest.raises(SystemExit) as done:
        statedoc.main()
    assert done.value.code == 2 and "usage:" in capsys.readouterr().err
    assert os.listdir(tmp_path) == []


def test_console_script(tmp_path):
    scripts = importlib.metadata.entry_points(group="console_scripts", name="statedoc")
    assert [entry.value for entry in scripts] == ["skelda.ops.statedoc:main"]
    (tmp_path / "htmls").mkdir()
    (tmp_path / "htmls" / "Vrf.htm").write_text(page(VRF_BLOCK))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(BUILD, "lib"), os.path.join(ROOT, "standin")]))
    launcher = ("import sys, importlib.metadata as m; "
                "sys.exit(m.entry_points(group='console_scripts', name='statedoc')['statedoc'].load()())")
    done = subprocess.run([sys.executable, "-c", launcher, "--html_path", "htmls"], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "ops_schema.py").read_text() == VRF_OUTPUT
