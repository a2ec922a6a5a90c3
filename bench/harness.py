"""Small timing harness shared by the benchmarks.

Candidates of one comparison are timed interleaved (round-robin, several
rounds), so that a slow phase of a noisy machine hits all of them alike, and
the median per call is reported.
"""

from __future__ import annotations

import statistics
import time
from collections.abc import Callable

import torch


def calls_per_round(fn: Callable[[], object], budget: float = 0.02) -> int:
    """How many calls of fn fit in about `budget` seconds (at least 1)."""
    fn()
    n, elapsed = 1, 0.0
    while True:
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        elapsed = time.perf_counter() - t0
        if elapsed >= budget or n >= 1 << 20:
            return max(1, int(n * budget / max(elapsed, 1e-9)))
        n *= 2


def compare(
    candidates: dict[str, Callable[[], object]], rounds: int = 15, budget: float = 0.02
) -> dict[str, float]:
    """Median seconds per call of each candidate, measured interleaved."""
    counts = {name: calls_per_round(fn, budget) for name, fn in candidates.items()}
    samples: dict[str, list[float]] = {name: [] for name in candidates}
    for _ in range(rounds):
        for name, fn in candidates.items():
            n = counts[name]
            t0 = time.perf_counter()
            for _ in range(n):
                fn()
            samples[name].append((time.perf_counter() - t0) / n)
    return {name: statistics.median(s) for name, s in samples.items()}


def steady_allocator() -> bool:
    """Keep freed memory in the C heap for the rest of the process (glibc only).

    By default glibc serves large blocks (the tensors of millions of elements)
    with fresh mappings, or trims the top of its heap after a free, and moves
    its thresholds for both as the process runs: then one call of a sequence
    starts on pages the kernel must map and zero, and the next on warm ones,
    depending on the history of the process more than on the code timed (two
    identical sequences of PyTorch operations differed by 2x). With both
    thresholds at 1 GiB every block below that comes from the heap, and
    memory once touched stays mapped, for every candidate alike. Returns
    whether the C library took the settings (False where it has no mallopt).
    """
    import ctypes

    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (AttributeError, OSError, TypeError):
        return False
    m_trim_threshold, m_mmap_threshold = -1, -3
    return bool(mallopt(m_trim_threshold, 1 << 30)) and bool(mallopt(m_mmap_threshold, 1 << 30))


def fmt_time(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds / 1e-9:8.1f} ns"


def print_table(title: str, rows: list[list[str]], header: list[str]) -> None:
    """A plain-text table: one header line, one line per row."""
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    print(f"\n{title}")
    print("  ".join(h.ljust(w) for h, w in zip(header, widths, strict=True)))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths, strict=True)))


# Columns of the standard comparison table: the candidate every ratio is taken
# against, then the references.
REFERENCES = (
    ("plain", "plain Python"),  # a plain-Python rendering of the same algorithm
    ("torch", "PyTorch user"),  # what a PyTorch user would write instead
    ("limit", "limit proxy"),  # a proxy for the physical limit of the same work
)


def table(
    title: str,
    cases: list[tuple[str, dict[str, Callable[[], object]]]],
    rounds: int = 15,
    budget: float = 0.02,
) -> list[dict[str, float]]:
    """Time each case's candidates interleaved and print one table.

    Each case maps "quelmina" and any of "plain", "torch", "limit" to a
    callable. A ratio above 1 means quelmina is faster than that reference.
    Returns the medians per case.
    """
    header = ["case", "quelmina"] + [f"{label} / q" for _, label in REFERENCES]
    rows, results = [], []
    for name, candidates in cases:
        t = compare(candidates, rounds=rounds, budget=budget)
        q = t["quelmina"]
        row = [name, fmt_time(q)]
        for key, _ in REFERENCES:
            row.append(f"{t[key] / q:7.2f}x" if key in t else "-")
        rows.append(row)
        results.append(t)
    print_table(title, rows, header)
    return results


def torch_calls(fn: Callable[[], object]) -> tuple[int, int]:
    """The PyTorch calls one run of fn makes, counted two ways.

    First the calls made through PyTorch's Python interface, as a
    TorchFunctionMode sees them: functions, tensor methods and operators, and
    reads of tensor attributes such as ``.shape``. Then the ATen operators
    they dispatch, as a TorchDispatchMode sees them (views and autograd's
    detaches included, no-op conversions not). Under either mode the loops of
    our own over tensor memory step aside for PyTorch's operations: for what
    an unobserved call dispatches, see `unobserved_operators`.
    """
    from torch.utils._python_dispatch import TorchDispatchMode

    from tests.support.calls import Census

    class Operators(TorchDispatchMode):
        count = 0

        def __torch_dispatch__(self, func, types, args=(), kwargs=None):
            Operators.count += 1
            return func(*args, **(kwargs or {}))

    with Census() as functions:
        fn()
    with Operators():
        fn()
    return len(functions.log), Operators.count


def unobserved_operators(fn: Callable[[], object]) -> int:
    """The ATen operators one run of fn dispatches with no mode active.

    Counted by PyTorch's profiler, which is no mode (the loops of our own run
    under it): the operators called from outside any other ATen operator.
    """

    def nested(event) -> bool:
        parent = event.cpu_parent
        while parent is not None:
            if parent.name.startswith("aten::"):
                return True
            parent = parent.cpu_parent
        return False

    with torch.autograd.profiler.profile() as prof:
        fn()
    return sum(e.name.startswith("aten::") and not nested(e) for e in prof.function_events)


def print_calls(what: str, runs: dict[str, Callable[[], object]]) -> None:
    """Print the PyTorch calls (`torch_calls`) one run of each of `runs` makes, by label."""
    counts = [(label, *torch_calls(fn)) for label, fn in runs.items()]
    shown = [f"{label} {calls} ({ops})".lstrip() for label, calls, ops in counts]
    shown[0] = shown[0][:-1] + " ATen operators)"
    print(f"PyTorch calls per {what}: " + ", ".join(shown))


def standalone(main: Callable[[bool], None]) -> None:
    """Command line of one benchmark script: --quick and --threads (default 2)."""
    import argparse

    import torch

    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer rounds and sizes")
    ap.add_argument("--threads", type=int, default=2, help="torch intra-op threads")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    main(args.quick)
