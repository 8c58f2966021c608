"""fork() in the sanitized run. The sanitizer's allocator takes no part in it: a process forked while
another thread held one of the allocator's locks (a thread ending after join() has returned frees its
caches under them) waited for ever on it. ./dev asan preloads tools/asan_fork.cpp, whose at-fork
handlers hold those locks across the fork."""
import ctypes
import os
import subprocess
import sys

import pytest

# Forks children that allocate while four threads at a time start, fill their allocation caches and
# end; a child still running after ten seconds is counted as hung and killed. Unguarded, under load,
# about one fork in two hundred hung.
DRIVER = """
import os, signal, sys, threading, time

ending = True

def churn():
    junk = [bytes(n % 700 + 1) for n in range(3000)]

def end_threads():
    while ending:
        threads = [threading.Thread(target=churn) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

threading.Thread(target=end_threads, daemon=True).start()
hung = 0
for _ in range(int(sys.argv[1])):
    pid = os.fork()
    if pid == 0:
        junk = [bytes(n % 700 + 1) for n in range(2000)]
        os._exit(0)
    deadline = time.monotonic() + 10
    while not os.waitpid(pid, os.WNOHANG)[0]:
        if time.monotonic() > deadline:
            hung += 1
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            break
        time.sleep(0.001)
ending = False
print("hung", hung)
"""


def test_children_forked_while_threads_end_all_finish():
    proc = subprocess.run([sys.executable, "-c", DRIVER, "200"], capture_output=True, text=True, timeout=900)
    assert (proc.returncode, proc.stdout) == (0, "hung 0\n"), proc.stderr


@pytest.mark.skipif("asan_fork.so" not in os.environ.get("LD_PRELOAD", ""),
                    reason="only the sanitized run preloads the fork handlers")
def test_the_handlers_found_the_sanitizers_locks():
    assert ctypes.c_int.in_dll(ctypes.CDLL(None), "skelda_asan_fork_installed").value == 1
