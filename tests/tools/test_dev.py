"""./dev's answers that start nothing: its usage and each command's help, an unknown command, and the
arguments it refuses before installing or building. Every installer and build tool is a stub that notes
its call and fails, so a path that would start one shows in the notes (and goes no further)."""
import os
import subprocess

import pytest

from _tree import ROOT

COMMANDS = ["test", "setup", "build", "py", "skelda", "bench", "asan", "leaks", "fuzz", "fuzz-replay"]
STARTERS = ["apt-get", "sudo", "dpkg-query", "cmake", "ninja", "clang-14", "clang++-14", "gcc"]


@pytest.fixture
def dev(tmp_path):
    """Runs ./dev with the stubs first on PATH and the build folders pointed into tmp_path; checks that
    nothing was started or built, and returns the exit status, standard output and standard error."""
    stubs, notes = tmp_path / "stubs", tmp_path / "started"
    stubs.mkdir()
    for name in STARTERS:
        stub = stubs / name
        stub.write_text('#!/bin/sh\necho "$0 $*" >> %s\nexit 1\n' % notes)
        stub.chmod(0o755)
    builds = [tmp_path / "build", tmp_path / "build-fuzz"]
    env = dict(os.environ, PATH="%s:%s" % (stubs, os.environ["PATH"]), SKELDA_BUILD=str(builds[0]),
               SKELDA_FUZZ_BUILD=str(builds[1]))

    def run(*args):
        done = subprocess.run([os.path.join(ROOT, "dev"), *args], capture_output=True, text=True, env=env,
                              cwd=tmp_path, stdin=subprocess.DEVNULL)
        assert not notes.exists(), notes.read_text()
        assert not any(folder.exists() for folder in builds)
        return done.returncode, done.stdout, done.stderr

    return run


def listed_commands(usage):
    return [line.split()[1] for line in usage.splitlines() if line.startswith("  ./dev ")]


@pytest.mark.parametrize("flag", ["--help", "-h", "help"])
def test_usage_lists_every_command_and_exits_zero(dev, flag):
    status, out, err = dev(flag)
    assert (status, err) == (0, "")
    assert out.startswith("The project's one entry point: ./dev COMMAND [ARGS]")
    assert listed_commands(out) == COMMANDS


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_each_command_says_what_it_does_and_runs_nothing(dev, command, flag):
    status, out, err = dev(command, flag)
    assert (status, err) == (0, "")
    assert listed_commands(out) == [command]
    _, usage, _ = dev("--help")
    assert out in usage and len(out.splitlines()[0].split()) > 3  # its lines of the usage, words and all


@pytest.mark.parametrize("args", [["nosuch"], ["--nosuch"], ["Test"]])
def test_an_unknown_command_exits_2_with_the_usage(dev, args):
    status, out, err = dev(*args)
    assert (status, out) == (2, "")
    first, rest = err.split("\n", 1)
    assert first == "./dev: unknown command '%s'" % args[0]
    assert listed_commands(rest) == COMMANDS


@pytest.mark.parametrize("args, message", [
    (["fuzz", "str_to_list", "abc"], "./dev fuzz: SECONDS must be a positive whole number (got 'abc')"),
    (["fuzz", "str_to_list", "0"], "./dev fuzz: SECONDS must be a positive whole number (got '0')"),
    (["fuzz", "str_to_list", "-5"], "./dev fuzz: SECONDS must be a positive whole number (got '-5')"),
    (["fuzz", "str_to_list", "1.5"], "./dev fuzz: SECONDS must be a positive whole number (got '1.5')"),
    (["fuzz", "str_to_list", ""], "./dev fuzz: SECONDS must be a positive whole number (got '')"),
    (["fuzz", "str_to_list", "5", "more"], "./dev fuzz: takes a target and a time (got: str_to_list 5 more)"),
    (["fuzz", "nosuch"], "./dev fuzz: no fuzz target 'nosuch' "),
    (["fuzz", "decode", "5"], "./dev fuzz: no fuzz target 'decode' "),  # a check module, no corpus folder
    (["fuzz", ".", "5"], "./dev fuzz: no fuzz target '.' "),
    (["fuzz", "siftr siftr_query"], "./dev fuzz: no fuzz target 'siftr siftr_query' "),
    (["fuzz-replay", "nosuch"], "./dev fuzz-replay: no fuzz target 'nosuch' "),
    (["fuzz-replay", "siftr", "5"], "./dev fuzz-replay: takes a target (got: siftr 5)"),
    (["build", "--jobs=4"], "./dev build: takes no arguments (got: --jobs=4)"),
    (["setup", "clang"], "./dev setup: takes no arguments (got: clang)"),
])
def test_refused_arguments_get_one_line_and_exit_2(dev, args, message):
    status, out, err = dev(*args)
    assert (status, out) == (2, "")
    assert err.count("\n") == 1 and err.startswith(message)
    if "no fuzz target" in message:
        assert err.endswith(" ".join(sorted(os.listdir(os.path.join(ROOT, "fuzz", "corpus")))) + ")\n")
