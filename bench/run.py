"""Run every benchmark under bench/ and print one table per module.

    python3 scripts/dev.py bench [--quick] [--threads N] [--only NAME ...]

Each bench_<module>.py exposes main(quick). PyTorch's intra-op threads are
fixed (2 by default, the smallest machine this project runs on) so figures
compare across machines and runs are not disturbed by oversubscription.
"""

from __future__ import annotations

import argparse
import importlib
import os
import platform
import sys
import time
from pathlib import Path

import torch

HERE = Path(__file__).resolve().parent

MODULES = [
    "strialux",
    "gabor",
    "episampler",
    "activations",
    "similarity",
    "variation",
    "overhead",
    "compile",
]


def machine() -> str:
    cpu = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return (
        f"{cpu}, {os.cpu_count()} cores, torch {torch.__version__} with "
        f"{torch.get_num_threads()} threads, Python {platform.python_version()}"
    )


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="fewer rounds and sizes (under a minute)")
    ap.add_argument("--threads", type=int, default=2, help="torch intra-op threads (default 2)")
    ap.add_argument("--only", nargs="*", choices=MODULES, help="run only these benchmarks")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    print(f"machine: {machine()}")
    print("ratios: reference time / quelmina time (above 1: quelmina is faster)")
    start = time.perf_counter()
    for name in args.only or MODULES:
        path = HERE / f"bench_{name}.py"
        if not path.exists():
            print(f"\n(bench_{name}.py not present)")
            continue
        importlib.import_module(f"bench_{name}").main(args.quick)
        sys.stdout.flush()
    print(f"\ntotal {time.perf_counter() - start:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
