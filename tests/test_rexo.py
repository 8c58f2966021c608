"""rexo: importing it replaces `re` for the whole process, so every case runs in its own interpreter."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

RED, GREEN, BLUE, ENDC = "\033[91m", "\033[92m", "\033[94m", "\033[0m"


def run(code, tmp_path=None, expect_ok=True):
    """Runs `code` in a fresh interpreter with the package importable; returns what it printed as JSON."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                          cwd=tmp_path)
    if not expect_ok:
        return proc
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_import_installs_the_tracker_and_forwards_the_real_module():
    out = run("""
        import json, sys
        real = sys.modules["re"]
        import skelda.rexo as rexo
        import re
        results = {
            "tracker": type(re).__name__, "module_re_is_real": rexo.re is real,
            "same_tracker": sys.modules["re"] is re,
            "match": re.match("a(b)", "abc").group(1), "sub": re.sub("b", "x", "abc"),
            "flag": re.IGNORECASE == real.IGNORECASE, "escape": re.escape("a.b"),
            "pattern_class": re.Pattern is real.Pattern,
            "recorded": len(re.lines),
        }
        # re is a package on this interpreter: its submodules keep working through the tracker
        import re._parser, re._constants
        import sre_compile, string, email.utils
        results["submodule"] = re._parser.__name__
        results["string_template"] = string.Template("$x").substitute(x=1)
        print(json.dumps(results))
    """)
    assert out == {"tracker": "rexo", "module_re_is_real": True, "same_tracker": True, "match": "b", "sub": "axc",
                   "flag": True, "escape": "a\\.b", "pattern_class": True, "recorded": 0,
                   "submodule": "re._parser", "string_template": "1"}


def test_compiled_wrappers_record_match_calls_only():
    out = run("""
        import json
        import skelda.rexo
        import re
        p = re.compile(r"(?P<num>\\d+) (\\w+)", re.I)
        results = {
            "wrapper": type(p).__name__, "fresh_match": p.match is not p.match,
            "pattern": p.pattern, "groups": p.groups, "groupindex": dict(p.groupindex),
            "search": p.search("x 12 ab").group(0), "fullmatch": p.fullmatch("12 ab").group(2),
            "findall": p.findall("1 a 2 b"),
        }
        results["recorded_before_match"] = len(re.lines)
        m1, m2 = p.match, p.match
        m1("1 a"); m2("nothing")
        results["both_record"] = [type(e).__name__ for e in re.lines] + [re._current_line]
        results["by_keyword"] = p.match(string="7 z", pos=0).group("num")
        print(json.dumps(results))
    """)
    assert out["wrapper"] == "rexo_pattern" and out["fresh_match"]
    assert out["pattern"] == r"(?P<num>\d+) (\w+)" and out["groups"] == 2 and out["groupindex"] == {"num": 1}
    assert (out["search"], out["fullmatch"], out["findall"]) == ("12 ab", "ab", [["1", "a"], ["2", "b"]])
    assert out["recorded_before_match"] == 0
    assert out["both_record"] == ["Match", "nothing"]
    assert out["by_keyword"] == "7"


def test_record_keeps_one_entry_per_text_or_match():
    out = run("""
        import json
        import skelda.rexo
        import re
        a, b, never = re.compile("a(b)"), re.compile("ab(c)"), re.compile("zzz")
        def entries():
            return [e if isinstance(e, str) else "match:" + e.string for e in re.lines]
        steps = {}
        never.match("abc"); never.match("abc"); a.match("abc")    # tried in a row, then matched: once, as the match
        steps["tried_then_matched"] = entries()
        re.reset()
        a.match("abc"); never.match("abc"); b.match("abc")       # matched twice: two entries
        steps["matched_twice"] = entries()
        re.reset()
        a.match("abd"); never.match("abd"); never.match("other")  # matched, then failed: text added again
        steps["matched_then_failed"] = entries() + [re._current_line]
        re.reset()
        never.match(""); never.match("x")
        steps["empty_text"] = entries()
        re.reset()
        never.match("pending")
        re.reset()
        never.match("after")
        a.match("abz")
        steps["reset_drops_pending"] = entries()
        re.reset()
        never.match("".join(["e", "q"])); never.match("eq"); never.match("next")
        steps["equal_texts"] = entries()
        print(json.dumps(steps))
    """)
    assert out["tried_then_matched"] == ["match:abc"]
    assert out["matched_twice"] == ["match:abc", "match:abc"]
    assert out["matched_then_failed"] == ["match:abd", "abd", "other"]
    assert out["empty_text"] == [""]
    assert out["reset_drops_pending"] == ["after", "match:abz"]
    assert out["equal_texts"] == ["eq"]


def test_errors_propagate_and_record_nothing():
    out = run("""
        import json
        import skelda.rexo
        import re
        results = {}
        try:
            re.compile("(")
        except re.error as e:
            results["compile"] = type(e).__name__
        p = re.compile("a")
        try:
            p.match(5)
        except TypeError:
            results["match"] = "TypeError"
        try:
            p.no_such_name
        except AttributeError:
            results["pattern_attr"] = "AttributeError"
        try:
            re.no_such_name
        except AttributeError:
            results["module_attr"] = "AttributeError"
        results["lines"] = len(re.lines)
        print(json.dumps(results))
    """)
    assert out == {"compile": "error", "match": "TypeError", "pattern_attr": "AttributeError",
                   "module_attr": "AttributeError", "lines": 0}


def test_colour_output_and_percentage():
    out = run("""
        import json
        import skelda.rexo
        import re
        report = {"empty": [re.colour_output(), re.percentage()]}
        re.compile("a(b)c").match("abc")
        re.compile("(a)").match("abc")
        re.compile("zzz").match("unmatched"); re.compile("zzz").match("")
        re.compile("zzz").match("flush")
        re.compile("abc").match("abcd")
        report["lines"] = re.colour_output().split("\\n")
        re.reset()
        re.compile(r"(?P<word>\\w{3}) .*").match("abc defghi")
        report["named"] = re.percentage()
        re.reset()
        re.compile(r"(?P<outer>a(?P<inner>bc)d)(?P<tail>e)?").match("abcdxxxxxx")
        report["nested"] = re.percentage()
        re.reset()
        re.compile(r"(a)(?P<n>)b").match("ab"); re.compile("zzz").match("wxyz"); re.compile("q").match("wxyz!")
        report["only_unnamed"] = re.percentage()
        print(json.dumps(report))
    """)
    assert out["empty"] == [ENDC, 0.0]
    assert out["lines"] == [
        RED + "a" + GREEN + "b" + RED + "c",
        RED + GREEN + "a" + RED + "bc",
        RED + "unmatched " + BLUE + "<<<<" + ENDC,
        RED + ENDC,
        RED + "flush " + BLUE + "<<<<" + ENDC,
        RED + "abcd",
        ENDC,
    ]
    assert out["named"] == pytest.approx(0.3)
    assert out["nested"] == pytest.approx(0.4)  # distinct positions: nesting never counts twice
    assert out["only_unnamed"] == 0.0


def test_colour_constants():
    out = run("""
        import json
        from skelda.rexo import bcolours
        print(json.dumps({k: getattr(bcolours, k) for k in
                          ["HEADER", "BLUE", "GREEN", "ORANGE", "RED", "ENDC", "BOLD", "UNDERLINE"]}))
    """)
    assert out == {"HEADER": "\033[95m", "BLUE": BLUE, "GREEN": GREEN, "ORANGE": "\033[93m", "RED": RED,
                   "ENDC": ENDC, "BOLD": "\033[1m", "UNDERLINE": "\033[4m"}


PARSER_MODULES = {
    "show_thing.py": "import re\nPATTERN = re.compile('(?P<v>\\\\w+)')\n",
    "broken.py": "import builtins\nif getattr(builtins, 'broken_ran', False): raise ValueError('again')\n"
                 "builtins.broken_ran = True\n",
}


def _parser_modules(tmp_path, extra=None):
    for name, text in {**PARSER_MODULES, **(extra or {})}.items():
        (tmp_path / name).write_text(text)


def test_import_reloads_the_loaded_parser_modules(tmp_path):
    _parser_modules(tmp_path)
    out = run(f"""
        import importlib, json, sys
        import skelda.libs.parser as parsers
        parsers.__path__.append({str(tmp_path)!r})
        import skelda.libs.parser.show_thing as show_thing, skelda.libs.parser.broken
        reloaded, real_reload = [], importlib.reload
        def reload(module):
            reloaded.append(module.__name__)
            return real_reload(module)
        importlib.reload = reload
        import skelda.rexo
        show_thing.PATTERN.match("abc def")
        print(json.dumps({{"reloaded": sorted(reloaded), "recorded": [m.group("v") for m in sys.modules["re"].lines],
                           "wrapper": type(show_thing.PATTERN).__name__}}))
    """, tmp_path)
    assert out["reloaded"] == ["skelda.libs.parser.broken", "skelda.libs.parser.show_thing"]
    assert out["recorded"] == ["abc"] and out["wrapper"] == "rexo_pattern"


def test_import_without_parser_modules_reloads_nothing():
    out = run("""
        import importlib, json
        calls = []
        importlib.reload = lambda module: calls.append(module)
        import skelda.rexo
        print(json.dumps(calls))
    """)
    assert out == []


def test_an_interrupt_during_a_reload_fails_the_import(tmp_path):
    _parser_modules(tmp_path, {"interrupted.py": "import builtins\n"
                                                 "if getattr(builtins, 'seen', False): raise KeyboardInterrupt\n"
                                                 "builtins.seen = True\n"})
    proc = run(f"""
        import skelda.libs.parser as parsers
        parsers.__path__.append({str(tmp_path)!r})
        import skelda.libs.parser.interrupted
        import skelda.rexo
    """, tmp_path, expect_ok=False)
    assert proc.returncode != 0 and "KeyboardInterrupt" in proc.stderr


def test_report_reads_any_match_like_entry_within_its_text():
    # Entries other than texts are read as match results; spans are taken as they come and only the
    # positions inside the text are coloured or counted.
    out = run("""
        import json
        import skelda.rexo
        import re

        class Found:
            string = "abcd"

            def __init__(self, span):
                self._span = span

            def groups(self):
                return ("x",)

            def groupdict(self):
                return {"g": "x"}

            def span(self, group):
                return self._span

        report = {}
        for name, span in [("before", (-3, 2)), ("after", (2, 40)), ("outside", (-9, -4))]:
            re.lines = [Found(span)]
            report[name] = [re.colour_output().split("\\n")[0], re.percentage()]
        print(json.dumps(report))
    """)
    assert out == {"before": [RED + GREEN + "ab" + RED + "cd", 0.5], "after": [RED + "ab" + GREEN + "cd", 0.5],
                   "outside": [RED + "abcd", 0.0]}


def test_a_match_method_kept_by_its_pattern_is_collected():
    out = run("""
        import gc, json, weakref
        import skelda.rexo
        import re
        p = re.compile("a+")
        p.kept = p.match  # the method holds its pattern, which holds the method
        ref = weakref.ref(p)
        del p
        gc.collect()
        print(json.dumps({"collected": ref() is None}))
    """)
    assert out["collected"]
