"""Do our loops leave threads busy after a call returns?

A step alternates one of our calls (relu on 4M float32 elements, over
torch.get_num_threads() threads) and a PyTorch convolution. Were the loops'
threads to keep spinning after the call, the convolution that follows would
run slower than after the same call made on one thread. Timed interleaved:

    ours/N     relu on N threads, then the convolution on N threads
    ours/1     relu on 1 thread (torch.set_num_threads(1) around it), then the
               convolution on N threads
    torch/N    PyTorch's relu on N threads, then the convolution (reference)
    torch/1    PyTorch's relu on 1 thread, then the convolution (the cost of
               switching the thread count)

    .venv/bin/python bench/bench_threads.py [--threads N] [--quick]
"""

from __future__ import annotations

import torch
import torch.nn.functional as F
from harness import compare, fmt_time, print_table, standalone

import quelmina.nn.activations as act


def main(quick: bool = False) -> None:
    rounds, budget = (5, 0.05) if quick else (15, 0.1)
    threads = torch.get_num_threads()
    gen = torch.Generator().manual_seed(0)
    x = torch.randn(4 << 20, generator=gen)
    image = torch.randn(8, 32, 56, 56, generator=gen)
    weight = torch.randn(32, 32, 3, 3, generator=gen)

    def step(relu, alone: bool):
        def run() -> None:
            if alone:
                torch.set_num_threads(1)
            relu(x)
            if alone:
                torch.set_num_threads(threads)
            F.conv2d(image, weight, padding=1)

        return run

    t = compare(
        {
            f"ours/{threads}": step(act.relu, False),
            "ours/1": step(act.relu, True),
            f"torch/{threads}": step(F.relu, False),
            "torch/1": step(F.relu, True),
        },
        rounds=rounds,
        budget=budget,
    )
    conv = compare({"conv": lambda: F.conv2d(image, weight, padding=1)}, rounds, budget)["conv"]
    base = t["ours/1"]
    print_table(
        f"relu (4M float32) then conv2d (8x32x56x56, 3x3), {threads} threads; "
        f"conv2d alone {fmt_time(conv).strip()}",
        [[label, fmt_time(v), f"{v / base:5.3f}"] for label, v in t.items()],
        ["step", "time", "/ ours/1"],
    )


if __name__ == "__main__":
    standalone(main)
