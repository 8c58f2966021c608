"""The toolkit's facilities, through the test-only module _kitprobe."""
import abc
import copy
import gc
import logging
import os
import pickle
import subprocess
import sys
import types

import pytest

import _kitprobe as kp


@pytest.mark.parametrize("call, bound", [
    (lambda: kp.echo(1, k=3), (1, 2, (), 3, None, {})),
    (lambda: kp.echo(1, 5, 6, 7, k=3, q=4), (1, 5, (6, 7), 3, None, {"q": 4})),
    (lambda: kp.echo(b=9, a=1, k=0, z=1), (1, 9, (), 0, 1, {})),
    (lambda: kp.absent(1), (1, "<absent>")),
    (lambda: kp.absent(1, None), (1, None)),
    (lambda: kp.pos_only(1, b=2), (1, 2)),
])
def test_arguments_bind_as_python_does(call, bound):
    assert call() == bound


def _python_error(fn, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    return str(info.value)


@pytest.mark.parametrize("native, python, args, kwargs", [
    (kp.plain, lambda a, b: None, (1,), {}),
    (kp.plain, lambda a, b: None, (), {}),
    (kp.plain, lambda a, b: None, (1, 2, 3), {}),
    (kp.one, lambda a: None, (1, 2), {}),
    (kp.defaults, lambda a, b=None, c=None: None, (1, 2, 3, 4), {}),
    (kp.defaults, lambda a, b=None, c=None: None, (), {}),
    (kp.plain, lambda a, b: None, (1,), {"a": 1}),
    (kp.plain, lambda a, b: None, (1, 2), {"x": 1}),
    (kp.echo, lambda a, b=2, *args, k, z=None, **kwargs: None, (1,), {}),
    (kp.pos_only, lambda a, /, b: None, (), {"a": 1, "b": 2}),
    (kp.pos_only, lambda a, /, b: None, (1,), {"zz": 2, "a": 1}),
    (kp.pos_only, lambda a, /, b: None, (1, 2), {"a": 3, "b": 4}),
    (kp.pos_only2, lambda a, b, /, c: None, (), {"c": 1, "b": 2, "a": 3}),
])
def test_wrong_calls_raise_pythons_texts(native, python, args, kwargs):
    expected = _python_error(python, *args, **kwargs).replace("<lambda>", native.__name__)
    assert _python_error(native, *args, **kwargs) == expected


def _plain(a, b):
    pass


def test_names_with_lone_surrogates_bind_and_fail_as_in_python(monkeypatch):
    odd = "b\udcff"
    assert kp.echo(1, k=0, **{odd: 5})[-1] == {odd: 5}
    for kwargs in ({odd: 1}, {"a": 1, odd: 2}):
        expected = _python_error(_plain, 1, 2, **kwargs).replace("_plain", "plain")
        assert _python_error(kp.plain, 1, 2, **kwargs) == expected
    monkeypatch.setattr(kp.plain, "__qualname__", "q\udcff")
    assert _python_error(kp.plain, 1) == "q\udcff() missing 1 required positional argument: 'b'"


def test_three_missing_arguments_are_listed_with_and():
    def f(a, b, c):
        pass
    native = kp.Base.__dict__["__init__"]
    with pytest.raises(TypeError, match=r"Base.__init__\(\) missing 1 required positional argument: 'value'"):
        native(object.__new__(kp.Base))
    with pytest.raises(TypeError, match="'a', 'b', and 'c'"):
        f()


@pytest.mark.parametrize("native, python", [
    (kp.echo, lambda a, b=2, *args, k, z=None, **kwargs: None),
    (kp.defaults, lambda a, b=None, c=None: None),
    (kp.plain, lambda a, b: None),
])
def test_defaults_read_as_on_a_python_function(native, python):
    assert native.__defaults__ == python.__defaults__
    assert native.__kwdefaults__ == python.__kwdefaults__


def test_signatures_are_visible_to_inspect():
    import inspect

    assert str(inspect.signature(kp.echo)) == "(a, b=2, *args, k, z=None, **kwargs)"
    assert str(inspect.signature(kp.Base(1).describe)) == "()"
    assert str(inspect.signature(kp.pos_only)) == "(a, /, b)"


def test_functions_know_their_names_and_pickle_by_reference():
    assert (kp.echo.__name__, kp.echo.__qualname__, kp.echo.__module__) == ("echo", "echo", "_kitprobe")
    assert kp.Base.describe.__qualname__ == "Base.describe"
    for fn in (kp.echo, kp.Base.describe, kp.Base.twice):
        assert pickle.loads(pickle.dumps(fn)) is fn
        assert pickle.loads(pickle.dumps(fn, protocol=2)) is fn
    assert copy.deepcopy(kp.echo) is kp.echo


@pytest.mark.parametrize("field", ["__name__", "__qualname__"])
def test_function_names_stay_strings_as_pythons_do(field):
    def python():
        pass

    for fn in (kp.one, python):
        with pytest.raises(TypeError, match=f"^{field} must be set to a string object$"):
            setattr(fn, field, 1)
        with pytest.raises(TypeError, match=f"^{field} must be set to a string object$"):
            delattr(fn, field)
    kp.one.__qualname__ = "renamed"
    try:
        with pytest.raises(TypeError, match=r"^renamed\(\) missing 1 required positional argument: 'a'$"):
            kp.one()
    finally:
        kp.one.__qualname__ = "one"


def test_function_doc_and_module_delete_to_none_as_pythons_do():
    fn = kp.Base.twice
    doc, module = fn.__doc__, fn.__module__
    try:
        del fn.__doc__
        del fn.__module__
        assert (fn.__doc__, fn.__module__) == (None, None)
    finally:
        fn.__doc__, fn.__module__ = doc, module


def test_classes_are_ordinary_python_types():
    b = kp.Base(3)
    assert (b.value, b.extra, b.describe(), b.doubled) == (3, None, "Base:3", 6)
    b.doubled = 10
    assert b.value == 5
    assert kp.Base.make(4).value == 4 and kp.Base.twice(4) == 8
    assert kp.Base.__module__ == "_kitprobe" and kp.Base.__qualname__ == "Base"
    assert kp.Base.__doc__.startswith("Base Class")
    assert kp.Outer.Inner.__qualname__ == "Outer.Inner" and kp.Outer.Inner().name() == "inner"
    assert pickle.loads(pickle.dumps(b)).__dict__ == b.__dict__
    assert kp.Derived(1).describe() == "derived Derived:1"


def test_class_and_static_methods_wrap_their_function_as_the_decorators_do():
    for name in ("make", "twice"):
        wrapper = kp.Base.__dict__[name]
        assert wrapper.__wrapped__ is wrapper.__func__
        assert (wrapper.__name__, wrapper.__qualname__, wrapper.__module__) == (name, "Base." + name, "_kitprobe")


def test_python_subclasses_work_with_and_without_the_base_constructor():
    class Sub(kp.Base):
        def __init__(self):
            pass  # never calls the base constructor

        def describe(self):
            return "sub+" + super().describe()

    assert Sub().describe() == "sub+Sub:None"

    class Sub2(kp.Base):
        def __init__(self, v):
            super().__init__(v, extra="x")

    s = Sub2(1)
    assert (s.value, s.extra) == (1, "x")
    assert Sub2.make(2).value == 2 and isinstance(Sub2.make(2), Sub2)


def test_native_bases_dict_abc_and_exceptions():
    d = kp.TaggedDict(a=1)
    assert isinstance(d, dict) and d.tag() == 1 and pickle.loads(pickle.dumps(d)) == {"a": 1}
    assert type(kp.Seq) is abc.ABCMeta
    with pytest.raises(TypeError, match="abstract"):
        kp.Seq()

    class Concrete(kp.Seq):
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError
            return i

    assert list(Concrete()) == [0, 1]
    assert issubclass(kp.ProbeError, Exception)
    with pytest.raises(kp.ProbeError):
        raise kp.ProbeError("x")


class _MetaMeta(type):
    asked = []

    def __subclasscheck__(cls, subclass):
        _MetaMeta.asked.append(subclass)
        raise ZeroDivisionError("the class statement never asks")


class _Meta(type, metaclass=_MetaMeta):
    pass


class _WithMeta(metaclass=_Meta):
    pass


class _OtherMeta(type):
    pass


def test_the_metaclass_is_chosen_as_the_class_statement_chooses_it():
    made = kp.make_class("Made", (_WithMeta,))
    assert type(made) is _Meta and made.__bases__ == (_WithMeta,)
    assert _MetaMeta.asked == []  # types are compared as types: no __subclasscheck__ (nor its error)
    with pytest.raises(TypeError, match="^metaclass conflict: the metaclass of a derived class must be"):
        kp.make_class("Clash", (_WithMeta, _OtherMeta("O", (), {})))


def test_raise_with_cause_and_suppressed_context():
    cause = KeyError("k")
    with pytest.raises(ValueError) as info:
        kp.raise_from("text", cause)
    assert info.value.__cause__ is cause and info.value.__suppress_context__
    try:
        raise KeyError("outer")
    except KeyError:
        with pytest.raises(ValueError) as info:
            kp.raise_from("text", None)
    assert info.value.__cause__ is None and info.value.__suppress_context__


def test_raise_from_takes_causes_as_the_statement_does():
    with pytest.raises(ValueError) as info:
        kp.raise_from("text", KeyError)  # a class is instantiated
    assert type(info.value.__cause__) is KeyError and info.value.__suppress_context__
    with pytest.raises(TypeError, match="^exception causes must derive from BaseException$"):
        kp.raise_from("text", 5)


def test_handling_scope_is_seen_by_logging_and_traceback(caplog):
    def fails():
        raise KeyError("inner failure")

    logger = logging.getLogger("probe")
    with caplog.at_level(logging.ERROR, logger="probe"):
        with pytest.raises(RuntimeError) as info:
            kp.handle_and_raise(fails, logger)
    assert "inner failure" in str(info.value)  # traceback.format_exc saw the error
    assert isinstance(info.value.__context__, KeyError)  # implicit context
    assert caplog.records[0].exc_info[1] is info.value.__context__
    assert sys.exc_info() == (None, None, None)


def test_handling_scope_restores_the_frame_it_ran_in():
    # Run inside a generator while its caller handles an error: the scope must leave the generator's
    # own "being handled" state as it found it (empty), not copy the caller's error into it.
    def steps():
        with pytest.raises(RuntimeError):
            kp.handle_and_raise(lambda: 1 / 0, logging.getLogger("probe"))
        yield sys.exc_info()[1]
        yield sys.exc_info()[1]

    try:
        raise KeyError("outer")
    except KeyError as outer:
        walk = steps()
        assert next(walk) is outer  # the caller's error, seen through the generator
    assert next(walk) is None


def test_globals_are_read_at_call_time(monkeypatch):
    assert kp.lookup_global("SETTING") == "original"
    monkeypatch.setattr(kp, "SETTING", "patched")
    assert kp.lookup_global("SETTING") == "patched"
    # Names made at run time (reusing one buffer) are each looked up as themselves.
    assert kp.lookup_global("echo") is kp.echo
    assert kp.lookup_global("SETTING") == "patched"
    # A global read before and then removed is looked for afresh, down to the module's own hook.
    monkeypatch.setattr(kp, "__getattr__", lambda name: "hooked " + name, raising=False)
    monkeypatch.delattr(kp, "SETTING")
    assert kp.lookup_global("SETTING") == "hooked SETTING"



def test_globals_the_module_dict_lacks_or_its_class_answers_come_through_getattr(monkeypatch):
    monkeypatch.setattr(kp, "__getattr__", lambda name: "hooked " + name, raising=False)
    assert kp.lookup_global("NOT_DEFINED") == "hooked NOT_DEFINED"

    class Module(types.ModuleType):
        @property
        def SETTING(self):
            return "from the class"

    monkeypatch.setattr(kp, "__class__", Module)
    assert kp.lookup_global("SETTING") == "from the class"

def test_module_logger_and_optimisation_flag(caplog):
    with caplog.at_level(logging.INFO, logger="_kitprobe"):
        kp.log_info("hello")
    assert [(r.name, r.getMessage()) for r in caplog.records] == [("_kitprobe", "hello")]
    assert kp.assertions_enabled() is True
    out = subprocess.run([sys.executable, "-O", "-c", "import _kitprobe; print(_kitprobe.assertions_enabled())"],
                         capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=":".join(sys.path)))
    assert out.stdout.strip() == "False"


class _Sized:
    def __len__(self):
        return 0


class _Undecided:
    def __bool__(self):
        raise ValueError("no truth")


@pytest.mark.parametrize("value, expected", [
    (0, False), (None, False), ("", False), ([], False), (_Sized(), False), (2, True), ("x", True), ([0], True),
    (object(), True)])
def test_truth_is_pythons_bool(value, expected):
    assert kp.truth(value) is expected


def test_truth_lets_errors_through():
    with pytest.raises(ValueError, match="no truth"):
        kp.truth(_Undecided())


class _OnlyIterable:
    def __iter__(self):
        return iter([1, 2])


class _Answers:
    def __contains__(self, item):
        return item  # not a bool: the `in` test takes its truth


@pytest.mark.parametrize("container, item, expected", [
    ((1, 2), 2, True), ([1], 3, False), ({"a": 1}, "a", True), (_OnlyIterable(), 2, True), (_OnlyIterable(), 5, False),
    (_Answers(), 1, True), (_Answers(), 0, False), ("abc", "bc", True)])
def test_contains_is_pythons_in(container, item, expected):
    assert kp.contains(container, item) is expected


def test_set_add_lets_a_failing_hash_through():
    target = set()
    kp.set_add(target, "a")
    assert target == {"a"}
    with pytest.raises(TypeError, match="unhashable"):
        kp.set_add(target, [])


def test_contains_lets_errors_through():
    with pytest.raises(TypeError):
        kp.contains(5, 1)


def test_an_empty_result_with_the_error_set_raises_that_error():
    assert kp.getattr_unthrown(kp, "__name__") == "_kitprobe"
    with pytest.raises(AttributeError, match="no_such_name"):
        kp.getattr_unthrown(kp, "no_such_name")


def test_runaway_recursion_becomes_recursion_error():
    def again(fn):
        return fn(again)

    with pytest.raises(RecursionError):
        kp.recurse(again)


def test_lazy_iterators_have_generator_semantics():
    log = []
    it = kp.count(3, log)
    assert log == []  # nothing runs before the first next
    assert next(it) == 0 and log == ["start"]
    it.close()
    assert log == ["start", "closed"]
    assert list(it) == []
    log = []
    assert list(kp.count(2, log)) == [0, 1] and log == ["start", "closed"]
    log = []
    it = kp.count(5, log)
    next(it)
    del it
    gc.collect()
    assert log == ["start", "closed"]  # dropped unfinished: closed


def test_an_iterator_with_its_state_inside_has_generator_semantics():
    it = kp.count_in_place(3)
    assert iter(it) is it and next(it) == 0
    it.close()
    assert list(it) == []  # closed: finished
    assert list(kp.count_in_place(2)) == [0, 1]
    calls = []

    def fails():
        calls.append(1)
        raise KeyError("step")

    it = kp.count_in_place(5, fails)
    with pytest.raises(KeyError, match="step"):
        next(it)
    assert list(it) == [] and calls == [1]  # an error ends it

    def reenters():
        return next(it)

    it = kp.count_in_place(5, reenters)
    with pytest.raises(ValueError, match="^generator already executing$"):
        next(it)


def test_lazy_iterators_closed_before_starting_run_nothing():
    log = []
    it = kp.count(3, log)
    it.close()
    assert list(it) == [] and log == []
    it = kp.count(3, log)
    del it
    gc.collect()
    assert log == []  # like a generator whose body never started: no clean-up ran


def test_stop_iteration_from_a_lazy_iterator_step_is_an_error_as_in_generators():
    def python_generator(fn):
        while True:
            yield fn()

    def stops():
        raise StopIteration("early")

    for make in (kp.calls, lambda fn: kp.count_in_place(5, fn), python_generator):
        it = make(stops)
        with pytest.raises(RuntimeError, match="^generator raised StopIteration$") as info:
            next(it)
        assert isinstance(info.value.__cause__, StopIteration) and info.value.__context__ is info.value.__cause__
        assert list(it) == []  # finished after raising


def test_a_failing_clean_up_after_a_failing_step_chains_the_errors_as_finally_does():
    def python_generator(step, cleanup):
        try:
            while True:
                yield step()
        finally:
            cleanup()

    def step():
        raise KeyError("step")

    def cleanup():
        raise ValueError("cleanup")

    for make in (kp.guarded, python_generator):
        with pytest.raises(ValueError, match="cleanup") as info:
            next(make(step, cleanup))
        assert isinstance(info.value.__context__, KeyError)


@pytest.mark.parametrize("make", [lambda n: kp.count(n, []), kp.count_in_place], ids=["generator", "in-place"])
def test_lazy_iterators_take_send_as_generators_do(make):
    it = make(3)
    with pytest.raises(TypeError, match="^can't send non-None value to a just-started generator$"):
        it.send(1)
    assert it.send(None) == 0
    assert it.send("ignored") == 1  # a started one resumes (the value is not used)
    next(it)
    with pytest.raises(StopIteration):
        it.send("x")


def test_with_statement_emulation():
    events = []

    class Manager:
        def __init__(self, suppress):
            self.suppress = suppress

        def __enter__(self):
            events.append("enter")
            return "value"

        def __exit__(self, et, ev, tb):
            events.append(et.__name__ if et else None)
            return self.suppress

    assert kp.with_body(Manager(False), lambda v: v + "!") == "value!"
    assert events == ["enter", None]

    def fails(v):
        raise ValueError(v)

    with pytest.raises(ValueError):
        kp.with_body(Manager(False), fails)
    assert kp.with_body(Manager(True), fails) is None
    assert events[2:] == ["enter", "ValueError", "enter", "ValueError"]
    with pytest.raises(KeyError, match="native"):
        kp.with_native_error(Manager(False))
    assert events[6:] == ["enter", "KeyError"]


class _Seeing:
    """Records what __exit__ receives and what the handled exception is meanwhile."""

    def __init__(self, suppress, fail=False):
        self.suppress, self.fail, self.seen = suppress, fail, []

    def __enter__(self):
        return "value"

    def __exit__(self, et, ev, tb):
        self.seen.append((et, ev, tb is not None and tb is ev.__traceback__ if ev else tb, sys.exc_info()[1] is ev))
        if self.fail:
            raise KeyError("in exit")
        return self.suppress


def _raises(v):
    raise ValueError(v)


@pytest.mark.parametrize("run", [kp.with_body, kp.with_pending])
def test_with_takes_a_body_error_thrown_or_left_pending_alike(run):
    manager = _Seeing(False)
    assert run(manager, lambda v: v + "!") == "value!"
    assert manager.seen == [(None, None, None, True)]
    manager = _Seeing(False)
    with pytest.raises(ValueError, match="^value$") as info:
        run(manager, _raises)
    assert manager.seen == [(ValueError, info.value, True, True)]
    manager = _Seeing(True)
    assert run(manager, _raises) is None
    assert manager.seen[0][0] is ValueError and sys.exc_info() == (None, None, None)
    with pytest.raises(KeyError, match="in exit") as failing:
        run(_Seeing(True, fail=True), _raises)
    assert isinstance(failing.value.__context__, ValueError)


class _Recorder:
    def __init__(self, suppress=False):
        self.seen, self.suppress = [], suppress

    def __enter__(self):
        self.seen.append("enter")

    def __exit__(self, et, ev, tb):
        self.seen.append((et, str(ev)))
        return self.suppress


@pytest.mark.parametrize("kind, error, text", [("value", ValueError, "cpp value"), ("other", RuntimeError, "cpp runtime")])
def test_with_exits_on_native_errors_too(kind, error, text):
    manager = _Recorder()
    with pytest.raises(error, match=text):
        kp.with_cpp_error(manager, kind)
    assert manager.seen == ["enter", (error, text)]
    assert kp.with_cpp_error(_Recorder(suppress=True), kind) is None


class _StaticExit:
    def __enter__(self):
        return "entered"

    __exit__ = staticmethod(lambda et, ev, tb: True)  # bound as the statement binds it: no instance


class _NoEnter:
    def __exit__(self, *exc):
        pass


class _NoExit:
    def __enter__(self):
        raise AssertionError("entered without __exit__")


class _Undecided2:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class _UndecidedExit(_Recorder):
    def __exit__(self, et, ev, tb):
        return _Undecided2()


def test_with_looks_up_and_binds_the_protocol_as_the_statement_does():
    assert kp.with_body(_StaticExit(), lambda v: v) == "entered"
    assert kp.with_body(_StaticExit(), lambda v: 1 / 0) is None
    for manager, text in [(_NoEnter(), "'_NoEnter' object does not support the context manager protocol"),
                          (_NoExit(), "'_NoExit' object does not support the context manager protocol "
                                      r"\(missed __exit__ method\)")]:
        with pytest.raises(TypeError, match=text):
            kp.with_body(manager, lambda v: v)
    with pytest.raises(ZeroDivisionError, match="no truth") as info:
        kp.with_body(_UndecidedExit(), lambda v: 1 / int(v or 0))
    assert isinstance(info.value.__context__, ZeroDivisionError)


def _statement_error(module, name):
    with pytest.raises(ImportError) as info:
        exec(f"from {module} import {name}", {})
    return str(info.value), info.value.name, info.value.path


def test_import_from_fails_as_the_import_statement_does():
    assert kp.import_from("os.path", "join") is __import__("os.path").path.join
    for module in ("os", "sys"):  # with a file, and without one ("unknown location")
        with pytest.raises(ImportError) as info:
            kp.import_from(module, "nothing")
        assert (str(info.value), info.value.name, info.value.path) == _statement_error(module, "nothing")
    with pytest.raises(ModuleNotFoundError):
        kp.import_from("no_such_module_here", "x")


def test_import_from_imports_a_submodule_as_the_statement_does(tmp_path, monkeypatch):
    package = tmp_path / "kitprobe_pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "sub.py").write_text("VALUE = 7\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    try:
        assert kp.import_from("kitprobe_pkg", "sub").VALUE == 7
        with pytest.raises(ImportError) as info:
            kp.import_from("kitprobe_pkg", "absent")
        assert (str(info.value), info.value.name) == _statement_error("kitprobe_pkg", "absent")[:2]
    finally:
        for name in ("kitprobe_pkg", "kitprobe_pkg.sub"):
            sys.modules.pop(name, None)


def test_import_from_stops_at_none_in_sys_modules_as_the_statement_does(tmp_path, monkeypatch):
    package = tmp_path / "kitprobe_blocked"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "sub.py").write_text("VALUE = 7\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setitem(sys.modules, "kitprobe_blocked.sub", None)
    try:
        expected = _statement_error("kitprobe_blocked", "sub")
        with pytest.raises(ModuleNotFoundError) as info:
            kp.import_from("kitprobe_blocked", "sub")
        assert (str(info.value), info.value.name, info.value.path) == expected
        assert "halted; None in sys.modules" in str(info.value)
    finally:
        sys.modules.pop("kitprobe_blocked", None)


def test_import_from_reports_a_file_name_with_undecodable_bytes(monkeypatch):
    module = __import__("types").ModuleType("kitprobe_odd")
    module.__file__ = "/tmp/odd\udcff.py"
    monkeypatch.setitem(sys.modules, "kitprobe_odd", module)
    expected = _statement_error("kitprobe_odd", "nothing")
    with pytest.raises(ImportError) as info:
        kp.import_from("kitprobe_odd", "nothing")
    assert (str(info.value), info.value.name, info.value.path) == expected


class _Token:
    """A fresh object per item, so an item the walk no longer holds is freed at once."""

    def __init__(self, n):
        self.n = n


def _clear(items):
    return lambda item: (items.clear(), item.n)[1]


def _pop_front(items):
    return lambda item: (items.pop(0) if items else None, item.n)[1]


def _grow_to_six(items):
    return lambda item: (items.append(_Token(len(items))) if len(items) < 6 else None, item.n)[1]


def _replace_all(items):
    return lambda item: (items.__setitem__(slice(None), [_Token(9)] * 2), item.n)[1]


@pytest.mark.parametrize("visitor", [_clear, _pop_front, _grow_to_six, _replace_all])
def test_list_walk_follows_a_list_the_body_changes_as_a_python_loop_does(visitor):
    theirs = [_Token(n) for n in range(4)]
    expected = [visitor(theirs)(item) for item in theirs]
    ours = [_Token(n) for n in range(4)]
    assert kp.list_walk(ours, visitor(ours)) == expected
    assert [t.n for t in ours] == [t.n for t in theirs]


def test_list_walk_holds_the_list_the_body_drops():
    holder = {"items": [_Token(1), _Token(2)]}
    assert kp.list_walk(holder["items"], lambda item: (holder.clear(), item.n)[1]) == [1, 2]


def test_dict_walk_raises_when_the_body_changes_the_size_as_python_does():
    for change in (lambda d: d.clear(), lambda d: d.pop(next(iter(d))), lambda d: d.__setitem__(object(), 1)):
        theirs = {str(n): _Token(n) for n in range(3)}
        with pytest.raises(RuntimeError) as expected:
            [change(theirs) for _ in theirs.items()]
        ours = {str(n): _Token(n) for n in range(3)}
        with pytest.raises(RuntimeError) as info:
            kp.dict_walk(ours, lambda key, value: change(ours))
        assert str(info.value) == str(expected.value) == "dictionary changed size during iteration"


def test_dict_walk_raises_when_the_body_replaces_keys_at_the_same_size_as_python_does():
    def swap(d, key):  # at the first entry, one key out and a new one in: the size stays
        if key == "0":
            del d["0"]
            d["x"] = 0

    theirs = {str(n): n for n in range(6)}
    with pytest.raises(RuntimeError) as expected:
        for key, _ in theirs.items():
            swap(theirs, key)
    ours = {str(n): n for n in range(6)}
    with pytest.raises(RuntimeError) as info:
        kp.dict_walk(ours, lambda key, value: swap(ours, key))
    assert str(info.value) == str(expected.value) == "dictionary keys changed during iteration"
    assert ours == theirs


def test_dict_walk_holds_entries_the_body_replaces():
    ours = {str(n): _Token(n) for n in range(3)}
    seen = kp.dict_walk(ours, lambda key, value: (ours.__setitem__(key, _Token(-1)), key, value.n)[1:])
    assert seen == [("0", 0), ("1", 1), ("2", 2)]
    assert [t.n for t in ours.values()] == [-1, -1, -1]


@pytest.mark.parametrize("mapping, key, found", [
    ({"a": 1}, "a", 1),
    ({"a": 1}, "b", "<missing>"),
    (__import__("collections").OrderedDict(a=2), "a", 2),
    (__import__("types").MappingProxyType({"a": 3}), "z", "<missing>"),
])
def test_subscript_or_empty_gives_nothing_for_a_missing_key(mapping, key, found):
    assert kp.subscript_or_empty(mapping, key) == found


def test_subscript_or_empty_lets_other_errors_through():
    with pytest.raises(TypeError):
        kp.subscript_or_empty({}, [])


class _Aliased(dict):
    """A mapping that resolves an alias on a miss, as the framework's device mapping does."""

    def __missing__(self, key):
        if key == "alias":
            return self["name"]
        raise KeyError(key)


class _Upper(dict):
    def __getitem__(self, key):
        return dict.__getitem__(self, key.upper())


class _Refusing(dict):
    def __missing__(self, key):
        raise LookupError(key)


class _OwnGet(dict):
    def get(self, key, default=None):
        return ("own get", key)


@pytest.mark.parametrize("mapping, key, subscripted, got", [
    # mapping[key] runs the subclass's lookup; mapping.get(key) runs the subclass's get, and dict's
    # own get never asks __missing__
    (_Aliased(name="device"), "alias", "device", None),
    (_Aliased(name="device"), "other", "<missing>", None),
    (_Upper(A=1), "a", 1, None),
    (_Upper(a=1), "a", "<missing>", 1),
    (_OwnGet(a=1), "a", 1, ("own get", "a")),
    (type("Plain", (dict,), {})(a=1), "b", "<missing>", None),
    (type("Plain", (dict,), {})(a=1), "a", 1, 1),
])
def test_each_lookup_form_runs_what_its_expression_runs(mapping, key, subscripted, got):
    assert (kp.subscript_or_empty(mapping, key), kp.get_or(mapping, key)) == (subscripted, got)


class _AliasedAgain(_Aliased):
    pass


class _MissingOnTheMetaclass(type):
    def __missing__(cls, key):
        return "metaclass"


@pytest.mark.parametrize("mapping, found", [
    (_AliasedAgain(name="device"), "device"),  # an inherited __missing__
    (_MissingOnTheMetaclass("M", (dict,), {})(name="device"), "<missing>"),  # mapping[key] never asks it
])
def test_subscript_or_empty_asks_what_the_subscript_asks(mapping, found):
    assert kp.subscript_or_empty(mapping, "alias") == found


def test_subscript_or_empty_sees_a_lookup_given_to_the_class_later():
    later = type("Later", (dict,), {})
    mapping = type("LaterAgain", (later,), {})(name="device")
    assert kp.subscript_or_empty(mapping, "alias") == "<missing>"
    later.__missing__ = _Aliased.__missing__
    assert kp.subscript_or_empty(mapping, "alias") == mapping["alias"] == "device"
    del later.__missing__
    later.__getitem__ = lambda self, key: "own"
    assert kp.subscript_or_empty(mapping, "alias") == "own"


def test_subscript_or_empty_lets_a_subclass_lookup_error_through():
    with pytest.raises(LookupError) as info:
        kp.subscript_or_empty(_Refusing(), "a")
    assert type(info.value) is LookupError


def test_a_slot_enum_that_drifts_from_its_signature_stops_the_definition():
    assert kp.define_with_slots(2)(1) is None
    with pytest.raises(SystemError) as info:
        kp.define_with_slots(3)
    assert str(info.value) == "a slot enum names 3 slots for a signature of 2 parameters ('first', 'second')"


@pytest.mark.skipif(not kp.slots_checked(), reason="slot reads are checked in the sanitizer build")
def test_the_checked_build_refuses_a_read_past_the_slots():
    with pytest.raises(SystemError, match="^argument slot 1 read; the signature has 1$"):
        kp.read_past_the_slots(0)
