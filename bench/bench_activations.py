"""Benchmark of quelmina.nn.activations.

Each activation on float32 input of 16 and of 4M elements, forward alone and
forward plus backward, against a plain-Python rendering of the explicit
formulas and against PyTorch's own activation of that kind. Two last tables
give the ATen operators one call dispatches, forward and forward+backward, and
the bytes autograd keeps for backward (summed over the distinct storages of the
saved tensors, per input element). The limit proxy is one clone() of the input
(with its backward, for forward+backward). Freed memory stays in the C heap
(harness.steady_allocator), so that the tensors of 4M elements are timed on
memory already mapped, whatever the order of the candidates.

    .venv/bin/python bench/bench_activations.py [--quick]
"""

from __future__ import annotations

from collections.abc import Callable

import torch
import torch.nn.functional as F
from harness import (
    compare,
    fmt_time,
    print_table,
    standalone,
    steady_allocator,
    table,
    torch_calls,
)

import quelmina.nn.activations as act
from tests.support import plain

Fn = Callable[[torch.Tensor], torch.Tensor]
# name: (quelmina, plain rendering, PyTorch's own)
FUNCTIONS: dict[str, tuple[Fn, Fn, Fn]] = {
    "linear": (act.linear, plain.linear, lambda x: x),
    "sigmoid": (act.sigmoid, plain.sigmoid, torch.sigmoid),
    "tanh": (act.tanh, plain.tanh, torch.tanh),
    "softplus": (act.softplus, plain.softplus, F.softplus),
    "softsign": (act.softsign, plain.softsign, F.softsign),
    "elu": (act.elu, plain.elu, F.elu),
    "relu": (act.relu, plain.relu, F.relu),
    "relu6": (act.relu6, plain.relu6, F.relu6),
    "selu": (act.selu, plain.selu, F.selu),
    "crelu": (act.crelu, plain.crelu, lambda x: x),
    "leaky_relu": (act.leaky_relu, plain.leaky_relu, lambda x: F.leaky_relu(x, 0.2)),
    "swish": (act.swish, plain.swish, F.silu),
    "swish(beta=2)": (
        lambda x: act.swish(x, 2.0),
        lambda x: plain.swish(x, 2.0),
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


def main(quick: bool = False) -> None:
    rounds, budget = (5, 0.01) if quick else (15, 0.02)
    if not steady_allocator():
        print("(the C library keeps its own allocation thresholds: 4M timings may vary more)")
    gen = torch.Generator().manual_seed(0)
    ratios: dict[str, dict[str, float]] = {}
    for n in (16, 4 << 20):
        x = torch.randn(n, generator=gen) * 4
        xg = x.clone().requires_grad_()
        grad = torch.ones_like(x)
        cases = []
        for name, fns in FUNCTIONS.items():
            cands = dict(zip(CANDIDATES, fns, strict=True))
            cases.append(
                (
                    f"{name} fwd",
                    {c: forward(f, x) for c, f in cands.items()}
                    | {"limit": forward(torch.clone, x)},
                )
            )
            cases.append(
                (
                    f"{name} fwd+bwd",
                    {c: forward_backward(f, xg, grad) for c, f in cands.items()}
                    | {"limit": forward_backward(torch.clone, xg, grad)},
                )
            )
        results = table(
            f"activations: float32, {n} elements (torch: PyTorch's own activation; "
            "limit: one clone())",
            cases,
            rounds=rounds,
            budget=budget,
        )
        for (label, _), t in zip(cases, results, strict=True):
            name, kind = label.rsplit(" ", 1)
            ratios.setdefault(name, {})[f"{kind} {'4M' if n > 16 else 'n=16'}"] = (
                t["quelmina"] / t["torch"]
            )
    columns = ["fwd 4M", "fwd+bwd 4M", "fwd n=16", "fwd+bwd n=16"]
    print_table(
        "time of quelmina / time of PyTorch's own activation (lower is faster; "
        f"{torch.get_num_threads()} threads)",
        [[name, *(f"{r[c]:5.2f}" for c in columns)] for name, r in ratios.items()],
        ["function", *columns],
    )

    x = torch.randn(16, generator=gen)
    # What an unobserved call costs beyond the PyTorch calls it makes: the
    # binding of its arguments, the gate (pins, type and dtype checks, the
    # probes of autograd, modes, transforms and tracers) and, for the loops,
    # reading the tensors' geometry and the loop itself.
    kernels: dict[str, Fn] = {
        "sigmoid": torch.sigmoid,
        "softplus": torch._C._nn.softplus,
        "elu": torch._C._nn.elu,
        "selu": torch.selu,
        "swish": torch._C._nn.silu,
        "relu": torch.empty_like,
        "relu6": torch.empty_like,
        "leaky_relu": lambda v: torch._C._nn.leaky_relu(v, 0.2),  # a positive slope: no loop
    }
    cost_rows = []
    for name, kernel in kernels.items():
        t = compare(
            {"ours": forward(FUNCTIONS[name][0], x), "kernel": forward(kernel, x)},
            rounds=rounds,
            budget=budget,
        )
        cost_rows.append(
            [name, fmt_time(t["ours"]), fmt_time(t["kernel"]), fmt_time(t["ours"] - t["kernel"])]
        )
    print_table(
        "unobserved call on 16 elements, beyond the PyTorch calls it makes "
        "(relu, relu6: the loop's torch.empty_like)",
        cost_rows,
        ["function", "call", "PyTorch calls", "difference"],
    )

    xg = x.clone().requires_grad_()
    grad = torch.ones_like(x)
    op_rows = []
    for name, fns in FUNCTIONS.items():
        counts = []
        for f in fns:
            ops = [torch_calls(step)[1] for step in (forward(f, x), forward_backward(f, xg, grad))]
            counts.append(f"{ops[0]:3d} / {ops[1]:3d}")
        op_rows.append([name, *counts])
    print_table(
        "ATen operators per call, forward / forward+backward (autograd recording)",
        op_rows,
        ["function", *CANDIDATES],
    )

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
    standalone(main)
