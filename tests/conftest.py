"""Makes the built modules and the stand-in layer importable for the tests."""
import signal
import sys

from _tree import LIB, STANDIN

for path in (STANDIN, LIB):
    if path not in sys.path:
        sys.path.insert(0, path)

# A suite started in the background of a non-interactive shell inherits SIGINT ignored, and the
# interpreter then leaves it so: give the tests, and the processes they start, the Ctrl-C a terminal
# would give them.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
