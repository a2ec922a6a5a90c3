"""Benchmark of quelmina.nn.activations.

Each activation on float32 input of 16 and of 4M elements, forward alone and
forward plus backward, against a plain-Python rendering of the written
formulas and against PyTorch's own activation of that kind. A last table gives
the bytes autograd keeps for backward (summed over the distinct storages of the
saved tensors, per input element).

    .venv/bin/python bench/bench_activations.py [--quick]
"""

from __future__ import annotations

import sys
from collections.abc import Callable
from pathlib import Path

import torch
import torch.nn.functional as F

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import compare, fmt_time, print_table

import quelmina.nn.activations as act

th = torch


# The written formulas, as plain Python.
def p_linear(x):
    return x


def p_sigmoid(x):
    ex = th.exp(x)
    return ex / (ex + 1)


def p_tanh(x):
    return th.tanh(x)


def p_softplus(x):
    return th.log(th.exp(x) + 1)


def p_softsign(x):
    return x / (th.abs(x) + 1)


def p_elu(x):
    return th.where(x < 0, th.exp(x) - 1, x)


def p_relu(x):
    return th.where(x > 0, x, 0)


def p_relu6(x):
    maxx = th.where(x > 0, x, 0)
    return th.where(maxx < 6, maxx, 6)


def p_selu(x):
    return th.where(x < 0, 1.7580993408473766 * (th.exp(x) - 1), 1.0507009873554805 * x)


def p_leaky_relu(x, alpha=0.2):
    return th.where(x < 0, alpha * x, x)


def p_swish(x, beta=1.0):
    ex = th.exp(beta * x)
    return ex / (ex + 1) * x


Fn = Callable[[torch.Tensor], torch.Tensor]
# name: (quelmina, plain rendering, PyTorch's own)
FUNCTIONS: dict[str, tuple[Fn, Fn, Fn]] = {
    "linear": (act.linear, p_linear, lambda x: x),
    "sigmoid": (act.sigmoid, p_sigmoid, torch.sigmoid),
    "tanh": (act.tanh, p_tanh, torch.tanh),
    "softplus": (act.softplus, p_softplus, F.softplus),
    "softsign": (act.softsign, p_softsign, F.softsign),
    "elu": (act.elu, p_elu, F.elu),
    "relu": (act.relu, p_relu, F.relu),
    "relu6": (act.relu6, p_relu6, F.relu6),
    "selu": (act.selu, p_selu, F.selu),
    "crelu": (act.crelu, p_linear, lambda x: x),
    "leaky_relu": (act.leaky_relu, p_leaky_relu, lambda x: F.leaky_relu(x, 0.2)),
    "swish": (act.swish, p_swish, F.silu),
    "swish(beta=2)": (
        lambda x: act.swish(x, 2.0),
        lambda x: p_swish(x, 2.0),
        lambda x: x * torch.sigmoid(2.0 * x),
    ),
}
CANDIDATES = ("quelmina", "plain", "torch")


def saved_bytes(fn: Fn, x: torch.Tensor) -> int:
    """Bytes of the distinct storages autograd saves for backward of fn(x)."""
    storages: dict[int, int] = {}

    def pack(tensor: torch.Tensor) -> torch.Tensor:
        storage = tensor.untyped_storage()
        storages[storage.data_ptr()] = storage.nbytes()
        return tensor

    with torch.autograd.graph.saved_tensors_hooks(pack, lambda tensor: tensor):
        fn(x)
    return sum(storages.values())


def forward(fn: Fn, x: torch.Tensor) -> Callable[[], object]:
    return lambda: fn(x)


def forward_backward(fn: Fn, x: torch.Tensor, grad: torch.Tensor) -> Callable[[], object]:
    def run() -> None:
        y = fn(x)
        if y.requires_grad:
            y.backward(grad)
        x.grad = None

    return run


def main(quick: bool) -> None:
    rounds, budget = (5, 0.01) if quick else (15, 0.02)
    sizes = [16, 4 << 20]
    gen = torch.Generator().manual_seed(0)
    header = ["function", "n", "mode", *CANDIDATES, "quelmina/torch", "plain/quelmina"]
    rows: list[list[str]] = []
    for n in sizes:
        x = torch.randn(n, generator=gen) * 4
        xg = x.clone().requires_grad_()
        grad = torch.ones_like(x)
        for name, fns in FUNCTIONS.items():
            for mode in ("fwd", "fwd+bwd"):
                if mode == "fwd":
                    cands = {c: forward(f, x) for c, f in zip(CANDIDATES, fns, strict=True)}
                else:
                    cands = {
                        c: forward_backward(f, xg, grad)
                        for c, f in zip(CANDIDATES, fns, strict=True)
                    }
                times = compare(cands, rounds=rounds, budget=budget)
                q = times["quelmina"]
                rows.append(
                    [
                        name,
                        str(n),
                        mode,
                        *(fmt_time(times[c]) for c in CANDIDATES),
                        f"{q / times['torch']:6.2f}",
                        f"{times['plain'] / q:6.2f}",
                    ]
                )
    print_table("activations on float32 (median time per call)", rows, header)

    n = 1 << 20
    xg = torch.randn(n, generator=gen).requires_grad_()
    mem_rows = [
        [name, *(f"{saved_bytes(f, xg) / n:5.2f}" for f in fns)] for name, fns in FUNCTIONS.items()
    ]
    print_table(
        "bytes kept for backward per input element (distinct storages)",
        mem_rows,
        ["function", *CANDIDATES],
    )


if __name__ == "__main__":
    main("--quick" in sys.argv[1:])
