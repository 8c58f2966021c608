"""Makes the built modules and the stand-in layer importable for the tests."""
import sys

from _tree import LIB, STANDIN

for path in (STANDIN, LIB):
    if path not in sys.path:
        sys.path.insert(0, path)
