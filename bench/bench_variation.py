"""Benchmark of the total-variation loss ``TotalVariation``.

Times the native module against the plain-Python rendering of the same steps
in ``tests/support/plain.py`` (the same ``sl``, the same tensor operations in
the same order) on a (8, 3, 256, 256) batch, for the forward pass alone (input not
tracked by autograd) and for forward plus backward, with what a PyTorch user
would write instead (``abs()``, ``torch.diff``) beside them. The limit column is a
one-pass proxy for the work: ``X.sum()`` for the forward pass (one read of the
input, reduced to a scalar) and ``X.sum()`` plus ``X.clone()`` for forward plus
backward (that read, then a gradient written the size of the input).

    .venv/bin/python bench/bench_variation.py [--quick] [--threads N]
"""

from __future__ import annotations

from collections.abc import Callable

import torch as th
from harness import standalone, table

from quelmina.module.loss.variation import TotalVariation
from tests.support.plain import TotalVariation as PlainTotalVariation

SHAPE = (8, 3, 256, 256)


def torch_user(reduction, axis):
    """What a PyTorch user would write: abs() for the modulus, torch.diff for the passes."""
    axes = [axis] if type(axis) is int else list(axis)

    def loss(X):
        if X.is_complex():
            X = X.abs()
        elif X.size(-1) == 2:
            X = th.linalg.vector_norm(X, dim=-1)
        for a in axes:
            X = th.diff(X, dim=a).abs()
        G = X.mean(axes, keepdim=True)
        return -(G.mean() if reduction == "mean" else G.sum()).log()

    return loss


def forward_only(loss: Callable[[th.Tensor], th.Tensor], X: th.Tensor) -> Callable[[], object]:
    return lambda: loss(X)


def forward_backward(loss: Callable[[th.Tensor], th.Tensor], X: th.Tensor) -> Callable[[], object]:
    Xg = X.detach().clone().requires_grad_()

    def run() -> None:
        Xg.grad = None
        loss(Xg).backward()

    return run


def configs() -> list[tuple[str, th.Tensor, str, int | tuple[int, int]]]:
    """(label, input, reduction, axis) of the cases timed, here and compiled."""
    gen = th.Generator().manual_seed(0)
    real = th.randn(SHAPE, generator=gen)
    cplx = th.randn(SHAPE, dtype=th.complex64, generator=gen)
    return [
        ("float32, axis=0", real, "mean", 0),
        ("float32, axis=(2, 3)", real, "mean", (2, 3)),
        ("complex64, axis=(2, 3)", cplx, "mean", (2, 3)),
        ("complex64, axis=(2, 3), sum", cplx, "sum", (2, 3)),
    ]


def main(quick: bool = False) -> None:
    rounds, budget = (5, 0.01) if quick else (15, 0.05)
    cases = []
    for label, X, reduction, axis in configs():
        native = TotalVariation(reduction, axis)
        plain = PlainTotalVariation(reduction, axis)
        user = torch_user(reduction, axis)
        a, b = native(X), plain(X)
        if not th.allclose(a, b, rtol=1e-5, atol=1e-6):
            raise AssertionError(f"{label}: native {a.item()} != plain {b.item()}")
        limits = {"forward": X.sum, "forward+backward": lambda X=X: (X.sum(), X.clone())}
        for mode, make in (("forward", forward_only), ("forward+backward", forward_backward)):
            cases.append(
                (
                    f"{label}, {mode}",
                    {
                        "quelmina": make(native, X),
                        "plain": make(plain, X),
                        "torch": make(user, X),
                        "limit": limits[mode],
                    },
                )
            )
    table(
        f"variation: TotalVariation on {SHAPE}, {th.get_num_threads()} threads"
        " (torch: abs() and torch.diff as a user would write it;"
        " limit: X.sum() forward, X.sum() + X.clone() forward+backward)",
        cases,
        rounds=rounds,
        budget=budget,
    )


if __name__ == "__main__":
    standalone(main)
