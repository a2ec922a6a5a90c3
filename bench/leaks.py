"""Leak check at full count: every public callable called 100,000 times.

    .venv/bin/python bench/leaks.py [--calls N] [--only NAME ...] [--trace]

The calls are those of tests/test_leaks.py (tests/support/calls.py): for each public
callable, valid calls and calls that fail in binding, in the interpreter's
arithmetic or in PyTorch, taken round robin. After as many calls again to warm
up, the script reports for the measured calls how the reference counts of the
inputs changed, how many blocks of the interpreter's small-object allocator
were left behind (about one per leaked object), how much the resident memory
grew, and with --trace the bytes tracemalloc saw left behind (slow). Exits
non-zero when a reference count moved or the allocator kept growing.
"""

from __future__ import annotations

import argparse
import sys
import time

import torch
from harness import print_table

from tests.support import calls


def mib(n: int | None) -> str:
    return "n/a" if n is None else f"{n / (1 << 20):+.2f} MiB"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--calls", type=int, default=100_000, help="measured calls per callable")
    ap.add_argument("--only", nargs="*", help="only these callables (names as in the table)")
    ap.add_argument("--trace", action="store_true", help="also count bytes with tracemalloc")
    ap.add_argument("--threads", type=int, default=2, help="torch intra-op threads (default 2)")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    cases = calls.cases()
    rows, failed = [], []
    start = time.perf_counter()
    for name in args.only or list(cases):
        case = cases[name]
        t = time.perf_counter()
        g = calls.measure(case.calls, case.inputs, args.calls, trace=args.trace)
        refs = ", ".join(f"input {i}: {d:+d}" for i, d in g.refcounts.items()) or "0"
        # Caches settle within the warm-up; a leak on one of the ~10 paths
        # leaves about calls / 10 blocks.
        if g.refcounts or g.blocks >= max(100, args.calls // 100):
            failed.append(name)
        row = [name, f"{len(case.calls)}", f"{g.calls:,}", refs, f"{g.blocks:+d}", mib(g.resident)]
        if args.trace:
            row.append(f"{g.traced:+,d} B")
        rows.append([*row, f"{time.perf_counter() - t:.0f} s"])
        print(f"{name}: done", file=sys.stderr, flush=True)
    header = ["callable", "paths", "calls", "refcount change", "blocks left", "resident"]
    if args.trace:
        header.append("traced")
    print_table(
        f"Leak check: {args.calls:,} calls per callable after as many to warm up",
        rows,
        [*header, "time"],
    )
    print(
        f"\ntotal {time.perf_counter() - start:.0f} s; "
        + (f"LEAKS: {failed}" if failed else "no leaks")
    )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
