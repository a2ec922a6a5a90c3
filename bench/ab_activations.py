"""A/B of quelmina.nn.activations: a baseline build against this one, in one process.

The baseline is another build's activations extension module (for example
the main branch's, built into a temporary directory); it is loaded under the
same module name beside the one of this checkout, and the two are timed
interleaved on the same tensors: float32, 16 and 4M elements, forward alone
(nothing observes) and forward plus backward (autograd records). A ratio
above 1 means this build is faster.

    .venv/bin/python bench/ab_activations.py BASELINE.abi3.so [--quick] [--sizes N ...]
"""

from __future__ import annotations

import argparse
import importlib.util
from collections.abc import Callable

import torch
from bench_activations import forward, forward_backward
from harness import compare, fmt_time, print_table

import quelmina.nn.activations as current

NAMES = [n for n in current.__dict__ if callable(current.__dict__[n]) and not n.startswith("_")]


def load_baseline(path: str):
    spec = importlib.util.spec_from_file_location(current.__name__, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    assert module is not current and module.relu is not current.relu
    return module


def step(fn: Callable, x: torch.Tensor, grad: torch.Tensor | None) -> Callable[[], object]:
    return forward(fn, x) if grad is None else forward_backward(fn, x, grad)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("baseline", help="the baseline build's activations extension module")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--sizes", type=int, nargs="*", default=[16, 4 << 20], help="element counts")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    old = load_baseline(args.baseline)
    rounds, budget = (5, 0.01) if args.quick else (21, 0.02)
    gen = torch.Generator().manual_seed(0)
    for n in args.sizes:
        x = torch.randn(n, generator=gen) * 4
        xg = x.clone().requires_grad_()
        ones = torch.ones_like(x)
        rows = []
        for name in NAMES:
            if name in ("linear", "crelu", "th"):
                continue
            for label, inp, grad in (("fwd", x, None), ("fwd+bwd", xg, ones)):
                t = compare(
                    {
                        "baseline": step(getattr(old, name), inp, grad),
                        "new": step(getattr(current, name), inp, grad),
                    },
                    rounds=rounds,
                    budget=budget,
                )
                ratio = t["baseline"] / t["new"]
                rows.append(
                    [
                        f"{name} {label}",
                        fmt_time(t["baseline"]),
                        fmt_time(t["new"]),
                        f"{ratio:5.2f}x",
                    ]
                )
        print_table(
            f"A/B, float32, {n} elements (baseline / new: above 1, new is faster)",
            rows,
            ["case", "baseline", "new", "baseline / new"],
        )


if __name__ == "__main__":
    main()
