"""The ops schema script over hand-made model pages read by the real Beautiful Soup with lxml: golden
output byte for byte, the folder's entries and names, and what a failure leaves behind."""
import ast
import importlib.metadata
import os
import random
import runpy
import subprocess
import sys

import pytest

from _statedocfix import reference
from _tree import package_env
from skelda.ops import statedoc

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


def test_text_the_locale_cannot_write_leaves_the_previous_output(tmp_path):
    """In an ASCII locale a page whose entity stands for a non-ASCII character cannot be written: the
    encoding error reaches the caller as before, and the existing output stays byte for byte."""
    (tmp_path / "htmls").mkdir()
    (tmp_path / "htmls" / "Vrf.htm").write_text(
        '<pre class="syntaxhighlighter-pre">self.info = {\n    \'caf&eacute;\': str\n}</pre>')
    (tmp_path / "ops_schema.py").write_bytes(b"previous\n")
    launcher = "import sys; sys.argv[0] = 'statedoc'; from skelda.ops.statedoc import main; main()"
    env = package_env(LC_ALL="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0")
    done = subprocess.run([sys.executable, "-c", launcher, "--html_path", "htmls"], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and "UnicodeEncodeError: 'ascii' codec can't encode character '\\xe9'" in done.stderr
    assert (tmp_path / "ops_schema.py").read_bytes() == b"previous\n"
    assert sorted(os.listdir(tmp_path)) == ["htmls", "ops_schema.py"]
    done = subprocess.run([sys.executable, "-c", launcher, "--html_path", "htmls"], cwd=tmp_path,
                          env=package_env(LC_ALL="C.UTF-8"), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and "'caf\u00e9': Any()," in (tmp_path / "ops_schema.py").read_text("utf-8")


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
    env = package_env()
    launcher = ("import sys, importlib.metadata as m; "
                "sys.exit(m.entry_points(group='console_scripts', name='statedoc')['statedoc'].load()())")
    done = subprocess.run([sys.executable, "-c", launcher, "--html_path", "htmls"], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "ops_schema.py").read_text() == VRF_OUTPUT


# What a page may put into the file: the file is imported, so everything but the dictionary's data is refused.

MESSAGE = "{page}: line {line} of ops_schema.py would hold {what}, which is not schema data: {source!r}; nothing was written"


def shown(line):
    """A line as the message shows it: the first 100 characters of a longer one."""
    return line if len(line) <= 100 else line[:100] + "..."


@pytest.fixture
def refused(tmp_path, monkeypatch):
    """Runs main on pages it must refuse; returns the ValueError's text and the folder of the pages. The
    previous output stays as it was and nothing else is written."""
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    (work / "ops_schema.py").write_text("previous")
    folder = tmp_path / "htmls"
    folder.mkdir()

    def run_main(pages):
        for name, html in pages.items():
            (folder / name).write_text(html)
        monkeypatch.setattr(sys, "argv", ["statedoc", "--html_path", str(folder)])
        with pytest.raises(ValueError) as refusal:
            statedoc.main()
        assert os.listdir(work) == ["ops_schema.py"] and (work / "ops_schema.py").read_text() == "previous"
        return str(refusal.value), folder

    return run_main


def test_a_key_that_runs_code_is_refused(refused, tmp_path):
    marker = tmp_path / "marker"
    block = "self.info = {\n    __import__('os').system('touch %s'): {\n        'a': int\n    }\n}" % marker
    message, folder = refused({"Evil.htm": page(block)})
    assert message == MESSAGE.format(page=folder / "Evil.htm", line=8, what="a call",
                                     source=shown("__import__('os').system('touch %s'): {" % marker))
    assert not marker.exists()


def hostile(*lines, leftover=False):
    """A block whose entries are these lines; with `leftover`, one leaf typed "str or None" comes first, so
    that the file does not parse as it stands and the tokens are judged."""
    lines = ("'a': str or None,",) * leftover + lines
    return "self.x = {\n" + "".join("    %s\n" % line for line in lines) + "}"


@pytest.mark.parametrize("block, line, what, source", [
    # Text the parser reads.
    (hostile("'a'.join('b'): int"), 8, "a call", "'a'.join('b'): Any(),"),
    (hostile("print('x'): int"), 8, "a call of print", "print('x'): Any(),"),
    (hostile("x: int"), 8, "the name x", "x: Any(),"),
    (hostile("(c for c in 'ab'): int"), 8, "an expression of kind GeneratorExp", "(c for c in 'ab'): Any(),"),
    (hostile("Any(1): int"), 8, "a call of Any with arguments", "Any(1): Any(),"),
    (hostile("f'{print(1)}': int"), 8, "an expression of kind JoinedStr", "f'{print(1)},': Any(),"),
    (hostile("1 + 2: int"), 8, "an expression of kind BinOp", "1 + 2: Any(),"),
    (hostile("--1: int"), 8, "an expression of kind UnaryOp", "--1: Any(),"),
    (hostile("**x,"), 8, "a ** unpacking", "**x,"),
    # Closing the dictionary: a statement after ";" or on a line begun by a carriage return, or a tuple.
    ("self.x = {\n}}};print('x'), {{", 8, "a statement besides the schema's assignment", "},},},;print('x'), {{"),
    ("self.x = {\n}}}\rprint('x'), {{", 9, "a statement besides the schema's assignment", "print('x'), {{"),
    ("self.x = {\n}}}, {{", 8, "a value besides the schema's dictionary", "},},}, {{"),
    # Text the parser cannot read: "=" becomes "':", so Any(x=1) and lambdas come apart.
    (hostile("Any(x=1): int"), 8, "a call of Any with arguments", "Any(x': Any(), int"),
    (hostile("(lambda: 0): int"), 8, "the word lambda", "(lambda: Any(), int"),
    (hostile("__import__('os').system('x'): int", leftover=True), 9, "a call of __import__",
     "__import__('os').system('x'): Any(),"),
    (hostile("Any(1): int", leftover=True), 9, "a call of Any with arguments", "Any(1): Any(),"),
    (hostile("Any()(): int", leftover=True), 9, "a call", "Any()(): Any(),"),
    (hostile("'b'.upper: int", leftover=True), 9, "the symbol .", "'b'.upper: Any(),"),
    (hostile("[1][0]: int", leftover=True), 9, "a subscript", "[1][0]: Any(),"),
    (hostile("f'{x}': int", leftover=True), 9, "an f-string", "f'{x},': Any(),"),
    (hostile("import: int", leftover=True), 9, "the word import", "import: Any(),"),
    (hostile("'''x: int", leftover=True), 9, "text the tokenizer cannot read", "'''x: Any(),"),
    (hostile("'a': int,\r'b': int)\rprint('x')", leftover=True), 11, "a call of print", "print('x')"),
])
def test_blocks_that_hold_more_than_data_are_refused(refused, block, line, what, source):
    # A carriage return reaches the block's text only as a character reference.
    message, folder = refused({"Vrf.htm": page(block).replace("\r", "&#13;")})
    assert message == MESSAGE.format(page=folder / "Vrf.htm", line=line, what=what, source=source)


@pytest.mark.parametrize("other", ["self.b = 1", "self.b = {\n    'c': str or None\n}"])
def test_the_page_named_is_the_one_that_holds_the_code(refused, other):
    # A file name is code too: the ops key is copied between quotes.
    name = "x':__import__('os'),'y.htm"
    message, folder = refused({name: page("self.a = 1"), "Acl.htm": page(other)})
    first = os.listdir(folder)[0] == name
    line = 6 if first else 6 + len(other.splitlines()) + 3
    assert message == MESSAGE.format(page=folder / name, line=line, what="a call of __import__",
                                     source="'x':__import__('os'),'y': {")


@pytest.mark.parametrize("closing", ["}} | evil() | {'z", "}} < evil() < {'z", "}}, evil(), {'z"])
def test_a_page_that_closes_the_dictionary_early_is_named(refused, closing):
    # Only a file name can: the rewriting puts a comma after each brace a block closes with.
    name = "a': {" + closing + ".htm"
    message, folder = refused({name: page("self.a = 1")})
    assert message == MESSAGE.format(page=folder / name, line=6, what="a value besides the schema's dictionary",
                                     source="'a': {" + closing + "': {")


DATA_BLOCK = """self.x = {
    'a': {
        'b': [str],
    },
    Any(): {
        1: int,
        -2: str,
        1.5: str,
        "it's": str,
        ('a', -1): str,
        True: str,
        None: int
    }
}"""

DATA_ENTRY = """\
        'vrf': {
            'x': {
                'a': {
                    'b': Any(),
                },
                Any(): {
                    1: Any(),
                    -2: Any(),
                    1.5: Any(),
                    "it's": Any(),
                    ('a', -1): Any(),
                    True: Any(),
                    None: Any(),
                },
            },
        },"""

# Leaves typed with more than one word leave the rest behind; such a file is mended by hand.
LEFTOVER_BLOCK = ("self.x = {\n    'uptime': str or None,\n    'p': (str, int),\n    'd': Dict[str, int],\n"
                  "    'o': {'x': int},\n    'u': str | None\n}")

LEFTOVER_ENTRY = """\
        'vrf': {
            'x': {
                'uptime': Any(), or None,
                'p': Any(), int),
                'd': Any(), int],
                'o': {'x': Any(),
                'u': Any(), | None
            },
        },"""


@pytest.mark.parametrize("block, entry", [(DATA_BLOCK, DATA_ENTRY), (LEFTOVER_BLOCK, LEFTOVER_ENTRY)])
def test_data_is_written(run, block, entry):
    output, _ = run({"Vrf.htm": page(block)})
    assert output == EMPTY_OUTPUT.replace("{\n    }", "{\n" + entry + "\n    }")


def test_written_data_imports_as_the_schema(run, tmp_path):
    run({"Vrf.htm": page(DATA_BLOCK)})
    schema = runpy.run_path(str(tmp_path / "work" / "ops_schema.py"))["Ops_structure"].ops_schema
    inner = schema["vrf"]["x"]
    assert list(inner)[0] == "a" and list(inner["a"]) == ["b"]
    values = next(value for key, value in inner.items() if key != "a")
    assert list(values)[:5] == [1, -2, 1.5, "it's", ("a", -1)]


# Random blocks against a plain model of the rule, for text the parser reads.
KEYS = ["'a'", "\"it's\"", "x", "1", "-2", "1.5", "None", "(1, 'z')", "(Any(), -1)", "Any()", "Any(1)", "print(1)",
        "'a'.b", "(c for c in 'ab')", "f'{1}'", "1 + 2", "not 1", "--1", "**x", "[1][0]"]
LEAVES = ["int", "{", "str or None", "[str]", "'s'"]


def random_block(rng):
    lines, depth = ["self.x = {"], 1
    for _ in range(rng.randrange(1, 8)):
        if depth > 1 and rng.random() < 0.3:
            lines.append("}")
            depth -= 1
            continue
        leaf = rng.choice(LEAVES)
        lines.append("%s: %s" % (rng.choice(KEYS), leaf))
        depth += leaf == "{"
    return "\n".join(lines + ["}"] * depth)


def model_data(node):
    if isinstance(node, ast.Constant):
        return True
    if isinstance(node, ast.Dict):
        return None not in node.keys and all(map(model_data, node.keys + node.values))
    if isinstance(node, (ast.List, ast.Tuple, ast.Set)):
        return all(map(model_data, node.elts))
    if isinstance(node, ast.UnaryOp):
        return isinstance(node.op, ast.USub) and isinstance(node.operand, ast.Constant) and \
            type(node.operand.value) in (int, float, complex)
    return isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id == "Any" and \
        not node.args and not node.keywords


def model_accepts(tree):
    statement = tree.body[1].body
    return len(tree.body) == 2 and len(statement) == 1 and isinstance(statement[0], ast.Assign) and \
        len(statement[0].targets) == 1 and isinstance(statement[0].value, ast.Dict) and model_data(statement[0].value)


def test_random_blocks_against_a_model(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "htmls").mkdir()
    monkeypatch.setattr(sys, "argv", ["statedoc", "--html_path", "htmls"])
    rng = random.Random(7)
    parsed = 0
    for _ in range(300):
        block = random_block(rng)
        (tmp_path / "htmls" / "Vrf.htm").write_text(page(block))
        text = EMPTY_OUTPUT.replace("{\n    }", "{\n        'vrf': {\n" + reference(block) + "\n        },\n    }")
        try:
            tree = ast.parse(text)
        except SyntaxError:
            continue
        parsed += 1
        try:
            statedoc.main()
            accepted = True
        except ValueError as refusal:
            accepted = False
            assert str(refusal).startswith(os.path.join("htmls", "Vrf.htm") + ": line "), block
        assert accepted == model_accepts(tree), block
        if accepted:
            assert (tmp_path / "ops_schema.py").read_text() == text
    assert parsed > 60
