"""Learning a package: directory listing, discovery of packages and member modules with their tokens,
relative paths, the seen record, and what a failed walk leaves."""
import gc
import importlib
import logging
import os
import sys
import threading
import weakref

import pytest

from skelda.abstract import TokenChain
from skelda.abstract import package as P
from skelda.abstract.package import AbstractPackage, _find_children, get_relative_path, iter_packages, seen

TOKEN = "from skelda import abstract\nabstract.declare_token(__name__, %s)\n"

LIBRARY = {
    "__init__.py": "",
    "a.py": "class Show:\n    where = 'generic a'\n",
    "b.py": "",
    "notes.txt": "",
    "tests/__init__.py": "raise RuntimeError('tests are never imported')\n",
    "plain/helper.py": "",
    "t/__init__.py": TOKEN % "os='tarnq'",
    "t/a.py": "class Show:\n    where = 'tarnq a'\n",
    "t/c.py": "",
    "t/u/__init__.py": TOKEN % "os='tarnq', revision='2'",
    "t/u/a.py": "class Show:\n    where = 'tarnq r2 a'\n",
}


def entries(name, package=None):
    module = importlib.import_module(package or name)
    return [(rel, tuple(t.modulename for t in chain), impl if isinstance(impl, str) else impl.__name__)
            for rel, chain, impl in _find_children(module)]


def test_discovery_yields_packages_then_members_then_sub_packages(library):
    name = library(LIBRARY)
    found = entries(name)
    assert found[0] == (name, (), name)
    assert sorted(found[1:3]) == [(name + ".a", (), name + ".a"), (name + ".b", (), name + ".b")]
    t = name + ".t"
    assert found[3] == (name, (t,), t)
    assert sorted(found[4:6]) == [(name + ".a", (t,), t + ".a"), (name + ".c", (t,), t + ".c")]
    assert found[6:] == [(name, (t, t + ".u"), t + ".u"), (name + ".a", (t, t + ".u"), t + ".u.a")]
    assert not any("plain" in impl or "tests" in impl or "notes" in impl for _, _, impl in found)


def test_discovery_is_lazy_and_leaves_the_token_context_when_stopped(library):
    name = library(LIBRARY)
    module = importlib.import_module(name)
    chain = TokenChain()
    walk = _find_children(module, tokens=chain)
    assert name + ".t" not in sys.modules
    for rel, tokens, impl in walk:
        if tokens:
            break
    assert list(chain) and name + ".t" in sys.modules
    walk.close()
    assert list(chain) == []


def test_a_walk_kept_by_its_token_chain_is_collected_and_leaves_the_context(library):
    name = library(LIBRARY)
    chain = TokenChain()
    walk = _find_children(importlib.import_module(name), tokens=chain)
    for rel, tokens, impl in walk:
        if tokens:
            break
    held = chain._tokens
    assert held  # inside a token's context
    chain.walk = walk  # the walk holds the chain through its open context; the chain holds the walk
    ref = weakref.ref(chain)
    del chain, walk
    gc.collect()
    assert ref() is None and held == []  # collected, and the context left as a dropped walk leaves it


def test_an_import_error_names_the_failing_package_and_leaves_the_context(library):
    name = library({"__init__.py": "", "t/__init__.py": TOKEN % "os='x'", "t/bad/__init__.py": "1/0\n"})
    chain = TokenChain()
    with pytest.raises(ZeroDivisionError) as info:
        list(_find_children(importlib.import_module(name), tokens=chain))
    assert info.value.absname == name + ".t.bad" and list(chain) == []


class FailingChain(TokenChain):
    """A chain whose tuple cannot be made while it holds a token; it notes how each context ends."""

    def __init__(self):
        super().__init__()
        self.exits = []

    def to_tuple(self):
        if list(self):
            raise RuntimeError("no tuple")
        return super().to_tuple()

    def track(self, module):
        chain, inner = self, super().track(module)

        class Tracking:
            def __enter__(self):
                return inner.__enter__()

            def __exit__(self, *error):
                chain.exits.append(error[0])
                return inner.__exit__(*error)

        return Tracking()


def test_an_error_inside_the_tracking_context_leaves_it_with_that_error(library):
    name = library(LIBRARY)
    chain = FailingChain()
    with pytest.raises(RuntimeError, match="no tuple"):
        list(_find_children(importlib.import_module(name), tokens=chain))
    assert list(chain) == [] and chain.exits == [RuntimeError, RuntimeError]


def test_iter_packages_lists_one_level_and_skips_what_is_not_a_package(library):
    name = library(LIBRARY)
    listed = dict(iter_packages(importlib.import_module(name)))
    assert set(listed) == {name, name + ".t"}
    assert sorted(listed[name]) == [name + ".a", name + ".b"]
    assert list(iter_packages(importlib.import_module(name + ".a"))) == []


def test_a_package_over_two_search_paths(library, tmp_path):
    name = library({"__init__.py": "", "one.py": "", "s1/__init__.py": ""})
    second = tmp_path / "second"
    (second / "s2").mkdir(parents=True)
    for path in ("__init__.py", "two.py", "s2/__init__.py"):
        (second / path).write_text("")
    module = importlib.import_module(name)
    module.__path__.append(str(second))
    found = [(rel, impl if isinstance(impl, str) else impl.__name__) for rel, _, impl in _find_children(module)]
    assert (name + ".two", name + ".two") not in found
    assert {impl for _, impl in found} >= {name, name + ".one", name + ".s1", name + ".s2"}


@pytest.mark.parametrize("absname, token_paths, relative", [
    ("a.b.t.c", {"a.b.t"}, "a.b.c"),
    ("a.b.t.u.c", {"a.b.t", "a.b.t.u"}, "a.b.c"),
    ("a.b.t", {"a.b.t"}, "a.b"),
    ("a.b.t.c", set(), "a.b.t.c"),
    ("a.\udcff.c", {"a.\udcff"}, "a.c"),  # a name from an undecodable file name
])
def test_relative_paths_drop_token_packages(absname, token_paths, relative):
    assert get_relative_path(absname, token_paths) == relative


def test_a_member_file_whose_name_cannot_be_decoded_is_learnt_like_any_other(library):
    name = library({"__init__.py": "", "t/__init__.py": TOKEN % "os='x'"})
    module = importlib.import_module(name)
    odd = os.fsdecode(b"odd\xff.py")
    with open(os.path.join(module.__path__[0], "t", odd), "w"):
        pass
    pkg = AbstractPackage(module)
    assert name + ".odd\udcff" in pkg and pkg.matrix[name + ".odd\udcff"]["x"].ptr == name + ".t.odd\udcff"


def test_seen_records_each_name_once():
    name = "seen.test.%d" % id(object())
    assert seen(name) is None and seen(name) is True and name in P._seen_set


# --- learning -----------------------------------------------------------------------------------------

def test_learning_registers_everything_and_looks_up_by_tokens(library):
    files = dict(LIBRARY, **{"__init__.py": "from skelda import abstract\nabstract.declare_package(__name__)\n"})
    name = library(files)
    pkg = getattr(importlib.import_module(name), "__abstract_pkg")
    assert not pkg.learnt
    pkg.learn()
    assert pkg.learnt and pkg.token_vals == {"os": ["tarnq"], "platform": [], "revision": ["2"]}
    assert pkg.default_token_values == {"revision": ["2"]}
    for tokens, where in [({"os": "tarnq", "revision": "2"}, "tarnq r2 a"), ({"os": "tarnq"}, "tarnq a"),
                          ({"os": "other"}, "generic a")]:
        assert pkg.lookup(name + ".a", tokens, "Show").where == where
    assert pkg.paths == importlib.import_module(name).__path__
    pkg.learn()  # learnt: nothing walked again


def test_a_second_package_over_the_same_library_finds_nothing_new(library):
    name = library(LIBRARY)
    AbstractPackage(importlib.import_module(name))
    again = AbstractPackage(name)
    assert not again.learnt and again.default_token_values == {"revision": []}


def test_the_lock_is_held_while_registering_and_released_for_the_defaults(library, monkeypatch):
    name = library(LIBRARY)
    held = []
    pkg = AbstractPackage(importlib.import_module(name), delay=True)
    monkeypatch.setattr(pkg, "register", lambda *entry: held.append(pkg._lock.locked()), raising=False)
    monkeypatch.setattr(pkg, "set_defaults", lambda values: held.append(pkg._lock.locked()), raising=False)
    pkg.learn()
    assert held[:-1] and all(held[:-1]) and held[-1] is False


def test_a_failed_learn_raises_again_instead_of_counting_as_learnt(library):
    name = library({"__init__.py": "", "a.py": "", "t/__init__.py": TOKEN % "os='x'",
                    "t/bad/__init__.py": "raise ImportError('broken package')\n"})
    pkg = AbstractPackage(importlib.import_module(name), delay=True)
    with pytest.raises(ImportError, match="broken package") as first:
        pkg.learn()
    assert pkg.learnt  # something was registered before the failure
    with pytest.raises(ImportError, match="broken package") as again:
        pkg.learn()
    assert again.value is first.value


def test_registration_errors_are_remembered_too(library):
    name = library({"__init__.py": "", "t/__init__.py": TOKEN % "model='q'"})
    pkg = AbstractPackage(importlib.import_module(name), order=["os"], delay=True)
    for _ in range(2):
        with pytest.raises(ValueError, match="Token name model"):
            pkg.learn()


def test_an_unlistable_sub_directory_is_skipped_with_a_warning(library, monkeypatch, caplog):
    name = library(dict(LIBRARY))
    module = importlib.import_module(name)
    blocked = os.path.join(module.__path__[0], "t")
    real = os.scandir

    def scandir(path):
        if os.fspath(path) == blocked:
            raise PermissionError(13, "Permission denied", path)
        return real(path)

    monkeypatch.setattr(os, "scandir", scandir)
    with caplog.at_level(logging.WARNING, logger="skelda.abstract.package"):
        pkg = AbstractPackage(name)
    assert pkg.learnt and name + ".t" not in sys.modules
    assert any(blocked in message for message in caplog.messages)


class _UnreadableKind:
    """A directory entry whose kind cannot be read, as a link into a directory that may not be searched."""

    def __init__(self, name):
        self.name = name

    def is_dir(self):
        raise PermissionError(13, "Permission denied", self.name)


def test_an_entry_whose_kind_cannot_be_read_counts_as_no_directory(library, monkeypatch):
    name = library(dict(LIBRARY))
    module = importlib.import_module(name)
    real = os.scandir

    class Listing:
        def __init__(self, path):
            self.entries = list(real(path))
            if os.fspath(path) == module.__path__[0]:
                self.entries.append(_UnreadableKind("stray"))

        def __enter__(self):
            return iter(self.entries)

        def __exit__(self, *error):
            return False

    monkeypatch.setattr(os, "scandir", Listing)
    pkg = AbstractPackage(name)
    assert pkg.learnt and name + ".a" in pkg and name + ".stray" not in pkg


def test_a_search_path_that_cannot_be_listed_raises_an_os_error_naming_it(library):
    name = library({"__init__.py": ""})
    module = importlib.import_module(name)
    missing = module.__path__[0] + "_gone"
    module.__path__[:] = [missing]
    pkg = AbstractPackage(name, delay=True)
    with pytest.raises(OSError) as info:
        pkg.learn()
    assert info.value.filename == missing and missing in str(info.value)


def test_a_package_that_is_not_imported_fails_before_walking():
    pkg = AbstractPackage("not.imported.anywhere", delay=True)
    with pytest.raises(KeyError):
        pkg.learn()


def test_a_plain_module_registers_nothing(library):
    name = library({"__init__.py": "", "mod.py": ""})
    importlib.import_module(name + ".mod")
    pkg = AbstractPackage(name + ".mod")
    assert not pkg.learnt and pkg.default_token_values == {"revision": []}


def test_concurrent_learners_register_each_module_once(library):
    name = library(LIBRARY)
    pkg = AbstractPackage(importlib.import_module(name), delay=True)
    errors = []

    def learn():
        try:
            pkg.learn()
        except Exception as error:  # pragma: no cover - the failure is what the test reports
            errors.append(error)

    threads = [threading.Thread(target=learn) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == [] and pkg.learnt


def test_search_paths_of_a_plain_module_and_of_one_without_a_file(library):
    name = library({"__init__.py": "", "mod.py": ""})
    module = importlib.import_module(name + ".mod")
    assert AbstractPackage(module, delay=True).paths == [os.path.dirname(module.__file__)]
    package = importlib.import_module(name)
    del package.__file__
    with pytest.raises(AttributeError):
        AbstractPackage(package, delay=True).paths


def test_reading_learnt_waits_for_a_learning_thread(library):
    name = library({"__init__.py": "", "a.py": "",
                    "slow/__init__.py": "import builtins\nbuiltins._abs_entered.set()\nbuiltins._abs_release.wait(10)\n"})
    import builtins
    builtins._abs_entered, builtins._abs_release = threading.Event(), threading.Event()
    pkg = AbstractPackage(importlib.import_module(name), delay=True)
    learner = threading.Thread(target=pkg.learn)
    answers = []
    reader = threading.Thread(target=lambda: answers.append(pkg.learnt))
    try:
        learner.start()
        assert builtins._abs_entered.wait(10)
        reader.start()
        reader.join(0.2)
        assert reader.is_alive() and answers == []  # the lock is held while discovery imports
    finally:
        builtins._abs_release.set()
        learner.join(10)
        reader.join(10)
        del builtins._abs_entered, builtins._abs_release
    assert answers == [True]


def test_listing_reads_nothing_before_the_first_advance():
    class Package:
        reads = []

        def __getattribute__(self, name):
            Package.reads.append(name)
            return object.__getattribute__(self, name)

    listing = iter_packages(Package())
    walk = _find_children(Package())
    assert Package.reads == []
    assert list(listing) == [] and list(walk) == [] and "__path__" in Package.reads
