"""Benchmark of the overlap scores ``jaccard_index`` and ``dice_coeff``.

Times the native module on float32 scores X in [0, 1) and a float32 0/1 mask Y
of 4M and 32M elements against the plain-Python rendering of the same steps in
``tests/support/plain.py`` (float32 masks, sums of ``(X + Y) == 2`` and ``(X + Y) >= 1``),
against what a PyTorch user would write (boolean masks, ``(a & b).sum()`` and
``(a | b).sum()``), and against the limit proxy ``X.sum() + Y.sum()``, which
reads both inputs once.

A second table gives each case's time over the limit's and the ATen
operators one call dispatches, as PyTorch's profiler records them (no mode:
under a TorchFunctionMode or a TorchDispatchMode the native loop steps aside
for PyTorch's operations).

A third table gives the peak memory one call takes beyond its inputs, per
input element. Each figure comes from a fresh process: the inputs are made in
place, one warm-up call on a small input loads what PyTorch loads lazily, and
the rise of the peak resident set during the measured call is the figure (on
Linux the peak is reset just before the call and large blocks are mapped
directly, so freed memory is returned at once and cannot hide a temporary).

    .venv/bin/python bench/bench_similarity.py [--quick] [--threads N]
"""

from __future__ import annotations

import gc
import os
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path

import torch as th
from harness import fmt_time, print_table, standalone, table, unobserved_operators

from quelmina.evaluation.similarity import dice_coeff, jaccard_index
from quelmina.utils.const import EPS
from tests.support import plain

SIZES = {"4M": 1 << 22, "32M": 1 << 25}


def inputs(n: int, seed: int = 0) -> tuple[th.Tensor, th.Tensor]:
    """Scores X and a 0/1 reference Y, both float32, made without temporaries."""
    gen = th.Generator().manual_seed(seed)
    X = th.empty(n).uniform_(generator=gen)
    Y = th.empty(n).bernoulli_(0.4, generator=gen)
    return X, Y


def torch_jaccard(X, Y, TH=None):
    """What a PyTorch user would write: boolean masks and their sums."""
    a = X > (0.5 if TH is None else TH)
    b = Y > 0.5
    return ((a & b).sum() / ((a | b).sum() + EPS)).item()


def torch_dice(X, Y, TH=0.5):
    a = X > (0.5 if TH is None else TH)
    b = Y > 0.5
    return (2 * (a & b).sum() / (a.sum() + b.sum() + EPS)).item()


def candidates(X: th.Tensor, Y: th.Tensor) -> dict[str, dict[str, Callable[[], object]]]:
    return {
        "jaccard_index": {
            "quelmina": lambda: jaccard_index(X, Y),
            "plain": lambda: plain.jaccard_index(X, Y),
            "torch": lambda: torch_jaccard(X, Y),
            "limit": lambda: X.sum() + Y.sum(),
        },
        "dice_coeff": {
            "quelmina": lambda: dice_coeff(X, Y),
            "plain": lambda: plain.dice_coeff(X, Y),
            "torch": lambda: torch_dice(X, Y),
            "limit": lambda: X.sum() + Y.sum(),
        },
    }


# --- peak memory, measured in a child process -------------------------------


def _status_kib(field: str) -> int | None:
    try:
        for line in Path("/proc/self/status").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return None


def _reset_peak() -> bool:
    try:
        Path("/proc/self/clear_refs").write_text("5")
    except OSError:
        return False
    return True


def _rss_and_peak() -> tuple[int, int]:
    """(current, peak) resident set in bytes; the current one may be the peak."""
    rss, hwm = _status_kib("VmRSS"), _status_kib("VmHWM")
    if rss is not None and hwm is not None:
        return rss * 1024, hwm * 1024
    if sys.platform == "win32":
        import ctypes
        from ctypes import wintypes

        class Counters(ctypes.Structure):
            _fields_ = [
                ("cb", wintypes.DWORD),
                ("PageFaultCount", wintypes.DWORD),
                ("PeakWorkingSetSize", ctypes.c_size_t),
                ("WorkingSetSize", ctypes.c_size_t),
                *[(f"f{i}", ctypes.c_size_t) for i in range(6)],
            ]

        c = Counters()
        c.cb = ctypes.sizeof(c)
        process = ctypes.windll.kernel32.GetCurrentProcess()
        ctypes.windll.psapi.GetProcessMemoryInfo(process, ctypes.byref(c), c.cb)
        return c.WorkingSetSize, c.PeakWorkingSetSize
    import resource

    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    peak *= 1 if sys.platform == "darwin" else 1024
    return peak, peak


def _peak_child(metric: str, candidate: str, n: int, threads: int) -> None:
    th.set_num_threads(threads)
    small = inputs(1 << 16, seed=1)
    candidates(*small)[metric][candidate]()  # warm-up
    del small
    X, Y = inputs(n)
    fn = candidates(X, Y)[metric][candidate]
    gc.collect()
    _reset_peak()
    before, _ = _rss_and_peak()
    fn()
    _, peak = _rss_and_peak()
    print(max(0, peak - before))


def peak_extra(metric: str, candidate: str, n: int) -> int:
    """Bytes of peak memory beyond the inputs for one call, in a fresh process."""
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536")
    args = [
        sys.executable,
        __file__,
        "--peak",
        metric,
        candidate,
        str(n),
        str(th.get_num_threads()),
    ]
    out = subprocess.run(args, env=env, capture_output=True, text=True, check=True)
    return int(out.stdout.split()[-1])


# --- tables -------------------------------------------------------------------


def main(quick: bool = False) -> None:
    sizes = {"4M": SIZES["4M"]} if quick else SIZES
    rounds, budget = (5, 0.01) if quick else (11, 0.05)
    cases = []
    for label, n in sizes.items():
        X, Y = inputs(n)
        for metric, cands in candidates(X, Y).items():
            want = cands["plain"]()
            got = cands["quelmina"]()
            # Above 2^24 elements the float32 mask sums of the plain Dice
            # denominator round; the native counts are exact.
            if abs(got - want) > 1e-6 * abs(want):
                raise AssertionError(f"{metric}, {label}: native {got} != plain {want}")
            cases.append((f"{metric}, {label}", cands))
    medians = table(
        f"similarity: float32 scores against a float32 0/1 mask, {th.get_num_threads()} threads"
        " (torch: boolean masks and their sums; limit: X.sum() + Y.sum())",
        cases,
        rounds=rounds,
        budget=budget,
    )
    rows = []
    for (name, cands), t in zip(cases, medians, strict=True):
        q, limit = t["quelmina"], t["limit"]
        ops = unobserved_operators(cands["quelmina"])
        row = [name, fmt_time(q), fmt_time(limit), f"{q / limit:5.2f}x", str(ops)]
        rows.append(row)
    print_table(
        "similarity: quelmina against the limit X.sum() + Y.sum(), and the ATen operators per call",
        rows,
        ["case", "quelmina", "limit", "q / limit", "ATen operators"],
    )
    del cases, X, Y
    gc.collect()

    names = ("quelmina", "plain", "limit") if quick else ("quelmina", "plain", "torch", "limit")
    rows = []
    for label, n in sizes.items():
        for metric in ("jaccard_index", "dice_coeff"):
            row = [f"{metric}, {label}"]
            for name in names:
                extra = peak_extra(metric, name, n)
                row.append(f"{extra / n:5.2f} B ({extra / 2**20:6.1f} MiB)")
            rows.append(row)
    print_table(
        "similarity: peak memory beyond the inputs during one call, per input element"
        " (the inputs take 8 B per element)",
        rows,
        ["case", *names],
    )


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--peak":
        _peak_child(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        standalone(main)
