"""Shared fixtures of the develop command's tests: a scripted shell runner and clean family flags."""
import logging

import pytest

from skelda.cli.commands import develop

LOGGER = "skelda.cli.commands.develop"


class ScriptedShell:
    """Stands for the host's `cmd`: records every call and answers by command-line prefix.

    `answers` maps a prefix to the output text, or to an exception instance to raise.
    """

    def __init__(self, answers=None):
        self.answers = dict(answers or {})
        self.calls = []

    def __call__(self, command, **kwargs):
        self.calls.append((command, kwargs))
        line = command[0] if isinstance(command, list) else command
        for prefix, answer in self.answers.items():
            if line.startswith(prefix):
                if isinstance(answer, BaseException):
                    raise answer
                return answer
        return ""

    @property
    def lines(self):
        return [command[0] if isinstance(command, list) else command for command, _ in self.calls]


@pytest.fixture(autouse=True)
def clean_flags():
    flags = develop.DevelopCommand.SKELDALIBS_FLAGS
    saved = dict(flags)
    for key in flags:
        flags[key] = False
    yield flags
    flags.update(saved)


@pytest.fixture
def shell(monkeypatch):
    runner = ScriptedShell()
    monkeypatch.setattr(develop, "cmd", runner)
    return runner


@pytest.fixture
def command():
    return develop.DevelopCommand(prog="trovan develop")


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelname == level)]
