"""The checks the fuzz drivers run, one module per target: its `check(data)` turns the fuzzer's bytes
into Python values, drives one native module with them and raises when an invariant fails. Errors that
Python itself would raise for such input (deep nesting, cycles) are expected and swallowed; anything else
reaches the driver and aborts. The decoders they share are in `decode`."""
import sys

# Cycles end in RecursionError; a low limit reaches it in fewer steps and keeps runs fast.
RECURSION_LIMIT = 300

sys.setrecursionlimit(RECURSION_LIMIT)
