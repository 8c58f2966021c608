"""The catalogue builder over generated package trees: `make()` of the parser and API scanners (cold, with
nothing imported, and warm, the modules imported) beside two plain-Python peers: the same walk finding each
entry's first source line with `inspect.getsourcelines`, as the scanners do for their links (the same work),
and that walk without source lines (a floor no real catalogue meets); four catalogues built serially and in one
parallel call; the trigger build over a wide class directory. Every cold measurement runs in a fresh process,
over trees compiled beforehand as installed ones are."""
import compileall
import json
import os
import subprocess
import sys
import tempfile
import time

from _common import best_of, report

TOKEN = "from skelda.abstract import Token\n__abstract_token = Token(__name__, {%r: %r})\n"
ROOT_INIT = "class _Pkg:\n    order = ['os', 'platform', 'revision']\n__abstract_pkg = _Pkg()\n"
PARSER = ('from skelda.parsekern._parsekern import ParseKern\n\n\n'
          'class Show%(i)dSchema(ParseKern):\n    """Schema."""\n    schema = {"a": {"b": int}}\n\n\n'
          'class Show%(i)d(Show%(i)dSchema):\n    cli_command = "show thing %(i)d"\n\n\n'
          'class ShowDetail%(i)d(Show%(i)dSchema):\n    cli_command = ["show detail %(i)d", "show detail %(i)d {x}"]\n')
API = "".join('def api%%(i)d_%d(device):\n    """Doc."""\n    return device\n\n\n' % k for k in range(3))
LEVELS = [("os", ["orla", "zelk"]), ("platform", ["p1", "p2"]), ("revision", ["1", "2"])]


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def leaf_dirs(top):
    """The eight directories three token levels deep, each package declaring its token."""
    dirs = [top]
    for key, values in LEVELS:
        dirs = [os.path.join(d, v) for d in dirs for v in values]
        for d in dirs:
            write(os.path.join(d, "__init__.py"), TOKEN % (key, os.path.basename(d)))
    return dirs


def make_tree(site, name, kind, modules):
    top = os.path.join(site, name)
    write(os.path.join(top, "__init__.py"), ROOT_INIT)
    dirs = leaf_dirs(top)
    source = PARSER if kind == "parser" else API
    for i in range(modules):
        write(os.path.join(dirs[i % len(dirs)], "m%d.py" % i), source % {"i": i})
    # compiled as an installed library is, so that neither side pays for compiling, nor only the first
    compileall.compile_dir(top, quiet=1)
    return name


# --- the peers: the same walk in plain Python, with and without the entries' source lines ---------------

def python_walk(name, kind, source_lines):
    import importlib
    import inspect

    from skelda.parsekern import ParseKern
    package = importlib.import_module(name)
    top = package.__path__[0]
    catalogue = {"tokens": {}}
    levels_of = {top: []}
    for path, dirnames, files in os.walk(top):
        dirnames[:] = [d for d in dirnames if d not in ("__pycache__", "tests", ".git")]
        dotted = name + path[len(top):].replace("/", ".")
        levels = list(levels_of[path])
        token = getattr(importlib.import_module(dotted), "__abstract_token", None)
        if token is not None:
            levels.append({"dir": os.path.basename(path), "tokens": token.matches})
        for d in dirnames:
            levels_of[os.path.join(path, d)] = levels
        for f in files:
            if not f.endswith(".py") or f == "__init__.py":
                continue
            mod = importlib.import_module(dotted + "." + f[:-3])
            for member, value in inspect.getmembers(mod):
                if kind == "parser":
                    if not (inspect.isclass(value) and issubclass(value, ParseKern) and hasattr(value, "cli_command")):
                        continue
                    commands = value.cli_command if isinstance(value.cli_command, list) else [value.cli_command]
                else:
                    if member.startswith("_") or not inspect.isfunction(value) or value.__module__ != mod.__name__:
                        continue
                    commands = [member]
                for command in commands:
                    node = catalogue.setdefault(command, {"folders": {}})
                    for level in levels:
                        node = node["folders"].setdefault(level["dir"], {"tokens": dict(level["tokens"]), "folders": {}})
                        for key, value_ in level["tokens"].items():
                            values = catalogue["tokens"].setdefault(key, [])
                            if value_ not in values:
                                values.append(value_)
                    node.update({"module_name": mod.__name__, "doc": value.__doc__})
                    if source_lines:
                        node["line"] = inspect.getsourcelines(value)[1]
    return catalogue


def scanner(name, kind):
    from skelda.json import catbuilder as C
    cls = C.MakeParsers if kind == "parser" else C.MakeApis
    return cls({"root_directories": {"r": {"root": name, "url": {"link": "L/", "branch": "b", "style": "bitbucket"}}}})


# --- what a fresh process measures -------------------------------------------------------------------

def child(task, site, *args):
    sys.path.insert(0, site)
    from skelda.json import catbuilder as C  # the builder itself is loaded before the clock starts
    start = time.perf_counter()
    if task in ("ours", "python", "floor"):
        name, kind = args
        run = (lambda: scanner(name, kind).make()) if task == "ours" else (
            lambda: python_walk(name, kind, source_lines=task == "python"))
        run()
        cold = time.perf_counter() - start
        return {"cold": cold, "warm": best_of(run, repeat=3)}
    if task in ("serial", "parallel"):
        out = args[0]
        payloads = [(scanner(name, kind), os.path.join(out, "%s.json" % name))
                    for name, kind in zip(args[1::2], args[2::2])]
        if task == "serial":
            for payload in payloads:
                C._worker(payload)
        else:
            C.pcall(C._worker, payload=payloads)
        return {"time": time.perf_counter() - start}
    raise SystemExit("unknown task " + task)


def fresh(*args):
    result = subprocess.run([sys.executable, __file__, "--child", *args], check=True, capture_output=True, text=True)
    return json.loads(result.stdout.strip().splitlines()[-1])


# --- the trigger build over one wide class directory -------------------------------------------------

def trigger_tree(site, name, variants, testcases):
    top = os.path.join(site, name)
    write(os.path.join(top, "__init__.py"), "")
    classes = "".join("class T%d:\n    'doc'\n\n\n" % t for t in range(testcases))
    write(os.path.join(top, "tc", "m.py"), classes)
    for v in range(variants):
        write(os.path.join(top, "tc", "v%d" % v, "m.py"), classes)
        write(os.path.join(top, "tc", "v%d" % v, "d%d" % v, "m.py"), classes)
    cases = {"T%d" % t: {"source": {"class": "%s.tc.m.T%d" % (name, t)}} for t in range(testcases)}
    return cases


def trigger_rows(site):
    import yaml

    from skelda.json import catbuilder as C
    sys.path.insert(0, site)
    rows, times = [], []
    for variants in (200, 400, 800):
        name = "trig%d" % variants
        cases = trigger_tree(site, name, variants, 10)
        cases_path = os.path.join(site, name + ".yaml")
        write(cases_path, yaml.safe_dump(cases))
        generator = os.path.join(site, name + "_gen.yaml")
        write(generator, yaml.safe_dump({"root_directories": {"r": {
            "root": name, "yaml": "x", "url": {"link": "L/", "branch": "b", "style": "bitbucket"}}}}))
        C.datafile = lambda mode, _name, path=cases_path: path

        def build():
            maker = C.MakeTriggersVerifications(generator, "triggers")
            maker.package_location = site
            maker.make()
            return maker

        assert len(build().output["T0"]) == variants + 1
        times.append(best_of(build, repeat=5))
        rows.append(("triggers, 10 testcases x %d variants" % variants, times[-1], "200 variants x n/200",
                     times[0] * variants / 200))
    return rows, times


def main():
    cores = os.cpu_count() or 1
    with tempfile.TemporaryDirectory() as site:
        rows, floors, per_module = [], [], {}
        for kind in ("parser", "api"):
            for modules in (1000, 2000, 4000):
                name = "bench_%s_%d" % (kind, modules)
                make_tree(site, name, kind, modules)
                ours = fresh("ours", site, name, kind)
                python = fresh("python", site, name, kind)
                floor = fresh("floor", site, name, kind)
                per_module[(kind, modules)] = ours
                for when in ("cold", "warm"):
                    case = "%s make %s, %d modules" % (kind, when, modules)
                    rows.append((case, ours[when], "walk + source lines", python[when]))
                    floors.append((case, ours[when], "walk, no source lines", floor[when]))
        report("catbuilder: scanner make beside a plain-Python walk doing the same work (ratio = peer / ours)", rows)
        report("catbuilder: scanner make beside the walk without source lines (a floor: ratio = floor / ours)", floors)

        print("\ngrowth for 2x modules (goal: at most 2.2x)")
        for kind in ("parser", "api"):
            for when in ("cold", "warm"):
                steps = [per_module[(kind, n * 2)][when] / per_module[(kind, n)][when] for n in (1000, 2000)]
                print("  %-6s %-4s 1k->2k %.2fx  2k->4k %.2fx" % (kind, when, *steps))
        cold_ratios = [r[1] / r[3] for r in floors if "cold" in r[0]]
        print("cold make / floor without source lines (goal: at most 1.3x): worst %.2fx" % max(cold_ratios))

        names = []
        for k in range(4):
            kind = "parser" if k % 2 == 0 else "api"
            names += [make_tree(site, "bench_four_%d" % k, kind, 1000), kind]
        out = os.path.join(site, "out")
        serial = fresh("serial", site, out, *names)["time"]
        for k in range(4):
            names[2 * k] = make_tree(site, "bench_four_p%d" % k, names[2 * k + 1], 1000)
        parallel = fresh("parallel", site, out, *names)["time"]
        report("catbuilder: four catalogues of 1000 modules", [("four makers in one pcall", parallel, "_worker in a loop",
                                                                serial)])
        print("parallel / serial (goal: at most 0.5x on 4 cores or more; %d cores here): %.2fx"
              % (cores, parallel / serial))

        trigger, times = trigger_rows(site)
        report("catbuilder: trigger build over one class directory (peer: linear from 200 variants)", trigger)
        print("trigger growth for 2x variants: %.2fx, %.2fx" % (times[1] / times[0], times[2] / times[1]))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(child(*sys.argv[2:])))
    else:
        main()
