"""Ctrl-C sent while the parallel call forks its workers ends the caller, in a real process."""
import os
import random
import signal
import subprocess
import sys
import time

import pytest

from _tree import package_env

# Forks short workers until interrupted. An at-fork callback that runs Python code for a while (as
# logging's lock release does, briefly) makes a SIGINT land inside one nearly every time, unless it
# is held back during the fork.
DRIVER = """
import logging, os, signal
from trovan.async_ import pcall

signal.signal(signal.SIGINT, signal.default_int_handler)

def busy():
    for _ in range(20000):
        pass

os.register_at_fork(after_in_parent=busy, after_in_child=busy)
print("forking", flush=True)
while True:
    pcall(int, iargs=[("1",)] * 8)
"""


@pytest.mark.parametrize("whom", ["caller", "process group"])
def test_sigint_while_forking_ends_the_caller(whom):
    env = package_env()
    for _ in range(4):
        proc = subprocess.Popen([sys.executable, "-c", DRIVER], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            assert proc.stdout.readline() == "forking\n"
            time.sleep(random.uniform(0.01, 0.3))
            if whom == "caller":
                proc.send_signal(signal.SIGINT)
            else:  # as a terminal sends it: the workers get it too
                os.killpg(proc.pid, signal.SIGINT)
            _, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        assert proc.returncode != 0, err
        assert err.rstrip().endswith("KeyboardInterrupt"), err
        assert "Exception ignored" not in err, err
