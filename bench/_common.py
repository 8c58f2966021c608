"""Shared helpers of the benchmarks: timing and the side-by-side table."""
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for path in (os.path.join(ROOT, "standin"), os.path.join(os.environ.get("SKELDA_BUILD", os.path.join(ROOT, "build")), "lib")):
    if path not in sys.path:
        sys.path.insert(0, path)


def best_of(fn, repeat=5, number=1):
    """The best wall time in seconds of `number` calls of fn, over `repeat` runs."""
    return in_turns(fn, repeat=repeat, number=number)[0]


def in_turns(*fns, repeat=5, number=1, warm=False):
    """The best wall time in seconds of `number` calls of each fn, over `repeat` rounds that call them in turns.

    Timed in turns, the sides meet the same moments of a machine whose speed drifts, so their ratio is
    steadier than that of two blocks timed one after the other. With `warm`, each fn is called once more,
    untimed, just before its timed calls: a call of a few milliseconds or less otherwise starts with
    the caches as the previous side's run left them, which warms one side's data (a peer reading the same
    dictionaries as the one before it) and evicts another's, by the order of the turns alone.
    """
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            if warm:
                fn()
            start = time.perf_counter()
            for _ in range(number):
                fn()
            best[i] = min(best[i], (time.perf_counter() - start) / number)
    return best


def paired(case, ours, peer_name, peer, repeat=5, number=1, warm=False):
    """A row of report(): `case` timed against `peer_name`, the two functions called in turns."""
    ours_time, peer_time = in_turns(ours, peer, repeat=repeat, number=number, warm=warm)
    return case, ours_time, peer_name, peer_time


def report(title, rows):
    """Prints rows of (case, ours_seconds, peer_name, peer_seconds) with the speed ratio."""
    print(f"\n{title}")
    print(f"{'case':<40} {'skelda':>12} {'peer':>22} {'peer time':>12} {'ratio':>8}")
    for case, ours, peer, theirs in rows:
        print(f"{case:<40} {ours * 1e3:>10.3f}ms {peer:>22} {theirs * 1e3:>10.3f}ms {theirs / ours:>7.1f}x")
