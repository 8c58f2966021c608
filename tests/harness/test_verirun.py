"""Verifications: a container of verification sections run in order or each in a forked process,
and `run`, which runs one section in its context and turns a duplicate id into an errored result."""
import json
import os
import signal
import time

import pytest

import trovan.trialkit.executer as executer_module
from skelda.harness import verirun
from skelda.harness.verirun import Verifications, run
from trovan.reporter.exceptions import DuplicateIDError
from trovan.results import Errored, Failed, Passed
from trovan.trialkit.container import ContainerMeta, TestContainer as Container


class Reporter:
    """Keeps section outcomes in files, so that forked children's reports reach the parent; the
    container's result is Failed when any section failed, else Passed."""

    def __init__(self, directory):
        self.directory = directory
        self.ids = set()

    def report(self, uid, outcome):
        (self.directory / ("%s.%d.outcome" % (uid, os.getpid()))).write_text(outcome)

    def outcomes(self):
        return sorted(path.read_text() for path in self.directory.glob("*.outcome"))

    def get_section(self):
        return {"result": Failed if "failed" in self.outcomes() else Passed}


class Section:
    """A verification section: entering it claims its id with the reporter (a duplicate raises
    DuplicateIDError), leaving it reports its outcome; `executer.execute` calls it, which runs `body`.
    Every `result` set on it is written to a file too, so a child's result can be read afterwards."""

    def __init__(self, uid, reporter, body=None, absorb=False, fail_on=None):
        self.uid, self.reporter, self.body, self.absorb, self.fail_on = uid, reporter, body, absorb, fail_on
        self.ran = False

    def __enter__(self):
        if self.fail_on == "enter":
            raise DuplicateIDError(self.uid)
        if self.uid in self.reporter.ids:
            raise DuplicateIDError(self.uid)
        self.reporter.ids.add(self.uid)
        return self

    def __exit__(self, kind, value, trace):
        self.reporter.report(self.uid, "failed" if kind else "passed")
        if self.fail_on == "exit":
            raise DuplicateIDError(self.uid)
        return self.absorb

    def __call__(self):
        self.ran = True
        if self.body:
            self.body(self)

    @property
    def result(self):
        return vars(self).get("_result")

    @result.setter
    def result(self, value):
        self._result = value
        path = self.reporter.directory / ("%s.%d.result" % (self.uid, os.getpid()))
        path.write_text("%s: %s" % (value, getattr(value, "reason", None)))


@pytest.fixture
def reporter(tmp_path):
    return Reporter(tmp_path)


def container(reporter, sections=(), **kwargs):
    made = Verifications(uid="verify_all", **kwargs)
    made.reporter = reporter
    made.verifiers.extend(sections)
    return made


def raiser(error):
    def body(section):
        raise error

    return body


# --- construction, iteration, text -----------------------------------------------------------------

@pytest.mark.parametrize("kwargs, context_type", [
    ({}, "Verifications"),
    ({"parallel_verifications": True}, "ParallelVerifications"),
    ({"parallel_verifications": 1}, "ParallelVerifications"),
    ({"parallel_verifications": "yes"}, "ParallelVerifications"),
    ({"parallel_verifications": 0}, "Verifications"),
    ({"parallel_verifications": None}, "Verifications"),
    ({"parallel_verifications": ""}, "Verifications"),
])
def test_the_mode_is_stored_unchanged_and_names_the_context_type(kwargs, context_type):
    made = Verifications(uid="v", **kwargs)
    assert made.parallel_verifications is kwargs.get("parallel_verifications", False)
    assert made.__context_type__ == context_type and made.verifiers == []
    assert list(vars(made))[-3:] == ["parallel_verifications", "__context_type__", "verifiers"]


def test_the_class_is_made_through_the_containers_metaclass():
    assert type(Verifications) is ContainerMeta and Verifications.__bases__ == (Container,)
    assert verirun.multiprocessing.get_start_method() == "fork"
    assert str(Verifications(uid="verify_all")) == "testcase verify_all"
    assert str(Verifications(uid=5)) == "testcase 5" and str(Verifications(uid=(1, 2))) == "testcase (1, 2)"


class RecordingBase(Container):
    calls = []

    def __init__(self, *args, **kwargs):
        RecordingBase.calls.append((args, kwargs))
        if kwargs.get("fail"):
            raise ValueError("base refused")
        super().__init__(*args, **kwargs)


class Recorded(Verifications, RecordingBase):
    pass


def test_every_argument_goes_to_the_base_constructor():
    RecordingBase.calls.clear()
    made = Recorded(1, 2, uid="v", parallel_verifications=1)
    assert RecordingBase.calls == [((1, 2), {"uid": "v", "parallel_verifications": 1})]
    assert made.uid == "v" and made.parallel_verifications == 1
    with pytest.raises(ValueError, match="base refused"):
        Recorded(fail=True)


def test_a_base_error_leaves_no_attribute_of_the_container():
    made = Recorded.__new__(Recorded)
    with pytest.raises(ValueError):
        made.__init__(fail=True, parallel_verifications=True)
    assert not hasattr(made, "parallel_verifications") and not hasattr(made, "verifiers")


def test_iteration_walks_the_list_itself(reporter):
    first, second = Section("a", reporter), Section("b", reporter)
    made = container(reporter, [first])
    seen = []
    for section in made:
        seen.append(section)
        if section is first:
            made.verifiers.append(second)
    assert seen == [first, second]


def test_a_python_subclass_without_the_base_constructor(reporter):
    class Own(Verifications):
        def __init__(self):
            self.parameters, self.reporter, self.parallel_verifications = {}, reporter, False
            self.uid = "own"

        def __iter__(self):
            yield Section("only", reporter)

    made = Own()
    made()
    assert reporter.outcomes() == ["passed"] and made.result is Passed and str(made) == "testcase own"


# --- sequential mode -------------------------------------------------------------------------------

def test_sections_run_in_order_in_the_calling_process(reporter):
    order = []
    sections = [Section(uid, reporter, body=lambda s: order.append((s.uid, os.getpid()))) for uid in "abc"]
    made = container(reporter, sections)
    assert made() is None
    assert order == [("a", os.getpid()), ("b", os.getpid()), ("c", os.getpid())]
    assert made.result is Passed


@pytest.mark.parametrize("section_kwargs", [
    {"fail_on": "enter"},
    {"body": raiser(DuplicateIDError("x"))},
    {"body": raiser(type("Sub", (DuplicateIDError,), {})("x"))},
    {"fail_on": "exit"},
])
def test_a_duplicate_id_errs_that_section_and_the_next_ones_run(reporter, section_kwargs):
    duplicate = Section(5, reporter, **section_kwargs)
    after = Section("after", reporter)
    made = container(reporter, [duplicate, after])
    made()
    assert duplicate.result.name == "errored" and duplicate.result.reason == "Duplicate Section ID: 5"
    assert after.ran and after.result is None


def test_a_duplicate_id_in_use_already(reporter):
    first, again = Section("verify_bgp", reporter), Section("verify_bgp", reporter)
    container(reporter, [first, again])()
    assert first.result is None and first.ran
    assert (again.result.name, again.result.reason, again.ran) == ("errored", "Duplicate Section ID: verify_bgp", False)


def test_another_error_ends_the_call_before_the_result(reporter):
    failing = Section("a", reporter, body=raiser(KeyError("boom")))
    after = Section("b", reporter)
    made = container(reporter, [failing, after])
    made.result = "untouched"
    with pytest.raises(KeyError, match="boom"):
        made(level=3)
    assert not after.ran and made.result == "untouched" and made.parameters == {"level": 3}


def test_an_error_that_the_section_absorbs_goes_no_further(reporter):
    made = container(reporter, [Section("a", reporter, body=raiser(KeyError()), absorb=True), Section("b", reporter)])
    made()
    assert reporter.outcomes() == ["failed", "passed"] and made.result is Failed


def test_run_and_execute_are_looked_up_at_each_use(reporter, monkeypatch):
    calls = []
    monkeypatch.setattr(verirun, "run", lambda section: calls.append(("run", section.uid)))
    container(reporter, [Section("a", reporter)])()
    monkeypatch.undo()
    monkeypatch.setattr(executer_module, "execute", lambda section: calls.append(("execute", section.uid)))
    section = Section("b", reporter)
    run(section=section)
    assert calls == [("run", "a"), ("execute", "b")] and not section.ran


def test_parameters_are_merged_before_the_first_section_and_stay(reporter):
    made = container(reporter, [])
    made.parameters.update(keep=1, level=1)
    seen = []
    made.verifiers.append(Section("a", reporter, body=lambda s: seen.append(dict(made.parameters))))
    made(level=2, new=3)
    assert seen == [{"keep": 1, "level": 2, "new": 3}] and made.parameters == seen[0]
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        made({"level": 9})
    assert made.parameters == seen[0]


class NoResult:
    def get_section(self):
        return {"name": "verify_all"}


@pytest.mark.parametrize("parallel", [False, True])
def test_an_empty_container_only_reads_the_reporter(reporter, parallel, monkeypatch):
    monkeypatch.setattr(verirun, "multiprocessing", None)  # no process may be made
    made = container(reporter, parallel_verifications=parallel)
    made()
    assert made.result is Passed
    made.reporter = NoResult()
    made()
    assert made.result is None


# --- parallel mode ---------------------------------------------------------------------------------

class FakeContext:
    """Records how processes are made, started and waited for, and runs nothing."""

    def __init__(self):
        self.events = []

    def Process(self, *args, **kwargs):
        assert not args
        context = self

        class Process:
            exitcode = 0

            def __init__(self):
                context.events.append(("made", kwargs))

            def start(self):
                context.events.append(("start", kwargs["name"]))

            def join(self):
                context.events.append(("join", kwargs["name"]))

        return Process()


def test_each_section_gets_a_process_started_at_once(reporter, monkeypatch):
    fake = FakeContext()
    monkeypatch.setattr(verirun, "multiprocessing", fake)
    sections = [Section(uid, reporter) for uid in ("a", 5, "a")]
    container(reporter, sections, parallel_verifications=True)()
    made = [dict(kwargs) for event, kwargs in fake.events if event == "made"]
    assert made == [{"name": name, "target": run, "args": (section,)} for name, section in zip(["a", "5", "a"], sections)]
    assert [event for event in fake.events if event[0] != "made"] == [
        ("start", "a"), ("start", "5"), ("start", "a"), ("join", "a"), ("join", "5"), ("join", "a")]


def test_the_mode_is_chosen_at_each_call(reporter, monkeypatch):
    fake = FakeContext()
    monkeypatch.setattr(verirun, "multiprocessing", fake)
    made = container(reporter, [Section("a", reporter)], parallel_verifications=True)
    made.parallel_verifications = False
    made()
    assert fake.events == [] and made.__context_type__ == "ParallelVerifications" and made.verifiers[0].ran


def test_a_replaced_run_is_the_process_target(reporter, monkeypatch):
    fake = FakeContext()
    monkeypatch.setattr(verirun, "multiprocessing", fake)

    def replacement(section):
        pass

    monkeypatch.setattr(verirun, "run", replacement)
    container(reporter, [Section("a", reporter)], parallel_verifications=True)()
    assert fake.events[0][1]["target"] is replacement


def wait_for(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.01)


def concurrent_body(count):
    """Notes the start, waits until every sibling has started (so they can only all finish if they
    run at the same time), then notes the end and the process name."""
    import multiprocessing

    def body(section):
        directory = section.reporter.directory
        start = time.time()
        (directory / ("%s.started" % section.uid)).touch()
        wait_for(lambda: len(list(directory.glob("*.started"))) == count)
        record = {"name": multiprocessing.current_process().name, "pid": os.getpid(), "start": start, "end": time.time()}
        (directory / ("%s.json" % section.uid)).write_text(json.dumps(record))

    return body


def test_parallel_sections_run_at_once_in_forked_processes(reporter):
    body = concurrent_body(3)
    sections = [Section(uid, reporter, body=body) for uid in ("verify_a", "verify_b", "verify_c")]
    made = container(reporter, sections, parallel_verifications=True)
    made(level=1)
    records = {uid: json.loads((reporter.directory / ("%s.json" % uid)).read_text()) for uid in ("verify_a", "verify_b", "verify_c")}
    assert {uid: record["name"] for uid, record in records.items()} == {uid: uid for uid in records}
    pids = {record["pid"] for record in records.values()}
    assert len(pids) == 3 and os.getpid() not in pids
    assert max(r["start"] for r in records.values()) < min(r["end"] for r in records.values())
    assert reporter.outcomes() == ["passed"] * 3 and made.result is Passed
    assert not any(section.ran for section in sections) and reporter.ids == set()


def test_a_duplicate_result_stays_in_the_child(reporter):
    reporter.ids.add("verify_bgp")
    section = Section("verify_bgp", reporter)
    made = container(reporter, [section], parallel_verifications=True)
    made()
    [child_result] = reporter.directory.glob("verify_bgp.*.result")
    assert child_result.read_text() == "errored: Duplicate Section ID: verify_bgp"
    assert section.result is None and made.result is Passed


def crash_by_signal(section):
    os.kill(os.getpid(), signal.SIGKILL)


@pytest.mark.parametrize("body, code", [
    (raiser(ValueError("uncaught")), 1),
    (lambda section: os._exit(3), 3),
    (crash_by_signal, -signal.SIGKILL),
])
def test_a_child_that_dies_errs_the_container(reporter, body, code):
    sections = [Section("verify_ok", reporter), Section("verify_bad", reporter, body=body), Section("verify_last", reporter)]
    made = container(reporter, sections, parallel_verifications=True)
    made()
    assert made.result.name == "errored"
    assert made.result.reason == "Parallel verification verify_bad ended with exit code %d" % code
    assert {"verify_ok", "verify_last"} <= {path.name.split(".")[0] for path in reporter.directory.glob("*.outcome")}


def test_every_dead_child_is_named(reporter):
    sections = [Section("a", reporter, body=lambda s: os._exit(2)), Section("b", reporter),
                Section(7, reporter, body=lambda s: os._exit(4))]
    made = container(reporter, sections, parallel_verifications=True)
    made()
    assert made.result.reason == ("Parallel verification a ended with exit code 2; "
                                  "Parallel verification 7 ended with exit code 4")


def test_a_dead_child_with_a_lone_surrogate_in_its_uid_is_named(reporter, monkeypatch):
    fake = FakeContext()
    monkeypatch.setattr(verirun, "multiprocessing", fake)
    sections = [Section("v\udc80", reporter)]
    made = container(reporter, sections, parallel_verifications=True)
    original = fake.Process

    def dying(**kwargs):
        process = original(**kwargs)
        process.exitcode = 6
        return process

    fake.Process = dying
    made()
    assert made.result.reason == "Parallel verification v\udc80 ended with exit code 6"
